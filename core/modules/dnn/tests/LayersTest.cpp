#include "RandomBlob.h"
#include "dnn/Net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace vendrill {
namespace {

/// Convolution with zero padding of `pad`, stride 1: the plain definition.
cv::Mat convolve(const cv::Mat& input, const cv::Mat& weights, const cv::Mat& bias, int pad)
{
    const int C = input.size[1], H = input.size[2], W = input.size[3];
    const int O = weights.size[0], K = weights.size[2];
    const int outH = H + 2 * pad - K + 1, outW = W + 2 * pad - K + 1;
    cv::Mat out(std::vector<int>{1, O, outH, outW}, CV_32F);
    for (int o = 0; o < O; ++o)
        for (int y = 0; y < outH; ++y)
            for (int x = 0; x < outW; ++x) {
                double sum = bias.ptr<float>()[o];
                for (int c = 0; c < C; ++c)
                    for (int i = 0; i < K; ++i)
                        for (int j = 0; j < K; ++j) {
                            const int sy = y + i - pad, sx = x + j - pad;
                            if (sy >= 0 && sy < H && sx >= 0 && sx < W)
                                sum += static_cast<double>(weights.ptr<float>()[((o * C + c) * K + i) * K + j]) *
                                       input.ptr<float>()[(c * H + sy) * W + sx];
                        }
                out.ptr<float>()[(o * outH + y) * outW + x] = static_cast<float>(sum);
            }
    return out;
}

float leaky(float v, float slope)
{
    return v > 0 ? v : v * slope;
}

enum class Follower { none, batchNormThenReLU, reLU, channelPReLU };

struct ConvolutionCase {
    const char* name;
    float reluSlope; // negative: none
    Follower follower;
};

class ConvolutionLayer : public testing::TestWithParam<ConvolutionCase> {};

// Whatever the network folds together, the result is that of the layers one after the other.
TEST_P(ConvolutionLayer, equalsTheUnfusedLayers)
{
    const ConvolutionCase& c = GetParam();
    const cv::Mat input = randomBlob({1, 2, 6, 5}, 1);
    const cv::Mat weights = randomBlob({3, 2, 3, 3}, 2);
    const cv::Mat bias = randomBlob({1, 3}, 3);
    const std::vector<float> mean{0.1f, -0.2f, 0.3f}, variance{0.5f, 2.f, 1.f}, slopes{0.3f, 0.05f, 0.7f};

    Net net;
    net.setInputNames({"data"});
    cv::dnn::LayerParams conv;
    conv.set("kernel_size", 3);
    conv.set("pad", 1);
    conv.set("num_output", 3);
    if (c.reluSlope >= 0)
        conv.set("relu_slope", c.reluSlope);
    conv.blobs = {weights, bias};
    int last = net.addLayer("conv", "Convolution", conv, {{0, 0}});
    if (c.follower == Follower::batchNormThenReLU) {
        cv::dnn::LayerParams bn;
        bn.set("eps", 1e-5);
        bn.blobs = {cv::Mat(mean).reshape(1, 1), cv::Mat(variance).reshape(1, 1)};
        last = net.addLayer("bn", "BatchNorm", bn, {{last, 0}});
    }
    if (c.follower == Follower::batchNormThenReLU || c.follower == Follower::reLU)
        last = net.addLayer("relu", "ReLU", {}, {{last, 0}});
    if (c.follower == Follower::channelPReLU) {
        cv::dnn::LayerParams prelu;
        prelu.blobs = {cv::Mat(slopes).reshape(1, 1)};
        last = net.addLayer("prelu", "PReLU", prelu, {{last, 0}});
    }
    // Set up for another input size and back: the module withdraws and offers again what it folds each time.
    net.setInput(input, "data");
    net.forward();
    net.setInput(randomBlob({1, 2, 4, 7}, 4), "data");
    net.forward();
    net.setInput(input, "data");
    const cv::Mat out = net.forward();

    cv::Mat expected = convolve(input, weights, bias, 1);
    const size_t plane = 6 * 5;
    for (size_t k = 0; k < expected.total(); ++k) {
        const size_t channel = k / plane;
        float& v = expected.ptr<float>()[k];
        if (c.reluSlope >= 0)
            v = leaky(v, c.reluSlope);
        if (c.follower == Follower::batchNormThenReLU)
            v = std::max(0.f, (v - mean[channel]) / std::sqrt(variance[channel] + 1e-5f));
        if (c.follower == Follower::reLU)
            v = std::max(0.f, v);
        if (c.follower == Follower::channelPReLU)
            v = leaky(v, slopes[channel]);
    }
    ASSERT_EQ(out.total(), expected.total());
    for (size_t k = 0; k < out.total(); ++k)
        ASSERT_NEAR(out.ptr<float>()[k], expected.ptr<float>()[k], 1e-4) << k;
}

INSTANTIATE_TEST_SUITE_P(Fusions, ConvolutionLayer,
                         testing::Values(ConvolutionCase{"plain", -1.f, Follower::none},
                                         ConvolutionCase{"slope", 0.1f, Follower::none},
                                         ConvolutionCase{"slopeThenBatchNorm", 0.1f, Follower::batchNormThenReLU},
                                         ConvolutionCase{"slopeThenReLU", 0.1f, Follower::reLU},
                                         ConvolutionCase{"batchNorm", -1.f, Follower::batchNormThenReLU},
                                         ConvolutionCase{"channelPReLU", -1.f, Follower::channelPReLU}),
                         [](const auto& info) { return std::string(info.param.name); });

/// The end of a residual block: the sum of two layers' outputs, then a per-channel PReLU over 3 channels.
void addSumAndPReLU(Net& net, LayerPin first, LayerPin second)
{
    cv::dnn::LayerParams sum;
    sum.set("operation", "sum");
    const int s = net.addLayer("sum", "Eltwise", sum, {first, second});
    cv::dnn::LayerParams prelu;
    prelu.blobs = {(cv::Mat_<float>(1, 3) << 0.25f, -0.5f, 0.125f)};
    net.addLayer("prelu", "PReLU", prelu, {{s, 0}});
}

/// conv -> sum with the network's input -> per-channel PReLU, the residual block of the face networks. The
/// convolution keeps the input's 3 channels.
Net residualNetwork(int kernel, bool depthwise)
{
    Net net;
    net.setInputNames({"data"});
    cv::dnn::LayerParams conv;
    conv.set("kernel_size", kernel);
    conv.set("pad", kernel / 2);
    conv.set("num_output", 3);
    if (depthwise)
        conv.set("group", 3);
    conv.blobs = {randomBlob({3, depthwise ? 1 : 3, kernel, kernel}, 5), randomBlob({1, 3}, 6)};
    const int c = net.addLayer("conv", "Convolution", conv, {{0, 0}});
    addSumAndPReLU(net, {0, 0}, {c, 0});
    return net;
}

TEST(Net, residualSumsFoldedIntoTheirConvolutionEqualTheLayersApart)
{
    const cv::Mat input = randomBlob({1, 3, 9, 11}, 7);
    for (const auto& [kernel, depthwise] : {std::pair{1, false}, std::pair{3, false}, std::pair{3, true}}) {
        SCOPED_TRACE(testing::Message() << kernel << " x " << kernel << (depthwise ? " depthwise" : ""));
        Net folded = residualNetwork(kernel, depthwise);
        folded.setInput(input, "data");
        const cv::Mat got = folded.forward().clone();
        // Naming the convolution's own output takes the layers apart.
        Net apart = residualNetwork(kernel, depthwise);
        apart.setInput(input, "data");
        const std::vector<cv::Mat> both = apart.forward(std::vector<std::string>{"prelu", "conv"});
        EXPECT_EQ(cv::norm(got, both[0], cv::NORM_INF), 0);
        // And once taken apart for a name, the network stays right for the next pass.
        const cv::Mat again = folded.forward(std::vector<std::string>{"conv", "prelu"})[1];
        EXPECT_EQ(cv::norm(got, again, cv::NORM_INF), 0);
        Net kept = residualNetwork(kernel, depthwise);
        kept.setInput(input, "data");
        kept.forward();
        kept.keepOutputs({"conv"});
        EXPECT_EQ(cv::norm(got, kept.forward(), cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(both[1], kept.getBlob("conv"), cv::NORM_INF), 0);
        const float slopes[] = {0.25f, -0.5f, 0.125f};
        size_t wrong = 0;
        for (size_t k = 0; k < got.total(); ++k) {
            const float v = both[1].ptr<float>()[k] + input.ptr<float>()[k];
            wrong += std::abs(got.ptr<float>()[k] - leaky(v, slopes[k / (9 * 11)])) > 1e-6f;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

/// depthwise 3 x 3 -> 1 x 1 -> sum with the depthwise layer's input -> PReLU: a block of the face networks that
/// keeps its size, which the network makes one layer.
Net blockNetwork()
{
    Net net;
    net.setInputNames({"data"});
    cv::dnn::LayerParams depthwise;
    depthwise.set("kernel_size", 3);
    depthwise.set("pad", 1);
    depthwise.set("num_output", 3);
    depthwise.set("group", 3);
    depthwise.blobs = {randomBlob({3, 1, 3, 3}, 8), randomBlob({1, 3}, 9)};
    const int d = net.addLayer("depthwise", "Convolution", depthwise, {{0, 0}});
    cv::dnn::LayerParams point;
    point.set("kernel_size", 1);
    point.set("num_output", 3);
    point.blobs = {randomBlob({3, 3, 1, 1}, 10), randomBlob({1, 3}, 11)};
    const int p = net.addLayer("point", "Convolution", point, {{d, 0}});
    addSumAndPReLU(net, {p, 0}, {0, 0});
    return net;
}

TEST(Net, aDepthwiseLayerFoldedIntoTheResidualBlockAfterItEqualsTheLayersApart)
{
    const cv::Mat input = randomBlob({1, 3, 9, 11}, 12);
    Net folded = blockNetwork();
    folded.setInput(input, "data");
    const cv::Mat got = folded.forward().clone();
    // Naming the depthwise layer's output takes it apart again, and it is the plain depthwise sum.
    Net apart = blockNetwork();
    apart.setInput(input, "data");
    const std::vector<cv::Mat> both = apart.forward(std::vector<std::string>{"prelu", "depthwise"});
    EXPECT_EQ(cv::norm(got, both[0], cv::NORM_INF), 0);
    const cv::Mat weights = randomBlob({3, 1, 3, 3}, 8), bias = randomBlob({1, 3}, 9);
    double worst = 0;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 11; ++x) {
                double sum = bias.ptr<float>()[c];
                for (int ky = 0; ky < 3; ++ky)
                    for (int kx = 0; kx < 3; ++kx)
                        if (y + ky - 1 >= 0 && y + ky - 1 < 9 && x + kx - 1 >= 0 && x + kx - 1 < 11)
                            sum += double(input.ptr<float>()[(c * 9 + y + ky - 1) * 11 + x + kx - 1]) *
                                   weights.ptr<float>()[(c * 3 + ky) * 3 + kx];
                worst = std::max(worst, std::abs(sum - both[1].ptr<float>()[(c * 9 + y) * 11 + x]));
            }
    EXPECT_LT(worst, 1e-5);
    // A pass that names the depthwise output keeps the folded network right afterwards.
    EXPECT_EQ(cv::norm(got, folded.forward(std::vector<std::string>{"depthwise", "prelu"})[1], cv::NORM_INF), 0);
}

/// Two heads on one input: "scaled", a 1 x 1 convolution, and "broken", a reshape to a size the input does not have,
/// which the module refuses when it sets the head up.
Net twoHeadedNetwork()
{
    Net net;
    net.setInputNames({"data"});
    cv::dnn::LayerParams conv;
    conv.set("kernel_size", 1);
    conv.set("num_output", 2);
    conv.blobs = {randomBlob({2, 3, 1, 1}, 13), randomBlob({1, 2}, 14)};
    net.addLayer("scaled", "Convolution", conv, {{0, 0}});
    cv::dnn::LayerParams reshape;
    const int wrongSize[] = {1, 5, 7};
    reshape.set("dim", cv::dnn::DictValue::arrayInt(wrongSize, 3));
    net.addLayer("broken", "Reshape", reshape, {{0, 0}});
    cv::dnn::LayerParams relu;
    net.addLayer("rectified", "ReLU", relu, {{1, 0}});
    return net;
}

TEST(Net, runsOnlyTheLayersThatTheAskedOutputsRead)
{
    const cv::Mat input = randomBlob({1, 3, 4, 4}, 15);
    // "rectified" comes after "broken", which the module would set up and run on the way if it were built.
    Net net = twoHeadedNetwork();
    net.setInput(input, "data");
    const cv::Mat rectified = net.forward().clone();
    const cv::Mat scaled = net.forward("scaled").clone();
    EXPECT_THROW(net.forward("broken"), cv::Exception);
    size_t wrong = 0;
    for (size_t k = 0; k < rectified.total(); ++k)
        wrong += rectified.ptr<float>()[k] != std::max(scaled.ptr<float>()[k], 0.f);
    EXPECT_EQ(wrong, 0u);
    // A network built for one output, then asked for another that needs more layers, gives what a new one does.
    Net first = twoHeadedNetwork();
    first.setInput(input, "data");
    first.forward("scaled");
    EXPECT_EQ(cv::norm(first.forward("rectified"), rectified, cv::NORM_INF), 0);
    EXPECT_THROW(first.forward(std::vector<std::string>{"rectified", "broken"}), cv::Exception);
}

TEST(Net, resizesEqualPlanesOnceAndOthersAsTheModuleDoes)
{
    for (const char* interpolation : {"bilinear", "opencv_linear", "nearest"}) {
        SCOPED_TRACE(interpolation);
        cv::dnn::LayerParams resize;
        resize.set("height", 7);
        resize.set("width", 9);
        resize.set("interpolation", interpolation);
        cv::dnn::Net stock;
        stock.addLayerToPrev("resize", "Resize", resize);
        Net ours;
        ours.setInputNames({"data"});
        ours.addLayer("resize", "Resize", resize, {{0, 0}});
        // A grey picture made colour, and one whose last plane differs from the others in one value.
        cv::Mat grey = randomBlob({1, 1, 4, 5}, 16), equal({1, 3, 4, 5}, CV_32F);
        for (int c = 0; c < 3; ++c)
            std::copy_n(grey.ptr<float>(), 20, equal.ptr<float>() + 20 * c);
        cv::Mat unequal = equal.clone();
        unequal.ptr<float>()[59] += 0.25f;
        for (const cv::Mat& input : {equal, unequal}) {
            stock.setInput(input);
            const cv::Mat expected = stock.forward().clone();
            ours.setInput(input, "data");
            const cv::Mat got = ours.forward();
            ASSERT_EQ(got.total(), size_t(3 * 7 * 9));
            EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0);
        }
    }
}

TEST(Net, maxPoolsEachBlockOfTwoByTwo)
{
    // Even sides take the direct kernel (with a tail of fewer than 8 outputs on the 22 wide one); an odd side rounds
    // the output up and takes the module's layer, whose last block lies partly outside.
    for (const auto& [height, width] : {std::pair{8, 32}, std::pair{6, 22}, std::pair{7, 10}, std::pair{4, 5}}) {
        SCOPED_TRACE(testing::Message() << height << " x " << width);
        Net net;
        net.setInputNames({"data"});
        cv::dnn::LayerParams pool;
        pool.set("pool", "max");
        pool.set("kernel_size", 2);
        pool.set("stride", 2);
        // Followed by a layer: a network's last pooling also hands out where each maximum lay.
        const int pooled = net.addLayer("pool", "Pooling", pool, {{0, 0}});
        net.addLayer("relu", "ReLU", {}, {{pooled, 0}});
        const cv::Mat input = randomBlob({1, 3, height, width}, 8);
        net.setInput(input, "data");
        const cv::Mat got = net.forward();
        const int outHeight = (height - 1) / 2 + 1, outWidth = (width - 1) / 2 + 1;
        ASSERT_EQ(got.total(), size_t(3 * outHeight * outWidth));
        size_t wrong = 0;
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < outHeight; ++y)
                for (int x = 0; x < outWidth; ++x) {
                    float largest = 0;
                    for (int i = 2 * y; i < std::min(2 * y + 2, height); ++i)
                        for (int j = 2 * x; j < std::min(2 * x + 2, width); ++j)
                            largest = std::max(largest, input.ptr<float>()[(c * height + i) * width + j]);
                    wrong += got.ptr<float>()[(c * outHeight + y) * outWidth + x] != largest;
                }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(InnerProductLayer, appliesItsSlopeAndAFloatZeroBias)
{
    const cv::Mat weights = (cv::Mat_<float>(2, 3) << 1, 2, 3, -1, -2, -3);
    for (const bool biasTerm : {true, false}) {
        Net net;
        net.setInputNames({"data"});
        cv::dnn::LayerParams fc;
        fc.set("num_output", 2);
        fc.set("bias_term", biasTerm);
        fc.set("relu_slope", 0.5);
        fc.blobs = {weights};
        if (biasTerm)
            fc.blobs.push_back((cv::Mat_<float>(1, 2) << 1, 2));
        net.addLayer("fc", "InnerProduct", fc, {{0, 0}});
        net.setInput((cv::Mat_<float>(2, 3) << 1, 1, 1, 0, 1, 0), "data");
        const cv::Mat out = net.forward();
        const float b0 = biasTerm ? 1.f : 0.f, b1 = biasTerm ? 2.f : 0.f;
        const cv::Mat expected = (cv::Mat_<float>(2, 2) << 6 + b0, (-6 + b1) * 0.5f, 2 + b0, (-2 + b1) * 0.5f);
        EXPECT_EQ(cv::norm(out.reshape(1, 2), expected, cv::NORM_INF), 0) << biasTerm;
    }
}

/// The text of the assertion that a forward pass of `net` on `input` fails, or nothing.
std::string failedAssertion(Net& net, const cv::Mat& input)
{
    try {
        net.setInput(input, "data");
        net.forward();
    } catch (const cv::Exception& error) {
        return error.err;
    }
    return {};
}

TEST(InnerProductLayer, refusesMalformedRecordsWithTheRecordsOwnTexts)
{
    struct Case {
        std::vector<cv::Mat> blobs;
        int dataFormat;
        const char* assertion;
    };
    const cv::Mat weights = randomBlob({2, 3}, 1), bias = randomBlob({1, 2}, 2);
    const Case cases[] = {
        {{weights, bias, bias, bias}, 0, "1 <= blobs.size() && blobs.size() <= 3"},
        {{randomBlob({1, 7}, 3), bias}, 0, "blobs[0].dims >= 2 && (size_t)(innerSize * numOutput) == blobs[0].total()"},
        {{weights, randomBlob({1, 3}, 4)},
         0,
         "!bias || ((blobs.size() == 2 || blobs.size() == 3) && (size_t)numOutput == blobs[1].total())"},
        // Coded weights without the fast kernels take the stock path, which has no use for them.
        {{weights, bias, (cv::Mat_<float>(1, 2) << -1, 1)}, 2, "wformat == 0"},
    };
    for (const Case& c : cases) {
        Net net;
        net.setInputNames({"data"});
        cv::dnn::LayerParams fc;
        fc.set("num_output", 2);
        fc.set("data_format", c.dataFormat);
        fc.blobs = c.blobs;
        net.addLayer("fc", "InnerProduct", fc, {{0, 0}});
        EXPECT_EQ(failedAssertion(net, randomBlob({1, 3}, 5)), c.assertion);
    }
}

TEST(Net, keepsNamedOutputsAndRefusesOthers)
{
    Net net;
    net.setInputNames({"data"});
    const int relu = net.addLayer("relu", "ReLU", {}, {{0, 0}});
    cv::dnn::LayerParams power;
    power.set("scale", 2.0);
    net.addLayer("double", "Power", power, {{relu, 0}});
    net.keepOutputs({"relu"});
    net.setInput((cv::Mat_<float>(1, 2) << -1, 3), "data");
    const cv::Mat out = net.forward();
    EXPECT_EQ(out.at<float>(1), 6.f);
    EXPECT_EQ(net.getBlob("relu").at<float>(1), 3.f);
    net.setInput((cv::Mat_<float>(1, 2) << -1, 4), "data");
    net.forward();
    EXPECT_EQ(out.at<float>(1), 6.f) << "results are copies";
    EXPECT_THROW(net.getBlob("missing"), cv::Exception);
    EXPECT_THROW(net.addLayer("relu", "ReLU", {}, {{0, 0}}), std::invalid_argument);
}

TEST(Net, acceptsInputsThatNoLayerReads)
{
    Net net;
    net.setInputNames({"image", "hint"});
    net.addLayer("relu", "ReLU", {}, {{0, 0}});
    net.setInput((cv::Mat_<float>(1, 2) << -1, 2), "image");
    net.setInput((cv::Mat_<float>(1, 1) << 5), "hint");
    const cv::Mat out = net.forward();
    EXPECT_EQ(out.at<float>(0), 0.f);
    EXPECT_EQ(out.at<float>(1), 2.f);
}

} // namespace
} // namespace vendrill
