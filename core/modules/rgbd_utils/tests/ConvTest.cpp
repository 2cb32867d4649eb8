/*
 * Checks fast_conv and fast_dconv against plain loops, and the layout helpers against small worked
 * arrays. A Layer gives a shape and a weight kind; a Fixture draws random data for it, stores the
 * weights in the form that kind needs, and its check() runs the product and recomputes the outputs
 * through tapValue. Generators have fixed seeds and are shared by the fixtures of a test, so
 * adding a layer or a draw changes the data of the later ones. Differences come back as a string,
 * empty for agreement, to which the table tests add the layer's name.
 */
#include "rgbd_utils/conv.h"
#include "rgbd_utils/taskmgr.h"
#include "rgbd_utils/tensor_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// The shape and options of one convolution, with the output sizes that follow from them. Layers
// are built by listing values in declaration order, so a new field belongs at the end and needs a
// default.
struct Layer {
    uint64_t in_w, in_h, in_c, out_c, kernel_w, kernel_h, stride_w, stride_h, pad_w, pad_h;
    bool valid;
    int kind = CONV_WEIGHTS_FLOAT;
    uint64_t groups = 1; ///< offset groups of a deformable layer
    bool blockedOffsets = false;
    float offsetRange = 0; ///< offsets are drawn from [-range, range]; a large range samples outside the image

    uint64_t taps() const { return kernel_w * kernel_h; }
    uint64_t K() const { return in_c * taps(); }
    uint64_t outW(bool deformable) const { return size(in_w, kernel_w, stride_w, pad_w, deformable); }
    uint64_t outH(bool deformable) const { return size(in_h, kernel_h, stride_h, pad_h, deformable); }
    // A deformable layer ignores the valid field: its mode follows from the padding, and a 1 x 1
    // kernel counts as same mode even without padding.
    bool isValid(bool deformable) const
    {
        return deformable ? pad_w == 0 && pad_h == 0 && !(kernel_w == 1 && kernel_h == 1) : valid;
    }
    uint64_t size(uint64_t in, uint64_t k, uint64_t s, uint64_t, bool deformable) const
    {
        // In valid mode 5 pixels with k = 3 and s = 2 give 3 / 2 = 1. In same mode 13 pixels at s
        // = 4 give 12 / 4 + 1 = 4. Padding moves the samples but does not enter the size, so its
        // parameter has no name.
        return isValid(deformable) ? (in - k + 1) / s : (in - 1) / s + 1;
    }
    std::string name() const
    {
        return std::to_string(in_w) + "x" + std::to_string(in_h) + "x" + std::to_string(in_c) + " > " +
               std::to_string(out_c) + " k" + std::to_string(kernel_w) + "x" + std::to_string(kernel_h) + " s" +
               std::to_string(stride_w) + "x" + std::to_string(stride_h) + " p" + std::to_string(pad_w) + "x" +
               std::to_string(pad_h) + (valid ? " valid" : " same") + " kind " + std::to_string(kind) + " groups " +
               std::to_string(groups) + (blockedOffsets ? " blocked" : "");
    }
};

/// A layer's data and the plain loops that say what it must compute.
struct Fixture {
    Layer L;
    bool deformable;
    uint64_t outW, outH, P;
    std::vector<float> input, offsets, blockedOffsets, weights; // weights as the reference uses them
    std::vector<uint8_t> codes8;
    std::vector<uint16_t> codes16;
    std::vector<float> packed, bias, slope, scale;
    float lowHigh[2] = {-0.75f, 0.5f};
    gemm_params params{};

    Fixture(const Layer& layer, bool deformable_, std::mt19937& random) : L(layer), deformable(deformable_)
    {
        outW = L.outW(deformable);
        outH = L.outH(deformable);
        P = outW * outH;
        std::uniform_real_distribution<float> value(-1, 1);
        input.resize(L.in_c * L.in_w * L.in_h);
        for (float& v : input)
            v = value(random);
        const uint64_t K = L.K();
        weights.resize(L.out_c * K);
        if (L.kind == CONV_WEIGHTS_U8 || L.kind == CONV_WEIGHTS_U16) {
            float range = L.kind == CONV_WEIGHTS_U8 ? 256.0f : 65536.0f;
            // For 8-bit codes the step is 1.25 / 256 = 0.0048828125: code 0 gives -0.75 and code
            // 255 gives 0.4951171875, one step short of the upper limit.
            float step = (lowHigh[1] - lowHigh[0]) * (1.0f / range);
            for (float& w : weights) {
                uint32_t code = uint32_t(random() % uint32_t(range));
                // The reference keeps the decoded weight while the product gets the code, so both
                // work from the same value. The codes stay in plain row order until packStored
                // rearranges them.
                w = float(code) * step + lowHigh[0];
                if (L.kind == CONV_WEIGHTS_U8)
                    codes8.push_back(uint8_t(code));
                else
                    codes16.push_back(uint16_t(code));
            }
        } else {
            for (float& w : weights)
                w = value(random);
        }
        if (L.kind != CONV_WEIGHTS_FLOAT) {
            // Prepacked kinds are packed with the depth block that the product is then told to use.
            params = {0, int32_t(8 * L.taps() * 2)};
            // Needs the depth block in params and the weights and codes drawn above, so it comes
            // after both.
            packStored();
        }
        if (deformable) {
            std::uniform_real_distribution<float> offset(-L.offsetRange, L.offsetRange);
            offsets.resize(L.groups * 2 * L.taps() * P);
            for (float& v : offsets)
                v = offset(random);
            const uint64_t P8 = (P + 7) / 8 * 8;
            // The fill value lies far outside the offset ranges used here, so a cell that
            // ofs_reorder failed to write would move its sample. P is rounded up to whole blocks
            // of eight, and the spare cells become 0.
            blockedOffsets.resize(L.groups * 2 * L.taps() * P8, -99.0f);
            ofs_reorder(offsets.data(), blockedOffsets.data(), L.taps(), P, L.groups);
        }
        for (uint64_t o = 0; o < L.out_c; ++o) {
            bias.push_back(value(random));
            slope.push_back(0.1f * value(random));
            scale.push_back(1 + 0.5f * value(random));
        }
    }

    /// Stores the weights (or their codes) in the depth-blocked panel layout, 8 rows at a time.
    void packStored()
    {
        // Rows are padded to whole panels: 9 output channels give Mpad = 16, and the last seven
        // rows are zeros.
        const uint64_t K = L.K(), Mpad = (L.out_c + 7) / 8 * 8, Kb = uint64_t(params.kc);
        const bool coded = L.kind != CONV_WEIGHTS_PREPACKED;
        std::vector<float> rows(8 * K), out(packed_weights_size(Mpad, K), 0.0f);
        // The codes pass through copy_pack_bl as floats, the type it takes. A float holds each
        // integer up to 65535 exactly, so the casts back lose nothing.
        std::vector<float> codeRows(8 * K), codeOut(Mpad * K, 0.0f);
        for (uint64_t r0 = 0; r0 < Mpad; r0 += 8) {
            for (uint64_t i = 0; i < 8; ++i)
                for (uint64_t k = 0; k < K; ++k) {
                    bool real = r0 + i < L.out_c;
                    rows[i * K + k] = real ? weights[(r0 + i) * K + k] : 0.0f;
                    uint64_t at = (r0 + i) * K + k;
                    codeRows[i * K + k] = !real                       ? 0.0f
                                          : L.kind == CONV_WEIGHTS_U8 ? float(codes8[at])
                                          : coded                     ? float(codes16[at])
                                                                      : 0.0f;
                }
            copy_pack_bl(rows.data(), out.data(), r0, Mpad, K, Kb, 8);
            copy_pack_bl(codeRows.data(), codeOut.data(), r0, Mpad, K, Kb, 8);
        }
        packed = out;
        // The packed codes replace the plain ones that the loop above read, so this method may run
        // only once per fixture.
        if (L.kind == CONV_WEIGHTS_U8) {
            codes8.assign(codeOut.size(), 0);
            for (size_t e = 0; e < codeOut.size(); ++e)
                codes8[e] = uint8_t(codeOut[e]);
        } else if (L.kind == CONV_WEIGHTS_U16) {
            codes16.assign(codeOut.size(), 0);
            for (size_t e = 0; e < codeOut.size(); ++e)
                codes16[e] = uint16_t(codeOut[e]);
        }
    }

    const float* storedWeights() const
    {
        // Each kind is handed over as a float pointer; the kind bits that check() puts into flags
        // tell the product what the pointer really refers to.
        switch (L.kind) {
        case CONV_WEIGHTS_FLOAT: return weights.data();
        case CONV_WEIGHTS_PREPACKED: return packed.data();
        case CONV_WEIGHTS_U8: return reinterpret_cast<const float*>(codes8.data());
        default: return reinterpret_cast<const float*>(codes16.data());
        }
    }

    float pixel(uint64_t c, int64_t y, int64_t x) const { return input[(c * L.in_h + y) * L.in_w + x]; }

    /// Image matrix element (p, k) by the plain rules.
    float tapValue(uint64_t p, uint64_t k) const
    {
        // k counts channels first, then kernel rows, then kernel columns. With a 3 x 3 kernel k =
        // 14 is channel 1 and tap 5, so ky = 1 and kx = 2.
        const uint64_t c = k / L.taps(), t = k % L.taps(), ky = t / L.kernel_w, kx = t % L.kernel_w;
        const int64_t oy = int64_t(p / outW), ox = int64_t(p % outW);
        const int64_t y = oy * int64_t(L.stride_h) - int64_t(L.pad_h) + int64_t(ky);
        const int64_t x = ox * int64_t(L.stride_w) - int64_t(L.pad_w) + int64_t(kx);
        // Outside the image the plain convolution reads zeros, while the deformable one below
        // clamps to the edge pixels.
        if (!deformable)
            return (y >= 0 && y < int64_t(L.in_h) && x >= 0 && x < int64_t(L.in_w)) ? pixel(c, y, x) : 0.0f;
        // groups must divide in_c: with 4 channels in 2 groups, channel 3 belongs to group 3 / 2 =
        // 1. Within a group each tap has a row of P vertical offsets followed by a row of P
        // horizontal ones.
        const uint64_t g = c / (L.in_c / L.groups);
        const float* group = offsets.data() + g * 2 * L.taps() * P;
        const float sy = float(y) + group[2 * t * P + p], sx = float(x) + group[(2 * t + 1) * P + p];
        auto axis = [](float s, int64_t size, int64_t& cell, float& f) {
            if (s < 0) {
                cell = 0, f = 0;
            } else if (s >= float(size - 1)) {
                // Keeps cell + 1 inside the image. For size 6, a coordinate of 5 or more gives
                // cell 4 and f = 1, so only pixel 5 counts. This needs at least two pixels along
                // each axis.
                cell = size - 2, f = 1;
            } else {
                cell = int64_t(std::floor(s)), f = s - float(cell);
            }
        };
        int64_t r, q;
        float fy, fx;
        axis(sy, int64_t(L.in_h), r, fy);
        axis(sx, int64_t(L.in_w), q, fx);
        return (1 - fx) * (1 - fy) * pixel(c, r, q) + fx * (1 - fy) * pixel(c, r, q + 1) +
               (1 - fx) * fy * pixel(c, r + 1, q) + fx * fy * pixel(c, r + 1, q + 1);
    }

    /// Runs the layer and compares every output with the plain double loop; returns the first difference.
    std::string check(const postprocess_data* post, int extraFlags = 0)
    {
        // The block-result layout fills whole panels of 8 channels.
        std::vector<float> out((extraFlags & CONV_BLOCK_RESULT) ? (L.out_c + 7) / 8 * 8 * P : L.out_c * P + 16,
                               12345.0f);
        int flags = L.kind | extraFlags;
        if (deformable) {
            const float* offs = L.blockedOffsets ? blockedOffsets.data() : offsets.data();
            if (L.blockedOffsets)
                flags |= CONV_BLOCKED_OFFSETS;
            fast_dconv(out.data(), input.data(), offs, storedWeights(), L.in_w, L.in_h, L.in_c, L.out_c, L.kernel_w,
                       L.kernel_h, L.pad_w, L.pad_h, 0, L.stride_w, L.stride_h, L.groups, post, flags, lowHigh,
                       L.kind ? &params : nullptr);
        } else {
            fast_conv(out.data(), input.data(), storedWeights(), L.in_w, L.in_h, L.in_c, L.out_c, L.kernel_w,
                      L.kernel_h, L.pad_w, L.pad_h, L.valid ? 1 : 0, L.stride_w, L.stride_h, post, flags, lowHigh,
                      L.kind ? &params : nullptr);
        }
        const uint64_t K = L.K();
        std::vector<float> column(K);
        for (uint64_t p = 0; p < P; ++p) {
            // The samples of a position serve all output channels, so they are computed once per
            // position.
            for (uint64_t k = 0; k < K; ++k)
                column[k] = tapValue(p, k);
            for (uint64_t o = 0; o < L.out_c; ++o) {
                // Float rounding grows with the size of the terms, not with their sum, which may
                // cancel to almost 0. The tolerance therefore follows the summed magnitudes.
                double sum = 0, magnitude = 0;
                for (uint64_t k = 0; k < K; ++k) {
                    sum += double(weights[o * K + k]) * column[k];
                    magnitude += std::abs(double(weights[o * K + k]) * column[k]);
                }
                double expected = sum, tolerance = 1e-5 * magnitude + 1e-6;
                // An activation above CONV_TANH leaves the raw sum, without scale or bias. A null
                // array counts as scale 1, bias 0 or slope 1.
                if (post && post->activation <= CONV_TANH) {
                    float m = post->scale ? post->scale[o] : 1, b = post->bias ? post->bias[o] : 0;
                    float s = post->slope ? post->slope[o] : 1;
                    double v = sum * m + b;
                    if (post->activation <= CONV_LEAKY_RELU)
                        expected = v > 0 ? v : s * v;
                    else if (post->activation == CONV_ELU)
                        expected = v > 0 ? v : (std::exp(v) - 1) * s;
                    else
                        expected = v < -50 ? -1 : v > 50 ? 1 : std::tanh(v);
                    // The scale m stretches the error of the sum. The activations do not stretch
                    // it further, as none is steeper than 1 with the slopes used here; the factor
                    // 2 leaves room for the added operations.
                    tolerance = tolerance * 2 * std::abs(m) + 1e-6;
                }
                // The block layout stores eight channels side by side for each position. With P =
                // 84, channel 9 at position 4 lies at 1 * 8 * 84 + 4 * 8 + 1 = 705.
                size_t at = (extraFlags & CONV_BLOCK_RESULT) ? (o / 8) * 8 * P + p * 8 + o % 8 : o * P + p;
                double got = out[at];
                // Negating <= makes a NaN result count as a difference; a plain > would let it
                // pass.
                if (!(std::abs(got - expected) <= tolerance))
                    return "out[" + std::to_string(o) + "][" + std::to_string(p) + "] = " + std::to_string(got) +
                           ", expected " + std::to_string(expected);
            }
        }
        // The 16 extra cells still hold the fill value unless the product ran over its end. The
        // block layout is allocated without such guard cells.
        if (!(extraFlags & CONV_BLOCK_RESULT))
            for (size_t e = L.out_c * P; e < out.size(); ++e)
                if (out[e] != 12345.0f)
                    return "wrote past the output";
        return {};
    }
};

/// Kernels 1 to 5, strides 1 to 4, odd widths, both modes, every weight kind.
std::vector<Layer> layerTable()
{
    std::vector<Layer> layers;
    int kind = 0;
    for (uint64_t k = 1; k <= 5; ++k)
        for (uint64_t s = 1; s <= 4; ++s)
            for (bool valid : {false, true}) {
                uint64_t pad = valid ? 0 : k / 2;
                // In valid mode k cancels out: the width becomes (10 + 2s) / s and the height 8 /
                // s, so stride 4 gives 18 / 4 = 4 columns and 2 rows.
                uint64_t w = 9 + 2 * s + k; // odd and even widths, several output widths
                // The kind advances with each layer, so another loop value shifts the kinds of the
                // layers after it.
                layers.push_back({w, 7 + k, 3, 5, k, k, s, s, pad, pad, valid, kind++ % 4});
            }
    // Shapes with dedicated packing: 3 x 3 and 4 x 4 kernels, output rows of 8, a non-square kernel.
    layers.push_back({16, 6, 4, 9, 3, 3, 1, 1, 1, 1, false, CONV_WEIGHTS_FLOAT});
    // 17 outputs leave a single real row in the third panel, and 32 pixels at stride 2 give output
    // rows of 31 / 2 + 1 = 16.
    layers.push_back({32, 5, 3, 17, 3, 3, 2, 2, 1, 1, false, CONV_WEIGHTS_PREPACKED});
    layers.push_back({16, 8, 2, 8, 4, 4, 2, 2, 1, 1, false, CONV_WEIGHTS_U16});
    layers.push_back({13, 9, 3, 6, 3, 3, 1, 1, 0, 0, true, CONV_WEIGHTS_U8});
    // With no padding in height, the last of the 5 output rows starts at input row 8 and its third
    // kernel row falls on row 10, just below the image, where zeros are read.
    layers.push_back({11, 10, 2, 4, 2, 3, 1, 2, 1, 0, false, CONV_WEIGHTS_FLOAT});
    layers.push_back({5, 3, 2, 3, 3, 3, 1, 1, 1, 1, false, CONV_WEIGHTS_FLOAT});
    layers.push_back({24, 20, 40, 33, 3, 3, 1, 1, 1, 1, false, CONV_WEIGHTS_FLOAT}); // several depth blocks
    return layers;
}

postprocess_data postFor(const Fixture& f, int activation, bool arrays)
{
    postprocess_data post;
    post.activation = activation;
    if (arrays) {
        post.bias = f.bias.data();
        post.slope = f.slope.data();
        post.scale = f.scale.data();
    }
    return post;
}

// Sets the global NUM_THREADS for a scope. The destructor puts the old value back even when a
// failed ASSERT returns early from the test, so later tests are not affected.
class ThreadCount {
public:
    explicit ThreadCount(uint64_t n) : saved_(NUM_THREADS.load()) { NUM_THREADS = n; }
    ~ThreadCount() { NUM_THREADS = saved_; }

private:
    uint64_t saved_;
};

TEST(Conv, AgreesWithPlainLoopsOverKernelsStridesModesAndWeightKinds)
{
    std::mt19937 random(17);
    int activation = 0;
    for (uint64_t threads : {1, 8}) {
        ThreadCount count(threads);
        for (const Layer& layer : layerTable()) {
            Fixture f(layer, false, random);
            // The counter runs on across both thread counts. The table has 47 layers, not a
            // multiple of 6, so a layer meets another activation in the second pass. Activations 2
            // and 5 go without arrays.
            postprocess_data post = postFor(f, activation % 6, activation % 3 != 2);
            ++activation;
            // The counter has already moved on here, so the fourth layer is the first to run with
            // no post-processing at all.
            std::string error = f.check(activation % 4 == 0 ? nullptr : &post);
            ASSERT_TRUE(error.empty()) << error << " in " << layer.name() << " threads " << threads;
        }
    }
}

TEST(Conv, DeformableAgreesWithPlainLoops)
{
    std::mt19937 random(23);
    int n = 0;
    for (uint64_t threads : {1, 8}) {
        ThreadCount count(threads);
        for (Layer layer : layerTable()) {
            // The bilinear reference reads a cell and its neighbour, so it needs two pixels along
            // each axis.
            if (layer.in_w < 2 || layer.in_h < 2)
                continue;
            // Four channels divide evenly by each of the group counts 1, 2 and 4.
            layer.in_c = 4;
            layer.groups = uint64_t(1) << (n % 3); // 1, 2 and 4 offset groups
            layer.blockedOffsets = n % 2 == 1;
            layer.offsetRange = n % 4 == 3 ? 0.4f : 6.0f; // large offsets sample far outside the image
            ++n;
            Fixture f(layer, true, random);
            postprocess_data post = postFor(f, n % 4, true);
            std::string error = f.check(n % 3 == 0 ? nullptr : &post);
            ASSERT_TRUE(error.empty()) << error << " in " << layer.name() << " threads " << threads;
        }
    }
}

TEST(Conv, DeformableWithZeroOffsetsIsAnEdgePaddedConvolution)
{
    std::mt19937 random(29);
    Layer layer{9, 7, 3, 5, 3, 3, 1, 1, 1, 1, false};
    Fixture plain(layer, false, random);
    Fixture deformable(layer, true, random);
    // The fixtures drew their data one after the other and so differ; both products must see the
    // same input and weights. Only the plain offsets are zeroed below, which is enough because
    // this layer does not use the blocked ones.
    deformable.input = plain.input;
    deformable.weights = plain.weights;
    std::fill(deformable.offsets.begin(), deformable.offsets.end(), 0.0f);
    std::vector<float> a(5 * 63), b(5 * 63);
    fast_conv(a.data(), plain.input.data(), plain.weights.data(), 9, 7, 3, 5, 3, 3, 1, 1, 0, 1, 1, nullptr, 0, nullptr,
              nullptr);
    fast_dconv(b.data(), plain.input.data(), deformable.offsets.data(), plain.weights.data(), 9, 7, 3, 5, 3, 3, 1, 1, 0,
               1, 1, 1, nullptr, 0, nullptr, nullptr);
    // Only the inner 7 x 5 positions are compared. At the border a kernel tap leaves the image,
    // and there one product reads zeros and the other the edge pixels. The check() call below
    // covers the deformable border.
    for (uint64_t o = 0; o < 5; ++o)
        for (uint64_t y = 1; y + 1 < 7; ++y)
            for (uint64_t x = 1; x + 1 < 9; ++x)
                EXPECT_NEAR(a[o * 63 + y * 9 + x], b[o * 63 + y * 9 + x], 1e-5);
    std::string error = deformable.check(nullptr);
    EXPECT_TRUE(error.empty()) << error;
}

TEST(Conv, OnePositionWithManyOutputChannels)
{
    // The head network's linear decoder: a 1 x 1 convolution of one position into 6 x 65,536 channels.
    std::mt19937 random(31);
    for (int kind : {CONV_WEIGHTS_FLOAT, CONV_WEIGHTS_U16}) {
        // K is only 24 here, so the work lies in the 393,216 output rows. The 16-bit kind is
        // packed with a depth block of 8 * 1 * 2 = 16, which splits K into blocks of 16 and 8.
        Layer layer{1, 1, 24, 6 * 65536, 1, 1, 1, 1, 0, 0, true, kind};
        Fixture f(layer, false, random);
        postprocess_data post = postFor(f, 5, true); // raw sums
        std::string error = f.check(&post);
        ASSERT_TRUE(error.empty()) << error << " kind " << kind;
    }
}

TEST(Conv, FewPositionsWithManyInputChannels)
{
    // 4 x 4 kernels at stride 4 over 4,112 channels give 4 x 4 positions and K = 65,792.
    std::mt19937 random(37);
    // The valid-mode size is (16 - 4 + 1) / 4 = 3 each way, so P is 9 while each output sums
    // 65,792 terms.
    Layer layer{16, 16, 4112, 8, 4, 4, 4, 4, 0, 0, true};
    Fixture f(layer, false, random);
    std::string error = f.check(nullptr);
    ASSERT_TRUE(error.empty()) << error;
    // No padding and a 4 x 4 kernel keep the deformable layer in valid mode, with the same output
    // size. Each offset group serves 2,056 channels.
    layer.groups = 2;
    layer.offsetRange = 1.5f;
    Fixture d(layer, true, random);
    error = d.check(nullptr);
    ASSERT_TRUE(error.empty()) << error << " (deformable)";
}

TEST(Conv, BlockResultLayout)
{
    std::mt19937 random(41);
    // 13 output channels fill one panel and five rows of a second, so the output buffer has room
    // for 16 channels, and the three spare ones are not compared.
    Fixture f({12, 7, 3, 13, 3, 3, 1, 1, 1, 1, false}, false, random);
    postprocess_data post = postFor(f, CONV_LEAKY_RELU, true);
    std::string error = f.check(&post, CONV_BLOCK_RESULT);
    EXPECT_TRUE(error.empty()) << error;
}

TEST(Conv, EdgeCasesOfTheRules)
{
    // Valid mode at stride 2: (in - k + 1) / stride, so 5 pixels under a 3-wide kernel give one column.
    std::mt19937 random(43);
    // The common formula (in - k) / stride + 1 would give 2 here, so this shape tells the two
    // rules apart.
    Layer narrow{5, 5, 1, 1, 3, 3, 2, 2, 0, 0, true};
    EXPECT_EQ(1u, narrow.outW(false));
    Fixture f(narrow, false, random);
    EXPECT_TRUE(f.check(nullptr).empty());

    // Coded weights: with low -1 and high 1, code 0 is -1 and code 255 is 0.9921875.
    const uint8_t codes[8 * 1] = {0, 255, 0, 0, 0, 0, 0, 0};
    float lowHigh[2] = {-1.0f, 1.0f}, one = 1.0f, out[2];
    gemm_params params{0, 8};
    fast_conv(out, &one, reinterpret_cast<const float*>(codes), 1, 1, 1, 2, 1, 1, 0, 0, 1, 1, 1, nullptr,
              CONV_WEIGHTS_U8, lowHigh, &params);
    EXPECT_EQ(-1.0f, out[0]);
    EXPECT_EQ(0.9921875f, out[1]);

    // The clamped hyperbolic tangent.
    float tile[2] = {60.0f, -60.0f}, b = 0.0f;
    postprocess_data tanhPost{nullptr, &b, nullptr, CONV_TANH};
    ResultProcessorReluBias(tanhPost).transform(tile, 2, 0, 1, 0, 2, 0);
    EXPECT_EQ(1.0f, tile[0]);
    EXPECT_EQ(-1.0f, tile[1]);

    // The interleaved input layout is not available, and asking for it is an error, not a wrong result.
    EXPECT_FALSE(reorder_input(nullptr, nullptr, 0, 0));
    EXPECT_ANY_THROW(
        fast_conv(out, &one, &one, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, nullptr, CONV_INTERLEAVED_INPUT, nullptr, nullptr));
    // So is a stride of 0.
    EXPECT_ANY_THROW(fast_conv(out, &one, &one, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 1, nullptr, 0, nullptr, nullptr));
}

TEST(TensorLayout, PaddingWithWrapAroundAndEdgeColumns)
{
    std::vector<float> plane(5 * 3);
    // Each value encodes its row and column, so a cell copied from the wrong place shows where it
    // came from.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            plane[size_t(y * 5 + x)] = float(100 * y + x);
    // A border of 2 turns the 5 x 3 plane into 9 x 7. Row 2, at offset 18, is the first data row;
    // rows 0 and 1 must repeat it, side cells included, and rows 5 and 6 must repeat row 4.
    std::vector<float> wide(9 * 7);
    pad_channels(plane.data(), wide.data(), 1, 5, 3, 0);
    EXPECT_EQ((std::vector<float>{3, 4, 0, 1, 2, 3, 4, 0, 1}),
              std::vector<float>(wide.begin() + 18, wide.begin() + 27));
    for (int y : {0, 1})
        EXPECT_EQ(std::vector<float>(wide.begin() + 18, wide.begin() + 27),
                  std::vector<float>(wide.begin() + 9 * y, wide.begin() + 9 * y + 9));
    for (int y : {5, 6})
        EXPECT_EQ(std::vector<float>(wide.begin() + 36, wide.begin() + 45),
                  std::vector<float>(wide.begin() + 9 * y, wide.begin() + 9 * y + 9));

    // Indexed by the mode constant, so the order of the two rows must match the values of
    // PAD_WRAP_AROUND and PAD_EDGE.
    const std::vector<float> rowByMode[] = {{4, 0, 1, 2, 3, 4, 0}, {0, 0, 1, 2, 3, 4, 4}};
    for (int mode : {PAD_WRAP_AROUND, PAD_EDGE}) {
        std::vector<float> one(7 * 5);
        pad_channels1(plane.data(), one.data(), 1, 5, 3, 0, mode);
        EXPECT_EQ(rowByMode[mode], std::vector<float>(one.begin() + 7, one.begin() + 14));
    }
    // Mode 2 is neither of the two, so the side columns keep the old content of the buffer. The
    // top and bottom rows are still copied, but from rows whose side cells are also -7.
    std::vector<float> untouched(7 * 5, -7.0f);
    pad_channels1(plane.data(), untouched.data(), 1, 5, 3, 0, 2);
    for (int y = 0; y < 5; ++y)
        EXPECT_TRUE(untouched[size_t(y * 7)] == -7.0f && untouched[size_t(y * 7 + 6)] == -7.0f);
}

TEST(TensorLayout, UpsamplingWithAndWithoutPadding)
{
    const float two[] = {1, 2, 3, 4}; // 2 x 2
    std::vector<float> up(16);
    upsample_ch(two, up.data(), 1, 2, 2, 0);
    EXPECT_EQ((std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}), up);

    // Doubling gives 4 x 4 and the border of 2 makes it 8 x 8. The first data row, 1 1 2 2, is
    // wrapped to 2 2 on its left and 1 1 on its right.
    std::vector<float> padded(8 * 8);
    upsample_pad_ch(two, padded.data(), 1, 2, 2, 0);
    EXPECT_EQ((std::vector<float>{2, 2, 1, 1, 2, 2, 1, 1}),
              std::vector<float>(padded.begin() + 16, padded.begin() + 24));
    EXPECT_EQ(std::vector<float>(padded.begin() + 16, padded.begin() + 24),
              std::vector<float>(padded.begin(), padded.begin() + 8));
    EXPECT_EQ((std::vector<float>{4, 4, 3, 3, 4, 4, 3, 3}), std::vector<float>(padded.begin() + 56, padded.end()));

    // With one pixel the first and last values coincide, so both modes must fill the whole 4 x 4
    // result with it.
    const float single = 5;
    for (int mode : {PAD_WRAP_AROUND, PAD_EDGE}) {
        std::vector<float> four(16, 0.0f);
        upsample_pad_ch1(&single, four.data(), 1, 1, 1, 0, mode);
        EXPECT_EQ(std::vector<float>(16, 5.0f), four);
    }
}

TEST(TensorLayout, OffsetReorderAndWeightPacking)
{
    // T = 3 taps, P = 11 positions, two groups: the second block holds 3 real values and 5 zeros per half.
    const uint64_t T = 3, P = 11;
    // Source values start at 1 and the destination is filled with -1, so real values, padding
    // zeros and unwritten cells can be told apart.
    std::vector<float> src(2 * 2 * T * P);
    for (size_t e = 0; e < src.size(); ++e)
        src[e] = float(e + 1);
    std::vector<float> dst(2 * 2 * T * 16, -1.0f);
    ofs_reorder(src.data(), dst.data(), T, P, 2);
    for (uint64_t g = 0; g < 2; ++g)
        for (uint64_t p = 0; p < 16; ++p)
            for (uint64_t t = 0; t < T; ++t)
                for (uint64_t axis = 0; axis < 2; ++axis) {
                    // A group takes 96 floats in dst and a block 48. For g = 1, p = 9, t = 2 and
                    // axis = 1, source element 66 + 55 + 9 = 130 must land at 96 + 48 + 32 + 8 + 1
                    // = 185.
                    float expected = p < P ? src[g * 2 * T * P + (2 * t + axis) * P + p] : 0.0f;
                    EXPECT_EQ(expected, dst[g * 96 + (p / 8) * 48 + t * 16 + axis * 8 + p % 8]);
                }

    // M_pad 24, K 20, Kb 8: element (8 + i, k) lands at 24 k0 + 8 Kd + j 8 + i.
    std::vector<float> rows(8 * 20), packed(24 * 20, -1.0f);
    for (size_t e = 0; e < rows.size(); ++e)
        rows[e] = float(e);
    copy_pack_bl(rows.data(), packed.data(), 8, 24, 20, 8, 8);
    for (uint64_t i = 0; i < 8; ++i)
        for (uint64_t k = 0; k < 20; ++k) {
            // The last block is only 4 deep, which changes the offset of the second panel. Row 2
            // at k = 17 has k0 = 16 and Kd = 4, so it lands at 384 + 32 + 8 + 2 = 426.
            uint64_t k0 = k / 8 * 8, Kd = std::min<uint64_t>(8, 20 - k0);
            EXPECT_EQ(rows[i * 20 + k], packed[24 * k0 + 8 * Kd + (k - k0) * 8 + i]);
        }
}

} // namespace

TEST(Conv, DeformableWithANaNOffsetGivesNaNWhereItSamples)
{
    // Offsets come from a network and NaN is data: it must not pick a pixel outside the input.
    const uint64_t w = 6, h = 5, P = w * h, taps = 9;
    std::vector<float> input(w * h, 1.0f), weights(taps, 1.0f), out(P, 0.0f);
    // The vertical and the horizontal offset are tried in turn, since each is turned into a pixel
    // index on its own.
    for (const bool horizontal : {false, true}) {
        std::vector<float> offsets(2 * taps * P, 0.0f);
        // Position 15 is column 3 of row 2 and tap 4 is the centre of the 3 x 3 kernel. A single
        // NaN is set, so only that output may become NaN; the other 29 must stay at 9.
        const uint64_t position = 2 * w + 3, tap = 4;
        offsets[(2 * tap + (horizontal ? 1 : 0)) * P + position] = std::nanf("");
        fast_dconv(out.data(), input.data(), offsets.data(), weights.data(), w, h, 1, 1, 3, 3, 1, 1, 0, 1, 1, 1,
                   nullptr, 0, nullptr, nullptr);
        for (uint64_t p = 0; p < P; ++p)
            if (p == position)
                EXPECT_TRUE(std::isnan(out[p])) << out[p];
            else
                EXPECT_FLOAT_EQ(out[p], 9.0f) << "position " << p; // nine taps of ones, clamped to the edge
    }
}
