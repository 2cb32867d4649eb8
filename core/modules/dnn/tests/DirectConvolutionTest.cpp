/*
 * Checks the direct convolution kernels against slower or independent computations of the same
 * sums. Dense convolution is compared bit for bit with fast_conv, depthwise layers run through a
 * Net against double precision sums, the tiled depthwise and point road against the two steps run
 * separately, and matrixTimesVector against cv::gemm. Inputs come from randomValues with a seed
 * that is raised after each use, so the buffers of a case get different seeds. The tests skip
 * themselves where the direct kernels are not available.
 */
#include "DirectConvolution.h"
#include "dnn/Net.h"
#include "rgbd_utils/conv.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <test_support/Random.h>

#include <cmath>
#include <utility>

namespace vendrill {
namespace {

using test_support::randomValues;

/// The packed product's rules: valid (in + 1 - kernel) / stride, same (in - 1) / stride + 1.
size_t outputSide(size_t in, size_t kernel, size_t stride, size_t pad, bool valid)
{
    // In valid mode 7 rows with pad 1, kernel 3 and stride 2 give (7 + 2 + 1 - 3) / 2 = 3; in same
    // mode 9 rows at stride 2 give 8 / 2 + 1 = 5, with the pad ignored. The bordered side plus 1
    // must not be smaller than the kernel, or the unsigned difference wraps.
    return valid ? (in + 2 * pad + 1 - kernel) / stride : (in - 1) / stride + 1;
}

// One convolution to compare, with square kernel and equal strides both ways. The same mode cases
// keep pad at 0: on 9 columns at stride 2 the last of 5 positions starts at column 8, so its taps
// at 9 and 10 lie past the input.
struct DenseCase {
    const char* what;
    size_t channels, height, width, outputs, kernel, stride, pad;
    bool valid;
};

// Each case takes another road through the kernels: positions in blocks of 16, 8 and a tail; several panels at once
// for one to seven positions; borders; output channels that fill no whole group.
constexpr DenseCase denseCases[] = {
    {"1 x 1 over 5 x 5 positions, 3 outputs", 7, 5, 5, 3, 1, 1, 0, true},
    {"1 x 1 over 12 x 12, 20 outputs", 32, 12, 12, 20, 1, 1, 0, true},
    {"1 x 1 over 3 x 3, too few positions for the matrix road", 16, 3, 3, 12, 1, 1, 0, true},
    {"3 x 3 on 3 x 3 making one position, 13 outputs", 6, 3, 3, 13, 3, 3, 0, false},
    {"3 x 3 at stride 2, pad 1, 7 x 6", 5, 7, 6, 11, 3, 2, 1, true},
    {"3 x 3 at stride 2, same mode on 9 x 9", 3, 9, 9, 16, 3, 2, 0, false},
    {"2 x 2 positions, 9 outputs", 4, 3, 3, 9, 2, 1, 0, true},
    // Row by row: 16 outputs of a row at once, then 8, then a tail; rows split into even and odd values at stride 2,
    // with a border of 1 (the even values of the bordered row are the input's odd ones) or none before.
    {"rows of 19 at stride 2, same mode, 3 to 16", 3, 12, 37, 16, 3, 2, 0, false},
    {"rows of 17 at stride 2, pad 1, 2 to 6", 2, 9, 34, 6, 3, 2, 1, true},
    {"rows of 29 at stride 1, pad 1, 3 to 5", 3, 5, 29, 5, 3, 1, 1, true},
};

// Exact equality is asked for, so the direct kernels have to round in the same places as the
// packed product, not merely come close to it.
TEST(DirectConvolution, equalsThePackedProductBitForBit)
{
    if (!directConvolutionAvailable())
        GTEST_SKIP() << "no AVX2 with fused multiply-add here";
    unsigned seed = 1;
    for (const DenseCase& c : denseCases) {
        SCOPED_TRACE(c.what);
        ConvolutionShape shape;
        shape.inChannels = c.channels;
        shape.inHeight = c.height;
        shape.inWidth = c.width;
        shape.outChannels = c.outputs;
        shape.outHeight = outputSide(c.height, c.kernel, c.stride, c.pad, c.valid);
        shape.outWidth = outputSide(c.width, c.kernel, c.stride, c.pad, c.valid);
        shape.kernelHeight = shape.kernelWidth = c.kernel;
        shape.strideHeight = shape.strideWidth = c.stride;
        shape.padTop = shape.padLeft = c.pad;
        // The number of weights per output. Output o owns the K values from o * K on, the order
        // both sides are given.
        const size_t K = shape.depth();
        const std::vector<float> input = randomValues(c.channels * c.height * c.width, seed++);
        const std::vector<float> weights = randomValues(c.outputs * K, seed++);
        std::vector<float> bias = randomValues(c.outputs, seed++), scale = randomValues(c.outputs, seed++);
        std::vector<float> slope(c.outputs, 0.1f);
        const size_t size = c.outputs * shape.outHeight * shape.outWidth;
        // The result starts at -7 so that an element the kernel leaves unwritten shows up as a
        // difference instead of passing as a plausible zero.
        std::vector<float> expected(size), got(size, -7.f);
        // Holds bare pointers into the three vectors, which therefore have to outlive the
        // fast_conv call.
        const postprocess_data post{slope.data(), bias.data(), scale.data(), CONV_LEAKY_RELU};
        // The product is handed the input with its border.
        std::vector<float> padded;
        // The bordered size goes to fast_conv alone; the direct kernel gets the input without a
        // border and learns the padding from the shape.
        size_t inH = c.height, inW = c.width;
        if (c.valid && c.pad > 0) {
            inH += 2 * c.pad;
            inW += 2 * c.pad;
            // Zeroes the whole bordered input, so copying the rows one pad in from the top and
            // left leaves a frame of zeros.
            padded.assign(c.channels * inH * inW, 0.f);
            for (size_t ch = 0; ch < c.channels; ++ch)
                for (size_t y = 0; y < c.height; ++y)
                    std::copy_n(&input[(ch * c.height + y) * c.width], c.width,
                                &padded[(ch * inH + y + c.pad) * inW + c.pad]);
        }
        fast_conv(expected.data(), padded.empty() ? input.data() : padded.data(), weights.data(), inW, inH, c.channels,
                  c.outputs, c.kernel, c.kernel, 0, 0, c.valid ? 1 : 0, c.stride, c.stride, &post, CONV_WEIGHTS_FLOAT,
                  nullptr, nullptr);
        // The callback gives weight k of output o, which leaves the constructor free to arrange
        // the weights its own way.
        const DenseConvolution direct(shape, [&](size_t o, size_t k) { return weights[o * K + k]; });
        direct.run(got.data(), input.data(), scale.data(), bias.data(), slope.data());
        size_t differing = 0;
        // Differences are counted and reported once per case instead of one failure per element. A
        // NaN counts as well, since it equals nothing.
        for (size_t i = 0; i < size; ++i)
            differing += got[i] != expected[i];
        EXPECT_EQ(differing, 0u) << "of " << size;

        // With a residual input: the sums without the rectifier, plus the residual, then the rectifier.
        const std::vector<float> residual = randomValues(size, seed++);
        // The plain run passes no slope and so gives the sums before the rectifier, from which the
        // fused result can be worked out by hand.
        std::vector<float> plain(size), fused(size, -7.f);
        direct.run(plain.data(), input.data(), scale.data(), bias.data(), nullptr);
        direct.run(fused.data(), input.data(), scale.data(), bias.data(), slope.data(), residual.data());
        differing = 0;
        for (size_t i = 0; i < size; ++i) {
            // The addition is done in float and before the sign is tested. A sum of 1 with a
            // residual of -3 gives -2, and the slope makes that about -0.2; rectifying first would
            // give -2.
            const float v = plain[i] + residual[i];
            differing += fused[i] != (v > 0 ? v : v * 0.1f);
        }
        EXPECT_EQ(differing, 0u) << "of " << size << " with a residual";
    }
}

/// Depthwise convolution in double precision, taps outside the input reading zero.
std::vector<float> depthwiseReference(const ConvolutionShape& s, const std::vector<float>& in,
                                      const std::vector<float>& w, const std::vector<float>& bias)
{
    std::vector<float> out(s.outChannels * s.outHeight * s.outWidth);
    for (size_t c = 0; c < s.inChannels; ++c)
        for (size_t y = 0; y < s.outHeight; ++y)
            for (size_t x = 0; x < s.outWidth; ++x) {
                // Adding up in double and rounding once at the end keeps the reference's own error
                // far below that of a float sum.
                double sum = bias[c];
                for (size_t ky = 0; ky < s.kernelHeight; ++ky)
                    for (size_t kx = 0; kx < s.kernelWidth; ++kx) {
                        // Signed arithmetic lets taps before the input become negative: output row
                        // 0, kernel row 0 and a top pad of 1 give -1, which the test below leaves
                        // out. Unsigned values would wrap instead.
                        const auto iy = static_cast<ptrdiff_t>(y * s.strideHeight + ky) - ptrdiff_t(s.padTop);
                        const auto ix = static_cast<ptrdiff_t>(x * s.strideWidth + kx) - ptrdiff_t(s.padLeft);
                        if (iy >= 0 && iy < ptrdiff_t(s.inHeight) && ix >= 0 && ix < ptrdiff_t(s.inWidth))
                            sum += double(in[(c * s.inHeight + size_t(iy)) * s.inWidth + size_t(ix)]) *
                                   w[(c * s.kernelHeight + ky) * s.kernelWidth + kx];
                    }
                out[(c * s.outHeight + y) * s.outWidth + x] = float(sum);
            }
    return out;
}

/// A network with one depthwise layer, 3 x 3 with a folded ReLU, as a converted graph holds it.
Net depthwiseNetwork(int channels, int stride, const char* padMode, const cv::Mat& weights, const cv::Mat& bias)
{
    // As many groups as channels makes each channel its own convolution. The id returned by
    // addLayer links the ReLU to it, and the pin 0, 0 is the first network input.
    Net net;
    net.setInputNames({"data"});
    cv::dnn::LayerParams params;
    params.set("kernel_size", 3);
    params.set("stride", stride);
    params.set("pad_mode", padMode);
    params.set("num_output", channels);
    params.set("group", channels);
    params.blobs = {weights, bias};
    const int conv = net.addLayer("depthwise", "Convolution", params, {{0, 0}});
    net.addLayer("relu", "ReLU", {}, {{conv, 0}});
    return net;
}

TEST(DirectConvolution, depthwiseLayersMatchTheSumsTheyStandFor)
{
    if (!directConvolutionAvailable())
        GTEST_SKIP() << "no AVX2 with fused multiply-add here";
    // Widths that leave tails after whole blocks of 8; stride 2 on an even side pads only after.
    struct Case {
        int channels, height, width, stride;
        const char* padMode;
    };
    unsigned seed = 40;
    // At stride 1 rows of 16 or more are read in place: a last block of 1 to 8 outputs, and 6 blocks at once.
    for (const Case& c :
         {Case{3, 9, 19, 1, "SAME"}, Case{2, 5, 16, 1, "SAME"}, Case{2, 4, 73, 1, "SAME"}, Case{4, 12, 12, 2, "SAME"},
          Case{2, 11, 37, 2, "VALID"}, Case{2, 8, 20, 3, "SAME"}, Case{3, 6, 7, 1, "SAME"}}) {
        SCOPED_TRACE(testing::Message() << c.width << " wide, stride " << c.stride << ", " << c.padMode);
        const std::vector<float> input = randomValues(size_t(c.channels * c.height * c.width), seed++);
        const std::vector<float> w = randomValues(size_t(c.channels * 9), seed++);
        const std::vector<float> b = randomValues(size_t(c.channels), seed++);
        // cv::Mat takes a pointer to non-const data, hence the casts. The clones give the layer
        // weights of its own, independent of the test's vectors.
        Net net = depthwiseNetwork(c.channels, c.stride, c.padMode,
                                   cv::Mat({c.channels, 1, 3, 3}, CV_32F, const_cast<float*>(w.data())).clone(),
                                   cv::Mat(1, c.channels, CV_32F, const_cast<float*>(b.data())).clone());
        // This matrix merely wraps the input vector, which stays alive until forward has returned.
        net.setInput(cv::Mat({1, c.channels, c.height, c.width}, CV_32F, const_cast<float*>(input.data())), "data");
        const cv::Mat got = net.forward();

        ConvolutionShape s;
        s.inChannels = s.outChannels = size_t(c.channels);
        s.inHeight = size_t(c.height);
        s.inWidth = size_t(c.width);
        // The output size is taken from the network, so the reference covers just what was
        // computed; the width is checked against the padding rule separately.
        s.outHeight = size_t(got.size[2]);
        s.outWidth = size_t(got.size[3]);
        s.kernelHeight = s.kernelWidth = 3;
        s.strideHeight = s.strideWidth = size_t(c.stride);
        const bool same = std::string(c.padMode) == "SAME";
        // Same mode turns 12 columns at stride 2 into 11 / 2 + 1 = 6, valid mode turns 37 into 34
        // / 2 + 1 = 18.
        EXPECT_EQ(s.outWidth,
                  same ? size_t(c.width - 1) / size_t(c.stride) + 1 : size_t(c.width - 3) / size_t(c.stride) + 1);
        if (same) {
            // The larger half of the padding goes after.
            s.padTop = ((s.outHeight - 1) * s.strideHeight + 3 - s.inHeight) / 2;
            s.padLeft = ((s.outWidth - 1) * s.strideWidth + 3 - s.inWidth) / 2;
        }
        std::vector<float> expected = depthwiseReference(s, input, w, b);
        // The network's output has passed the ReLU, so the plain sums are clamped at zero to
        // match.
        for (float& v : expected)
            v = std::max(v, 0.f);
        // Stops the case here when the sizes disagree, since the loop below reads `got` by the
        // length of `expected`.
        ASSERT_EQ(got.total(), expected.size());
        double worst = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, double(std::abs(got.ptr<float>()[i] - expected[i])));
        // A tolerance fits here because the reference is summed in double, unlike the bit for bit
        // comparisons with other float kernels.
        EXPECT_LT(worst, 1e-5);
    }
}

// Both roads work on the same data with the same kernels' rounding expected, so cutting the work
// into tiles must not change a single bit.
TEST(DirectConvolution, depthwiseThenPointByTilesEqualsTheLayersOneAfterTheOther)
{
    if (!directConvolutionAvailable())
        GTEST_SKIP() << "no AVX2 with fused multiply-add here";
    // One tile; tiles of 8 rows and a last one of 3; 70 outputs, which fill no whole group of 4.
    struct Case {
        size_t channels, height, width, outputs;
    };
    unsigned seed = 60;
    for (const Case& c : {Case{3, 9, 19, 3}, Case{40, 19, 37, 40}, Case{5, 6, 16, 70}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels of " << c.height << " x " << c.width);
        // A 3 x 3 kernel with a border of 1 keeps height and width, so one plane size serves
        // input, intermediate and output.
        ConvolutionShape depthwise;
        depthwise.inChannels = depthwise.outChannels = c.channels;
        depthwise.inHeight = depthwise.outHeight = c.height;
        depthwise.inWidth = depthwise.outWidth = c.width;
        depthwise.kernelHeight = depthwise.kernelWidth = 3;
        depthwise.padTop = depthwise.padLeft = 1;
        // Copying the depthwise shape keeps the channels and sizes it puts out as the input of the
        // point convolution; the outputs, kernel and padding are then replaced.
        ConvolutionShape point = depthwise;
        point.outChannels = c.outputs;
        point.kernelHeight = point.kernelWidth = 1;
        point.padTop = point.padLeft = 0;
        const size_t plane = c.height * c.width;
        const std::vector<float> input = randomValues(c.channels * plane, seed++);
        const std::vector<float> depthwiseWeights = randomValues(c.channels * 9, seed++);
        const std::vector<float> depthwiseBias = randomValues(c.channels, seed++);
        const std::vector<float> weights = randomValues(c.outputs * c.channels, seed++);
        const std::vector<float> bias = randomValues(c.outputs, seed++), scale = randomValues(c.outputs, seed++);
        const std::vector<float> residual = randomValues(c.outputs * plane, seed++);
        const std::vector<float> slope(c.outputs, 0.1f);
        const DenseConvolution dense(point, [&](size_t o, size_t k) { return weights[o * c.channels + k]; });
        // `between` holds the whole depthwise result for the separate road. The combined call is
        // not given it.
        std::vector<float> between(c.channels * plane), expected(c.outputs * plane), got(c.outputs * plane, -7.f);
        // This has to run before the dense step, which reads what it leaves in `between`.
        depthwiseConvolution(depthwise, between.data(), input.data(), depthwiseWeights.data(), depthwiseBias.data());
        dense.run(expected.data(), between.data(), scale.data(), bias.data(), slope.data(), residual.data());
        // Takes the original input together with both layers' weights and has to reach the same
        // values as the two calls above.
        dense.runAfterDepthwise(got.data(), input.data(), depthwise, depthwiseWeights.data(), depthwiseBias.data(),
                                scale.data(), bias.data(), slope.data(), residual.data());
        size_t differing = 0;
        for (size_t i = 0; i < got.size(); ++i)
            differing += got[i] != expected[i];
        EXPECT_EQ(differing, 0u) << "of " << got.size();
    }
}

TEST(DirectConvolution, matrixTimesVectorRoundsTheLibrarysDoubleSums)
{
    if (!directConvolutionAvailable())
        GTEST_SKIP() << "no AVX2 with fused multiply-add here";
    // The landmark network's last layer; rows whose length leaves a tail of fours, and one of single values.
    unsigned seed = 80;
    for (const auto& [rows, columns] : {std::pair{136, 1404}, std::pair{5, 23}, std::pair{3, 3}}) {
        SCOPED_TRACE(testing::Message() << rows << " x " << columns);
        const std::vector<float> matrix = randomValues(size_t(rows * columns), seed++);
        const std::vector<float> x = randomValues(size_t(columns), seed++);
        cv::Mat expected;
        // The vector is a single row and the matrix is transposed by GEMM_2_T, so element j of the
        // 1 x rows result is the vector times matrix row j.
        cv::gemm(cv::Mat(1, columns, CV_32F, const_cast<float*>(x.data())),
                 cv::Mat(rows, columns, CV_32F, const_cast<float*>(matrix.data())), 1.0, cv::Mat(), 0.0, expected,
                 cv::GEMM_2_T);
        std::vector<float> got(size_t(rows), -7.f);
        matrixTimesVector(got.data(), matrix.data(), size_t(rows), size_t(columns), size_t(columns), x.data());
        size_t apart = 0;
        for (int j = 0; j < rows; ++j) {
            const float e = expected.at<float>(0, j);
            // Allows one step between neighbouring floats, measured away from zero: around 1 that
            // is about 1.2e-7. An expected value of exactly 0 allows no difference.
            EXPECT_LE(std::abs(got[size_t(j)] - e), std::abs(std::nextafter(e, 2 * e) - e)) << "row " << j;
            apart += got[size_t(j)] != e;
        }
        // Even one-step differences must be rare: 136 rows may have 6 of them, while 5 and 3 rows
        // round down to 0 and must match exactly.
        EXPECT_LE(apart, size_t(rows) / 20);
    }
}

} // namespace
} // namespace vendrill
