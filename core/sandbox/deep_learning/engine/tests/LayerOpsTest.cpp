/*
 * Checks single layer operations on small inputs whose results can be worked out by hand or by a
 * slow, plain implementation. Layers are not filled in directly: a Record is serialised and read
 * back through read_net, so the operations get weights in the arrangement the reader gives them.
 * Most cases end with an input or record of the wrong size, which must raise a CheckFailure.
 */
#include "engine/LayerOps.h"
#include "Records.h"
#include "base/Check.h"

#include <gtest/gtest.h>
#include <test_support/Random.h>

#include <sstream>

namespace vendrill {
namespace {

using test_support::randomValues;

// Parses records from memory; several records may be joined into one string, as the convolution
// pair does.
fvec<net_layer> layersOf(const std::string& bytes)
{
    std::istringstream in(bytes);
    fvec<net_layer> layers;
    read_net(in, layers, nullptr, 1);
    return layers;
}

fvec<float> tensor(const std::vector<float>& values)
{
    fvec<float> t;
    t.resize(values.size());
    std::copy(values.begin(), values.end(), t.data);
    return t;
}

/// The plain definition: zero padding `pad` in front, output of the layer's size.
std::vector<float> convolve(const std::vector<float>& in, const std::vector<float>& w, const std::vector<float>& bias,
                            int C, int H, int W, int O, int K, int stride, int pad, int outH, int outW)
{
    // Planes follow each other in the output, each stored row by row.
    std::vector<float> out(static_cast<size_t>(O) * outH * outW);
    for (int o = 0; o < O; ++o)
        for (int y = 0; y < outH; ++y)
            for (int x = 0; x < outW; ++x) {
                // Summed in double, so that the reference adds hardly any rounding error of its
                // own to the 1e-4 tolerance.
                double sum = bias[o];
                for (int c = 0; c < C; ++c)
                    for (int i = 0; i < K; ++i)
                        for (int j = 0; j < K; ++j) {
                            // Position of the input value under kernel tap (i, j); the kernel is
                            // not flipped. With stride 2 and pad 1, output row 0 starts at input
                            // row -1, and for H = 17 output row 8 ends at row 17. Both lie outside
                            // and are skipped, which equals padding with zeros.
                            const int sy = y * stride + i - pad, sx = x * stride + j - pad;
                            if (sy >= 0 && sy < H && sx >= 0 && sx < W)
                                sum +=
                                    static_cast<double>(w[((o * C + c) * K + i) * K + j]) * in[(c * H + sy) * W + sx];
                        }
                out[(static_cast<size_t>(o) * outH + y) * outW + x] = static_cast<float>(sum);
            }
    return out;
}

// Pictures are square, and kernels have side 3. outSide must obey (size + 2 * pad - 3) / stride +
// 1, as in (17 + 2 - 3) / 2 + 1 = 9, because conv refuses a record that breaks the rule.
struct ConvCase {
    const char* name;
    int size, stride, pad, outSide, outputs;
};

class Convolution : public testing::TestWithParam<ConvCase> {};

TEST_P(Convolution, equalsThePlainDefinition)
{
    const ConvCase& c = GetParam();
    const int C = 3, K = 3;
    const auto weights = randomValues(static_cast<size_t>(c.outputs) * C * K * K, 1);
    const auto bias = randomValues(static_cast<size_t>(c.outputs), 2);
    // The sizes go in as input width, height and channels, then output channels, height and width.
    // Weights have to be added before the bias, since the record's bytes are laid down in that
    // order.
    const Record record = Record(K, K, 1, 0, {c.size, c.size, C, c.outputs, c.outSide, c.outSide}, weight_float32,
                                 {0.f, 0.f}, {c.stride, c.stride}, {c.pad, c.pad})
                              .values(weights)
                              .values(bias);
    fvec<net_layer> layers = layersOf(record.bytes());
    const auto input = randomValues(static_cast<size_t>(C) * c.size * c.size, 3);
    fvec<float> in = tensor(input), out;
    conv(&layers[0], in, out, activation_none, 0);
    const auto expected =
        convolve(input, weights, bias, C, c.size, c.size, c.outputs, K, c.stride, c.pad, c.outSide, c.outSide);
    // Must be fatal, because the loop below indexes out by the expected size.
    ASSERT_EQ(out.size, expected.size());
    for (size_t k = 0; k < expected.size(); ++k)
        ASSERT_NEAR(out[k], expected[k], 1e-4) << k;

    layers[0].out_w += 1; // a record that disagrees with the kernel's size rule
    EXPECT_THROW(conv(&layers[0], in, out, activation_none, 0), CheckFailure);
}

// The output counts matter too: weights are packed in groups of 8 rows, so 5 leaves a group partly
// filled, 8 fills it exactly and 12 needs one and a half.
INSTANTIATE_TEST_SUITE_P(SizeRules, Convolution,
                         testing::Values(ConvCase{"unpadded", 20, 1, 0, 18, 5}, ConvCase{"padded", 9, 1, 1, 9, 8},
                                         ConvCase{"paddedStrided", 17, 2, 1, 9, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FullyConnected, equalsTheDequantisedProduct)
{
    // Five inputs, three outputs, 8-bit codes in the range (-1, 1).
    std::vector<uint8_t> codes;
    // Codes reach at most 40 * 2 + 30 * 4 = 200, so none wraps around in 8 bits.
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 5; ++i)
            codes.push_back(static_cast<uint8_t>(40 * r + 30 * i));
    const std::vector<float> bias{0.5f, -0.5f, 1.f};
    // A kernel of -1 marks the record as fully connected; its five inputs are given as width 5
    // with height and channels 1.
    fvec<net_layer> layers =
        layersOf(Record(-1, 0, 0, 0, {5, 1, 1, 3, 1, 1}, weight_uint8, {-1.f, 1.f}).values(codes).values(bias).bytes());
    const std::vector<float> input{1.f, -2.f, 0.5f, 3.f, -1.f};
    fvec<float> in = tensor(input), out;
    fully_connected(&layers[0], in, out);
    ASSERT_EQ(out.size, 3u);
    for (int r = 0; r < 3; ++r) {
        double expected = bias[r];
        // The range of 2 is divided into 256 steps, so code 40 stands for -1 + 40 / 128 = -0.6875.
        for (int i = 0; i < 5; ++i)
            expected += (-1.0 + codes[r * 5 + i] * (2.0 / 256)) * input[i];
        EXPECT_NEAR(out[r], expected, 1e-4) << r;
    }
    // Two values where the record states five must be refused before the product reads past them.
    fvec<float> shortInput = tensor({1.f, 2.f});
    EXPECT_THROW(fully_connected(&layers[0], shortInput, out), CheckFailure);
}

TEST(ConvPair, reordersOffsetsOfLargeSquareKernelsOnly)
{
    // The two channel counts lie on either side of the switch to reordered offsets. The stored
    // size shows which way was taken: at 32 channels each offset plane of 36 values takes 40, the
    // next multiple of 8, while at 31 it stays at 36.
    for (const int channels : {31, 32}) {
        // A 3 x 3 offset layer (zero weights) feeding a 3 x 3 deformable layer, padded, on 6 x 6.
        const int taps = 9, offsets = 2 * taps;
        const Record offsetLayer =
            Record(3, 3, 1, 0, {6, 6, channels, offsets, 6, 6}, weight_float32, {0.f, 0.f}, {1, 1}, {1, 1})
                .values(std::vector<float>(static_cast<size_t>(offsets) * channels * taps, 0.f))
                .values(std::vector<float>(offsets, 0.f));
        // The fourth argument, 1, marks the layer as deformable. It must have the kernel that the
        // offset count was made for and directly follow its offset layer.
        const Record deformable =
            Record(3, 3, 1, 1, {6, 6, channels, 8, 6, 6}, weight_float32, {0.f, 0.f}, {1, 1}, {1, 1})
                .values(randomValues(static_cast<size_t>(8) * channels * taps, 4))
                .values(std::vector<float>(8, 0.f));
        fvec<net_layer> layers = layersOf(offsetLayer.bytes() + deformable.bytes());
        fvec<float> in = tensor(randomValues(static_cast<size_t>(channels) * 36, 5)), offsetValues, out;
        conv_pair(&layers[0], in, offsetValues, out, activation_none, 0);
        EXPECT_EQ(offsetValues.size, channels == 32 ? 40u * offsets : 36u * offsets) << channels;
        // The result has plain planes of 36 values in both cases; the wider spacing is limited to
        // the offsets.
        EXPECT_EQ(out.size, 8u * 36u);
    }
}

// The record states the merged input: 6 x 6 with the border and 2 channels. That fixes how the
// small planes and the skip planes have to fit together.
TEST(UpsampleMerge, doublesThePlanesAndAppendsTheSkipPlanesBordered)
{
    // Input 6 x 6 with its border: one upsampled plane of 2 x 2 and one skip plane of 4 x 4.
    fvec<net_layer> layers = layersOf(Record(3, 3, 1, 0, {6, 6, 2, 8, 6, 6}, weight_float32, {0.f, 0.f}, {1, 1}, {1, 1})
                                          .values(std::vector<float>(8 * 2 * 9, 0.f))
                                          .values(std::vector<float>(8, 0.f))
                                          .bytes());
    std::vector<float> source{1, 2, 3, 4};
    fvec<float> skip = tensor(std::vector<float>(16, 7.f)), out;
    // source is a bare pointer without a length, so its planes are not counted by the call: 2
    // channels less one skip plane of 16 values leave one plane of 2 x 2.
    upsample_merge_pad1(&layers[0], source.data(), out, skip, 0, 1);
    ASSERT_EQ(out.size, 2u * 36u);
    // Inside the border, every value of the small plane covers 2 x 2.
    EXPECT_EQ(out[1 * 6 + 1], 1.f);
    // Row 2, column 2 is still the first value, which covers rows and columns 1 to 2; column 3
    // belongs to the second value.
    EXPECT_EQ(out[2 * 6 + 2], 1.f);
    EXPECT_EQ(out[1 * 6 + 3], 2.f);
    EXPECT_EQ(out[4 * 6 + 4], 4.f);
    EXPECT_EQ(out[36 + 3 * 6 + 3], 7.f) << "the skip plane follows";
    // 15 values do not make up a whole 4 x 4 plane.
    fvec<float> oddSkip = tensor(std::vector<float>(15, 7.f));
    EXPECT_THROW(upsample_merge_pad1(&layers[0], source.data(), out, oddSkip, 0, 1), CheckFailure);
}

TEST(UpsampleMerge, withoutBorderDoublesAndAppendsTheSkipPlanesAsTheyAre)
{
    // 3 channels of 4 x 4: one doubled 2 x 2 plane and two skip planes.
    fvec<net_layer> layers = layersOf(Record(1, 1, 1, 0, {4, 4, 3, 8, 4, 4}, weight_float32, {0.f, 0.f})
                                          .values(std::vector<float>(8 * 3, 0.f))
                                          .values(std::vector<float>(8, 0.f))
                                          .bytes());
    std::vector<float> source{1, 2, 3, 4};
    std::vector<float> skipValues(32);
    for (size_t i = 0; i < skipValues.size(); ++i)
        skipValues[i] = 10.f + static_cast<float>(i);
    fvec<float> skip = tensor(skipValues), out;
    upsample_merge(&layers[0], source.data(), out, skip, 0);
    ASSERT_EQ(out.size, 48u);
    EXPECT_EQ(out[0], 1.f);
    EXPECT_EQ(out[1 * 4 + 1], 1.f);
    // Row 2, column 3 of the doubled plane comes from row 1, column 1 of the small one, which
    // holds 4.
    EXPECT_EQ(out[2 * 4 + 3], 4.f);
    EXPECT_EQ(out[16], 10.f);
    // The last of the 32 skip values, 10 + 31 = 41, ends the third plane, so nothing follows or is
    // missing.
    EXPECT_EQ(out[47], 41.f);

    // The planar copy for an interleaved layout keeps the values and zeroes the rounded channels.
    fvec<float> in = tensor(std::vector<float>(48, 2.f)), spare;
    swap_input(&layers[0], in, spare);
    // Three channels are rounded up to 8 planes of 16 values, followed by 64 more: 192 in all. The
    // original 48 values' array ends up in spare.
    ASSERT_EQ(in.size, 8u * 16u + 64u);
    EXPECT_EQ(in[47], 2.f);
    EXPECT_EQ(in[48], 0.f);
    EXPECT_EQ(spare.size, 48u);

    // Adding an array without a buffer appends zeros.
    fvec<float> three;
    three.size = 3;
    fvec<float> values = tensor({5.f});
    values.add(three);
    // Takes back the claim to three elements before the destructor runs, as there was never any
    // memory behind them.
    three.size = 0;
    ASSERT_EQ(values.size, 4u);
    EXPECT_EQ(values[0], 5.f);
    EXPECT_EQ(values[3], 0.f);
}

TEST(Pooling, averagesWindowsAndPlanes)
{
    std::vector<float> in{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}; // one 4 x 3 plane
    float pooled[2], mean[1];
    // Windows are 2 x 2 and do not overlap. The third row fills no window and is left out, so the
    // plane gives 2 values, 3.5 and 5.5.
    avg_pooling(in.data(), pooled, 1, 4, 3);
    EXPECT_FLOAT_EQ(pooled[0], (1 + 2 + 5 + 6) / 4.f);
    EXPECT_FLOAT_EQ(pooled[1], (3 + 4 + 7 + 8) / 4.f);
    // Here the third row does count: 78 / 12 = 6.5.
    global_avg_pooling(in.data(), mean, 1, 4, 3);
    EXPECT_FLOAT_EQ(mean[0], 6.5f);
    EXPECT_DOUBLE_EQ(csum(in.data(), 12), 78.0);
    fvec<float> values = tensor({-1.f, 2.f, -3.f});
    elu(values, 0.2f);
    // Negative values become 0.2 * (e^x - 1), about -0.126 for -1, while positive ones pass
    // unchanged.
    EXPECT_NEAR(values[0], 0.2 * (std::exp(-1.0) - 1), 1e-6);
    EXPECT_EQ(values[1], 2.f);
}

} // namespace
} // namespace vendrill
