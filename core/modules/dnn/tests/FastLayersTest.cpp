#include "NetFormat.h"
#include "RandomBlob.h"
#include "dnn/DnnInit.h"
#include "dnn/FastOps.h"
#include "dnn/Net.h"
#include "rgbd_utils/gemva.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vendrill {
namespace {

cv::dnn::LayerParams convolution(int outputs, int kernel, int stride, int pad, cv::Mat weights, unsigned seed)
{
    cv::dnn::LayerParams params;
    params.set("kernel_size", kernel);
    params.set("stride", stride);
    params.set("pad", pad);
    params.set("num_output", outputs);
    params.blobs = {std::move(weights), randomBlob({1, outputs}, seed)};
    return params;
}

/// Convolution with a slope, batch norm, strided convolution with a folded ReLU, fully connected; weights as given, or
/// random.
Net makeNetwork(const std::vector<cv::Mat>& weights = {})
{
    const auto w = [&](size_t i, const std::vector<int>& shape) {
        return i < weights.size() ? weights[i] : randomBlob(shape, static_cast<unsigned>(10 + i));
    };
    Net net;
    net.setInputNames({"data"});
    cv::dnn::LayerParams first = convolution(16, 3, 1, 1, w(0, {16, 3, 3, 3}), 1);
    first.set("relu_slope", 0.1);
    const int a = net.addLayer("first", "Convolution", first, {{0, 0}});
    cv::dnn::LayerParams bn;
    bn.set("eps", 1e-5);
    bn.blobs = {randomBlob({1, 16}, 2) * 0.1, cv::Mat(1, 16, CV_32F, cv::Scalar(2.f))};
    const int b = net.addLayer("norm", "BatchNorm", bn, {{a, 0}});
    // Padding worked out from the mode, with the larger half after: 6 x 5 becomes 3 x 3.
    cv::dnn::LayerParams second = convolution(8, 3, 2, 0, w(1, {8, 16, 3, 3}), 3);
    second.set("pad_mode", "SAME");
    const int c = net.addLayer("second", "Convolution", second, {{b, 0}});
    const int d = net.addLayer("relu", "ReLU", {}, {{c, 0}});
    cv::dnn::LayerParams fc;
    fc.set("num_output", 10);
    fc.blobs = {w(2, {10, 8 * 3 * 3}), randomBlob({1, 10}, 4)};
    net.addLayer("scores", "InnerProduct", fc, {{d, 0}});
    return net;
}

/// The weights that the 8-bit codes of `weights` stand for.
cv::Mat dequantised(const cv::Mat& weights)
{
    const QuantisedBlob q = quantise(weights, 8);
    const float low = q.range.at<float>(0), step = (q.range.at<float>(1) - low) / 256.f;
    cv::Mat values(weights.dims, weights.size.p, CV_32F);
    for (size_t k = 0; k < weights.total(); ++k)
        values.ptr<float>()[k] = q.codes.ptr<std::uint8_t>()[k] * step + low;
    return values;
}

[[noreturn]] void codedNetworkAgrees([[maybe_unused]] const cv::Mat& input)
{
    const DnnInit init(false);
    if (OLD_MODE != 0)
        std::exit(3);
    Net original = makeNetwork();
    const std::string bytes = original.serialize(1);
    Net fast;
    if (!fast.read(bytes.data(), bytes.size()))
        std::exit(4);
    for (const char* name : {"first", "second", "scores"}) {
        const LayerRecord& record = fast.graph().layers.at(fast.layerId(name));
        if (!record.newMode || record.params.blobs[0].type() != CV_8U)
            std::exit(5);
    }
    std::vector<cv::Mat> weights;
    for (const char* name : {"first", "second", "scores"})
        weights.push_back(dequantised(original.graph().layers.at(original.layerId(name)).params.blobs[0]));
    Net stock = makeNetwork(weights); // records made in memory take the stock path
    fast.setInput(input, "data");
    stock.setInput(input, "data");
    const cv::Mat got = fast.forward(), expected = stock.forward();
    const double error = cv::norm(got, expected, cv::NORM_INF) / cv::norm(expected, cv::NORM_INF);
    std::exit(error < 1e-4 ? 0 : 6);
}

[[noreturn]] void fallbackAgrees([[maybe_unused]] const cv::Mat& input)
{
    const DnnInit init(false);
    // Stride 3 on 7 pixels: the module makes 2 x 2, the kernel 1 x 1 or 3 x 3.
    Net net;
    net.setInputNames({"data"});
    const cv::Mat weights = randomBlob({8, 2, 3, 3}, 7);
    net.addLayer("conv", "Convolution", convolution(8, 3, 3, 0, weights, 8), {{0, 0}});
    const std::string bytes = net.serialize(2);
    Net fast;
    if (!fast.read(bytes.data(), bytes.size()) || !fast.graph().layers.at(1).newMode)
        std::exit(2);
    Net stock;
    stock.setInputNames({"data"});
    const QuantisedBlob q = quantise(weights, 16);
    const float low = q.range.at<float>(0), step = (q.range.at<float>(1) - low) / 65536.f;
    cv::Mat values(weights.dims, weights.size.p, CV_32F);
    for (size_t k = 0; k < weights.total(); ++k)
        values.ptr<float>()[k] = q.codes.ptr<std::uint16_t>()[k] * step + low;
    stock.addLayer("conv", "Convolution", convolution(8, 3, 3, 0, values, 8), {{0, 0}});
    fast.setInput(input, "data");
    stock.setInput(input, "data");
    const cv::Mat got = fast.forward(), expected = stock.forward();
    std::exit(got.size[2] == 2 && got.size[3] == 2 && cv::norm(got, expected, cv::NORM_INF) < 1e-5 ? 0 : 1);
}

[[noreturn]] void unpackableCodesAreStock([[maybe_unused]] const cv::Mat& input)
{
    const DnnInit init(false);
    Net net;
    net.setInputNames({"data"});
    net.addLayer("conv", "Convolution", convolution(12, 1, 1, 0, randomBlob({12, 4, 1, 1}, 9), 1), {{0, 0}});
    // Twelve rows are not packed, so 8-bit codes could not reach the kernel: quantise them by hand.
    NetGraph graph = net.graph();
    LayerRecord& conv = graph.layers.at(1);
    const QuantisedBlob q = quantise(conv.params.blobs[0], 8);
    conv.params.set("data_format", 2);
    conv.params.blobs = {q.codes, conv.params.blobs[1], q.range};
    const std::string bytes = writeNetGraph(graph, 0);
    Net read;
    if (!read.read(bytes.data(), bytes.size()))
        std::exit(2);
    const LayerRecord& record = read.graph().layers.at(1);
    std::exit(!record.newMode && record.params.blobs[0].type() == CV_32F ? 0 : 1);
}

/// Two residual blocks on coded weights, conv -> sum -> PReLU: a 1 x 1 convolution that the direct kernel makes and a
/// 3 x 3 one too deep for it, made by the packed product. Folded, each must give the layers' results apart bit for bit.
[[noreturn]] void foldedResidualsAgree([[maybe_unused]] const cv::Mat& input)
{
    const DnnInit init(false);
    Net net;
    net.setInputNames({"data"});
    cv::dnn::LayerParams sum;
    sum.set("operation", "sum");
    cv::dnn::LayerParams prelu;
    prelu.blobs = {randomBlob({1, 40}, 20) * 0.5};
    int last = 0;
    for (const int kernel : {1, 3}) {
        const std::string name = "conv" + std::to_string(kernel);
        const int conv = net.addLayer(
            name, "Convolution", convolution(40, kernel, 1, kernel / 2, randomBlob({40, 40, kernel, kernel}, 21), 22),
            {{last, 0}});
        const int added = net.addLayer("sum" + std::to_string(kernel), "Eltwise", sum, {{last, 0}, {conv, 0}});
        last = net.addLayer("prelu" + std::to_string(kernel), "PReLU", prelu, {{added, 0}});
    }
    const std::string bytes = net.serialize(1);
    Net folded, apart;
    if (!folded.read(bytes.data(), bytes.size()) || !apart.read(bytes.data(), bytes.size()) ||
        !folded.graph().layers.at(folded.layerId("conv3")).newMode)
        std::exit(2);
    folded.setInput(input, "data");
    apart.setInput(input, "data");
    const cv::Mat got = folded.forward();
    const cv::Mat expected = apart.forward(std::vector<std::string>{"prelu3", "conv1", "conv3"})[0];
    std::exit(cv::norm(got, expected, cv::NORM_INF) == 0 ? 0 : 1);
}

// The fast kernels stay installed for the rest of the process: each case runs in a child.
TEST(FastLayersDeathTest, runOnCodedWeightsAndEqualTheStockLayers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const cv::Mat input = randomBlob({1, 3, 6, 5}, 5);
    EXPECT_EXIT(codedNetworkAgrees(input), testing::ExitedWithCode(0), "");
}

TEST(FastLayersDeathTest, foldResidualSumsIntoTheirConvolutionsBitForBit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const cv::Mat input = randomBlob({1, 40, 6, 7}, 23);
    EXPECT_EXIT(foldedResidualsAgree(input), testing::ExitedWithCode(0), "");
}

TEST(FastLayersDeathTest, fallBackWhereTheKernelCannotMakeTheShape)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const cv::Mat input = randomBlob({1, 2, 7, 7}, 6);
    EXPECT_EXIT(fallbackAgrees(input), testing::ExitedWithCode(0), "");
}

TEST(FastLayersDeathTest, readCodedWeightsThatCannotBePackedInTheStockForm)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const cv::Mat input;
    EXPECT_EXIT(unpackableCodesAreStock(input), testing::ExitedWithCode(0), "");
}

/// The text of the assertion that a forward pass fails, or nothing.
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

/// Reads `net` with coded weights, so that its layers take the fast path.
Net coded(Net& net)
{
    const std::string bytes = net.serialize(1);
    Net fast;
    if (!fast.read(bytes.data(), bytes.size()))
        std::exit(2);
    return fast;
}

[[noreturn]] void fastPathsRefuseWhatTheKernelsCannotRun([[maybe_unused]] const cv::Mat& input)
{
    const DnnInit init(false);
    Net conv;
    conv.setInputNames({"data"});
    conv.addLayer("conv", "Convolution", convolution(16, 3, 1, 1, randomBlob({16, 3, 3, 3}, 1), 2), {{0, 0}});
    Net fastConv = coded(conv);
    const std::string batch = failedAssertion(fastConv, randomBlob({2, 3, 6, 6}, 3));

    Net grouped;
    grouped.setInputNames({"data"});
    // Twice the channels that the weights read: two groups.
    grouped.addLayer("conv", "Convolution", convolution(16, 3, 1, 1, randomBlob({16, 3, 3, 3}, 4), 5), {{0, 0}});
    Net fastGrouped = coded(grouped);
    const std::string groups = failedAssertion(fastGrouped, randomBlob({1, 6, 6, 6}, 6));

    Net fc;
    fc.setInputNames({"data"});
    cv::dnn::LayerParams scores;
    scores.set("num_output", 10);
    scores.blobs = {randomBlob({10, 20}, 7), randomBlob({1, 10}, 8)};
    fc.addLayer("scores", "InnerProduct", scores, {{0, 0}});
    Net fastFc = coded(fc);
    const std::string rows = failedAssertion(fastFc, randomBlob({2, 20}, 9));
    std::fprintf(stderr, "[%s] [%s] [%s]\n", batch.c_str(), groups.c_str(), rows.c_str());
    std::exit(batch == "!(new_mode && input.size[0] != 1)" &&
                      groups == "dilation.area() == 1 && ngroups == 1 && input.size[0] == 1 && wformat >= 0" &&
                      rows == "srcMat.rows == 1"
                  ? 0
                  : 1);
}

TEST(FastLayersDeathTest, refuseWhatTheKernelsCannotRunWithTheLayersOwnTexts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fastPathsRefuseWhatTheKernelsCannotRun(cv::Mat()), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vendrill

namespace vendrill {
namespace {

[[noreturn]] void installOnce()
{
    bool ok = OLD_MODE == 1 && g_pfnconv == nullptr;
    {
        const DnnInit first(false);
        const DnnInit second(false);
        ok = ok && OLD_MODE == 0 && g_pfnconv == &fast_conv && g_pfngemva == &gemva;
    }
    set_fast_ops(nullptr, gemva);
    std::exit(ok && OLD_MODE == 0 && g_pfnconv == &fast_conv ? 0 : 1);
}

TEST(DnnInitDeathTest, installsTheKernelsForGood)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(installOnce(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vendrill
