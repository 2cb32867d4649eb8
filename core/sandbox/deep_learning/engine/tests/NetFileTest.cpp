/*
 * Checks how network files are read, written and refused, and how the arrays behind them grow.
 * Most tests build the bytes of one or two records in memory, parse them and look at the packed
 * weights, or damage the bytes and expect an exception. A record is a 120-byte header followed by
 * weights and bias, and several of the numbers below depend on that layout. The writing test goes
 * the other way, from float weights through codes to bytes and back.
 */
#include "engine/NetFile.h"
#include "Records.h"

#include <gtest/gtest.h>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

namespace vendrill {
namespace {

/// A 1 x 1 convolution of 2 channels into 5, 8-bit codes 10 r + k, range (0, 1); then a fully connected layer.
std::string twoLayers()
{
    std::vector<uint8_t> codes;
    for (uint8_t r = 0; r < 5; ++r)
        for (uint8_t k = 0; k < 2; ++k)
            codes.push_back(static_cast<uint8_t>(10 * r + k));
    const Record conv = Record(1, 1, 1, 0, {4, 3, 2, 5, 3, 4}, weight_uint8, {0.f, 1.f})
                            .values(codes)
                            .values(std::vector<float>(5, 0.5f));
    // The inputs are the convolution's whole output, 4 x 3 x 5 = 60 values, so two outputs need
    // 120 weights.
    const Record fc = Record(-1, 0, 0, 0, {4, 3, 5, 2, 1, 1}, weight_float32, {0.f, 0.f})
                          .values(std::vector<float>(2 * 60, 0.25f))
                          .values(std::vector<float>{1.f, 2.f});
    return conv.bytes() + fc.bytes();
}

fvec<net_layer> read(const std::string& bytes, FILE* refInputs = nullptr)
{
    std::istringstream in(bytes);
    fvec<net_layer> layers;
    read_net(in, layers, refInputs, 1);
    return layers;
}

TEST(ConvertedNetwork, packsConvolutionWeightsForTheKernels)
{
    const fvec<net_layer> layers = read(twoLayers());
    ASSERT_EQ(layers.size, 2u);
    const net_layer& conv = layers[0];
    EXPECT_EQ(conv.kblock, 256);
    // The 5 rows are filled up to 8, so two columns take at least 16 bytes.
    ASSERT_GE(conv.weights.size, 8u * 2u);
    // Element (r, k) at k * 8 + r; rows 5 to 7 are zero.
    for (size_t k = 0; k < 2; ++k)
        for (size_t r = 0; r < 8; ++r)
            EXPECT_EQ(conv.weights[k * 8 + r], r < 5 ? 10 * r + k : 0) << r << ' ' << k;
    EXPECT_EQ(conv.bias.size, 5u);
    EXPECT_EQ(conv.scale[1], 1.f);
    const net_layer& fc = layers[1];
    EXPECT_TRUE(fc.fully_connected());
    EXPECT_EQ(fc.kblock, 0);
    // The weight array is counted in bytes whatever the type: 120 floats make 480.
    EXPECT_EQ(fc.weights.size, 2u * 60u * 4u);
    EXPECT_EQ(fc.bias[1], 2.f);
    // An empty stream is a network without layers, not an error.
    EXPECT_TRUE(read("").empty());
}

TEST(ConvertedNetwork, refusesEveryTruncationAndForeignData)
{
    const std::string bytes = twoLayers();
    // The second record takes 120 bytes of header, 480 of weights and 8 of bias; what comes before
    // it is the first record.
    const size_t firstEnd = bytes.size() - (120 + 2 * 60 * 4 + 8);
    fvec<net_layer> layers;
    // Starts at 1 because a length of 0 is valid, and stops short of the whole file.
    for (size_t size = 1; size < bytes.size(); ++size) {
        std::istringstream in(bytes.substr(0, size));
        // A cut exactly between the records leaves a complete file with one layer, the only
        // shorter length that is accepted.
        if (size == firstEnd)
            EXPECT_NO_THROW(read_net(in, layers, nullptr, 1));
        else
            ASSERT_THROW(read_net(in, layers, nullptr, 1), std::runtime_error) << size;
    }
    // The same array served all the reads. Cuts inside the second record had already passed a
    // complete first one, so a failing read must not leave that layer behind.
    EXPECT_EQ(layers.size, 1u) << "only the whole read added its layer";
    std::string wrongType = bytes;
    const int32_t three = 3;
    // Overwrites the weight type inside the first header. This offset and the one below are tied
    // to the header's layout and must follow any change to it.
    std::memcpy(wrongType.data() + 108, &three, 4);
    EXPECT_THROW(read(wrongType), std::runtime_error);
    std::string huge = bytes;
    // The largest 32-bit count, which the few bytes of the file cannot back.
    const int32_t channels = 0x7fffffff;
    std::memcpy(huge.data() + 92, &channels, 4);
    EXPECT_THROW(read(huge), std::runtime_error);
}

TEST(ConvertedNetwork, namesTheResourceThatCannotServeAsANetwork)
{
    test_support::TemporaryDirectory folder;
    const vendrill::InstalledResources served(folder.path());
    test_support::writeFile(folder / "empty.bin", "");
    // The first record ends after 120 + 10 + 20 = 150 bytes, so this cut falls 50 bytes into the
    // second header.
    test_support::writeFile(folder / "cut.bin", twoLayers().substr(0, 200));
    test_support::writeFile(folder / "whole.bin", twoLayers());
    const auto failure = [](const std::string& name) {
        fvec<net_layer> layers;
        try {
            read_net(name, layers);
        } catch (const std::exception& e) {
            // A failed read must hand back no layers, even though the first record of cut.bin is
            // complete.
            EXPECT_TRUE(layers.empty());
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_NE(failure("missing.bin").find("missing.bin"), std::string::npos);
    // Through a resource name a file without layers is refused, whereas the stream reader accepts
    // it.
    EXPECT_NE(failure("empty.bin").find("empty.bin holds no layers"), std::string::npos);
    EXPECT_NE(failure("cut.bin").find("cut.bin"), std::string::npos);
    EXPECT_EQ(failure("whole.bin"), "");
}

TEST(ConvertedNetwork, choosesKBlocksByKernelAndOffsetGroups)
{
    struct Case {
        int64_t kernel;
        int32_t groups;
        int64_t channels;
        int64_t kblock;
    };
    // Each block is a whole multiple of the kernel's taps, such as 288 = 32 x 9 and 400 = 16 x 25.
    // With 4 groups, 128 and 1024 channels give 32 and 256 per group, both multiples of 32, and
    // keep 288. 800 channels give 200, which is not, and the block becomes 200 x 9 = 1800.
    for (const Case& c : {Case{1, 1, 64, 256}, Case{3, 1, 64, 288}, Case{4, 1, 64, 256}, Case{5, 1, 64, 400},
                          Case{3, 4, 128, 288}, Case{3, 4, 1024, 288}, Case{3, 4, 800, 1800}}) {
        conv_params params{};
        params.kernel[0] = params.kernel[1] = c.kernel;
        params.num_deformable_group = c.groups;
        EXPECT_EQ(conv_kblock(params, c.channels), c.kblock) << c.kernel << ' ' << c.groups << ' ' << c.channels;
    }
}

TEST(ConvertedNetwork, readsReferenceInputsOfOrdinaryLayers)
{
    test_support::TemporaryDirectory folder;
    std::vector<float> reference(4 * 3 * 2, 0.f);
    reference[0] = 1.f;
    test_support::writeFile(folder / "netin.bin",
                            std::string_view(reinterpret_cast<const char*>(reference.data()), reference.size() * 4));
    FILE* file = std::fopen((folder / "netin.bin").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    const std::string bytes = twoLayers();
    // The file holds the 24 values of the convolution's input only, but the fully connected layer
    // is an ordinary layer as well and needs its own.
    EXPECT_THROW(read(bytes, file), std::runtime_error) << "the second layer has no reference input";
    // The failed read has moved the file position, so the next one has to start again at the
    // front.
    std::rewind(file);
    fvec<net_layer> layers = read(bytes.substr(0, bytes.size() - (120 + 2 * 60 * 4 + 8)), file);
    std::fclose(file);
    ASSERT_EQ(layers[0].ref_input.size, 24u);
    fvec<float> input;
    input.resize(24, true);
    testing::internal::CaptureStdout();
    // The input is all zeros and the reference differs in its first value only, by 1, which is the
    // largest difference printed.
    check_layer_input(input, &layers[0], 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("maxd = 1"), std::string::npos);
}

TEST(ConvertedNetwork, writesRecordsThatReadBackWithTheirCodes)
{
    // A 3 x 3 deformable convolution of 2 channels into 5 on 4 x 4, padded; then 16-bit fully connected.
    const layer_header conv = [] {
        layer_header h = conv_header(2, 4, 4, 5, 3, 1, 1, 1);
        h.weight_type = weight_uint8;
        return h;
    }();
    // Each of the 5 outputs has 2 channels x 9 taps = 18 weights.
    ASSERT_EQ(weight_count(conv), 5u * 18u);
    std::vector<float> weights(weight_count(conv));
    for (size_t i = 0; i < weights.size(); ++i)
        weights[i] = std::sin(static_cast<float>(i));
    std::vector<uint8_t> codes(weights.size());
    layer_header coded = conv;
    quantize_weights(weights.data(), weights.size(), 8, codes.data(), coded.scale);
    // The decoded value is scale[0] + code * step, with the range divided into 256 steps. Taking
    // the nearest code keeps the error within half a step; the 1e-6 covers float rounding.
    const float step = (coded.scale[1] - coded.scale[0]) / 256;
    for (size_t i = 0; i < weights.size(); ++i)
        ASSERT_NEAR(coded.scale[0] + codes[i] * step, weights[i], step / 2 + 1e-6) << i;
    layer_header fc = fully_connected_header(5, 4, 4, 3);
    fc.weight_type = weight_uint16;
    std::vector<uint16_t> fcCodes(weight_count(fc), 7);
    // Both layers use this array: the convolution takes all five values, the fully connected layer
    // only the first three.
    const float bias[5] = {1, 2, 3, 4, 5};
    std::ostringstream out;
    ASSERT_TRUE(write_layer(out, coded, codes.data(), bias));
    ASSERT_TRUE(write_layer(out, fc, fcCodes.data(), bias));

    const fvec<net_layer> layers = read(out.str());
    ASSERT_EQ(layers.size, 2u);
    // This name hides the read function for the rest of the test, so the bytes have to be parsed
    // before it.
    const net_layer& read = layers[0];
    EXPECT_EQ(read.deformable, 1);
    EXPECT_EQ(read.out_h, 4);
    EXPECT_EQ(read.kblock, 288);
    EXPECT_EQ(read.scale[0], coded.scale[0]);
    // The file stores the weights row by row, the loaded layer in groups of 8 rows: the weight at
    // r = 1, k = 2 moves from index 20 to 17.
    for (size_t r = 0; r < 5; ++r)
        for (size_t k = 0; k < 18; ++k)
            ASSERT_EQ(read.weights[k * 8 + r], codes[r * 18 + k]) << r << ' ' << k;
    EXPECT_EQ(layers[1].weights.size, 3u * 80u * 2u);
    EXPECT_EQ(layers[1].bias[2], 3.f);

    // Equal weights: code 0 standing for the one value.
    const std::vector<float> same(4, 0.25f);
    // Preset to 1, so that the zeros below prove the codes were written. With equal weights the
    // range is empty, and both ends of the scale hold the value itself.
    uint16_t sameCodes[4] = {1, 1, 1, 1};
    float scale[2];
    quantize_weights(same.data(), same.size(), 16, sameCodes, scale);
    EXPECT_EQ(sameCodes[3], 0);
    EXPECT_EQ(scale[0], 0.25f);
    EXPECT_EQ(scale[1], 0.25f);
}

// Append takes just the room it needs, 3, while push_back on the full array jumps to 16. An array
// constructed with 1 grows in smaller steps and holds 2 after two values. Clearing drops the
// elements but keeps the room.
TEST(Fvec, growsByTheAppendRule)
{
    fvec<float> values;
    fvec<float> three;
    three.resize(3, true);
    values.append(three);
    EXPECT_EQ(values.capacity, 3u);
    values.push_back(1.f);
    EXPECT_EQ(values.capacity, 16u);
    fvec<float> plain(1);
    plain.push_back(1.f);
    plain.push_back(2.f);
    EXPECT_EQ(plain.capacity, 2u);
    values.clear();
    EXPECT_EQ(values.capacity, 16u);
}

} // namespace
} // namespace vendrill
