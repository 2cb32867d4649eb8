// The landmark network's kinds of layer on one thread, by processor time: the network layers' direct kernels
// against the packed product that they replace (same sums, bit for bit) and, for the depthwise layer, against
// OpenCV's stock layer.

#include "DirectConvolution.h"
#include "rgbd_utils/conv.h"
#include "rgbd_utils/taskmgr.h"

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>
#include <test_support/Random.h>

#include <vector>

namespace {

// One square layer: side is the input's height and width, kernel and stride apply to both
// directions.
struct Shape {
    const char* name;
    uint64_t channels, outputs, side, kernel, stride;
};

// Layers of the 192 x 192 face network that the tracker runs on every frame.
constexpr Shape shapes[] = {
    {"1x1 128-128 at 12x12", 128, 128, 12, 1, 1}, {"1x1 16-16 at 96x96", 16, 16, 96, 1, 1},
    {"1x1 64-64 at 24x24", 64, 64, 24, 1, 1},     {"3x3/2 3-16 at 192x192", 3, 16, 192, 3, 2},
    {"3x3 on 3x3 32-1404", 32, 1404, 3, 3, 3},
};

using test_support::randomValues;

void BM_Layer(benchmark::State& state)
{
    // Direct and packed runs are both held to one thread; the shared setting is restored after the
    // loop.
    const uint64_t saved = NUM_THREADS.load();
    NUM_THREADS = 1;
    const Shape& s = shapes[state.range(0)];
    const bool direct = state.range(1) != 0;
    // The side divided by the stride, rounded up: 192 at stride 2 gives 191 / 2 + 1 = 96, 12 at
    // stride 1 gives 12, and 3 at stride 3 gives a single position.
    const uint64_t out = (s.side - 1) / s.stride + 1;
    const std::vector<float> input = randomValues(s.channels * s.side * s.side, 1);
    const std::vector<float> weights = randomValues(s.outputs * s.channels * s.kernel * s.kernel, 2);
    const std::vector<float> bias = randomValues(s.outputs, 3);
    const std::vector<float> slope(s.outputs, 0.1f);
    std::vector<float> result(s.outputs * out * out);
    vendrill::ConvolutionShape shape;
    shape.inChannels = s.channels;
    shape.inHeight = shape.inWidth = s.side;
    shape.outChannels = s.outputs;
    shape.outHeight = shape.outWidth = out;
    shape.kernelHeight = shape.kernelWidth = s.kernel;
    shape.strideHeight = shape.strideWidth = s.stride;
    // The number of weights per output channel, channels x kernel x kernel: 32 x 9 = 288 for the
    // last shape. The lambda below relies on it to find weight k of output o in the same array
    // that fast_conv reads.
    const size_t K = shape.depth();
    // Built before the loop, so whatever the constructor does with the weights is not part of the
    // measured time.
    const vendrill::DenseConvolution dense(shape, [&](size_t o, size_t k) { return weights[o * K + k]; });
    // Carries the same bias and slopes that the direct kernel gets as separate arguments. Both
    // paths must apply them alike for their results to agree.
    const postprocess_data post{slope.data(), bias.data(), nullptr, CONV_LEAKY_RELU};
    for (auto _ : state) {
        if (direct)
            dense.run(result.data(), input.data(), nullptr, bias.data(), slope.data());
        else
            fast_conv(result.data(), input.data(), weights.data(), s.side, s.side, s.channels, s.outputs, s.kernel,
                      s.kernel, 0, 0, 0, s.stride, s.stride, &post, CONV_WEIGHTS_FLOAT, nullptr, nullptr);
        benchmark::DoNotOptimize(result.data());
    }
    NUM_THREADS = saved;
    state.SetLabel(std::string(s.name) + (direct ? ", direct" : ", packed product"));
    // A multiplication and an addition for each weight at each output position. The first shape
    // comes to 2 x 128 x 128 x 12 x 12, about 4.7 million operations per run.
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * double(s.outputs * K * out * out), benchmark::Counter::kIsIterationInvariantRate,
                           benchmark::Counter::kIs1000);
}

/// 3 x 3 depthwise layers of the face networks, padded to keep their size at stride 1: channels, side, stride.
constexpr int depthwiseShapes[][3] = {{128, 12, 1}, {16, 96, 1}, {32, 48, 2}};

void BM_Depthwise(benchmark::State& state)
{
    const auto [channels, side, stride] = depthwiseShapes[state.range(0)];
    // As above, the side over the stride rounded up. The padding that this needs follows from it:
    // 48 at stride 2 gives 24 outputs, which span 23 x 2 + 3 = 49 inputs, one too many, so 0 goes
    // before and 1 after. At stride 1 the excess is 2, one on each side.
    const int out = (side - 1) / stride + 1;
    const bool direct = state.range(1) != 0;
    const std::vector<float> input = randomValues(channels * side * side, 4);
    const std::vector<float> weights = randomValues(channels * 9, 5);
    const std::vector<float> bias = randomValues(channels, 6);
    std::vector<float> result(size_t(channels * out * out));
    vendrill::ConvolutionShape shape;
    shape.inChannels = shape.outChannels = size_t(channels);
    shape.inHeight = shape.inWidth = size_t(side);
    shape.outHeight = shape.outWidth = size_t(out);
    shape.kernelHeight = shape.kernelWidth = 3;
    shape.strideHeight = shape.strideWidth = size_t(stride);
    // The larger half of an odd padding goes after.
    shape.padTop = shape.padLeft = size_t(((out - 1) * stride + 3 - side) / 2);
    // Limits OpenCV's own pool, which is separate from NUM_THREADS.
    cv::setNumThreads(1);
    cv::dnn::Net net;
    cv::dnn::LayerParams conv;
    conv.set("kernel_size", 3);
    conv.set("stride", stride);
    conv.set("pad_mode", "SAME");
    conv.set("num_output", channels);
    // As many groups as channels makes the layer depthwise: each channel has one 3 x 3 filter of
    // its own, hence the 1 in the weights' second dimension.
    conv.set("group", channels);
    // The Mat constructor takes no const pointer, so the const is cast away; the clone is what the
    // network keeps, and the vectors stay unchanged.
    conv.blobs = {cv::Mat({channels, 1, 3, 3}, CV_32F, const_cast<float*>(weights.data())).clone(),
                  cv::Mat(1, channels, CV_32F, const_cast<float*>(bias.data())).clone()};
    net.addLayerToPrev("depthwise", "Convolution", conv);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    // Wraps the input without copying it, so the vector has to outlive the blob.
    const cv::Mat blob({1, channels, side, side}, CV_32F, const_cast<float*>(input.data()));
    for (auto _ : state) {
        if (direct) {
            vendrill::depthwiseConvolution(shape, result.data(), input.data(), weights.data(), bias.data());
        } else {
            net.setInput(blob);
            benchmark::DoNotOptimize(net.forward().data);
        }
        benchmark::DoNotOptimize(result.data());
    }
    state.SetLabel(std::to_string(channels) + " channels at " + std::to_string(side) + "², stride " +
                   std::to_string(stride) + (direct ? ", direct" : ", OpenCV's layer"));
}

/// A 3 x 3 depthwise layer at stride 1 and the 1 x 1 layer after it, which adds the depthwise layer's input and
/// rectifies, as in each block of the face network that keeps its size: channels and side.
constexpr int blockShapes[][2] = {{16, 96}, {32, 48}, {64, 24}};

// Computes the same block in two ways: tile by tile, with the point layer following the depthwise
// one closely, or one whole layer after the other through a full-size buffer in between.
void BM_DepthwiseThenPoint(benchmark::State& state)
{
    const auto [channels, side] = blockShapes[state.range(0)];
    const bool tiled = state.range(1) != 0;
    const auto c = size_t(channels), plane = size_t(side * side);
    const std::vector<float> input = randomValues(c * plane, 7);
    const std::vector<float> depthwiseWeights = randomValues(c * 9, 8);
    const std::vector<float> depthwiseBias = randomValues(c, 9);
    const std::vector<float> weights = randomValues(c * c, 10);
    const std::vector<float> bias = randomValues(c, 11);
    const std::vector<float> slope(c, 0.1f);
    // The first buffer is used by the layer-by-layer path alone, and holds the complete depthwise
    // result: 16 x 96 x 96 = 147,456 floats for the first shape.
    std::vector<float> between(c * plane), result(c * plane);
    vendrill::ConvolutionShape depthwise;
    depthwise.inChannels = depthwise.outChannels = c;
    depthwise.inHeight = depthwise.inWidth = depthwise.outHeight = depthwise.outWidth = size_t(side);
    depthwise.kernelHeight = depthwise.kernelWidth = 3;
    // One row and column of padding lets a 3 x 3 kernel keep the size at stride 1. That equality
    // is required here, because the input is added to the output element by element.
    depthwise.padTop = depthwise.padLeft = 1;
    // Starts from the depthwise shape to inherit the equal sizes and channels. A 1 x 1 kernel
    // needs no padding, so the copied value must be cleared.
    vendrill::ConvolutionShape point = depthwise;
    point.kernelHeight = point.kernelWidth = 1;
    point.padTop = point.padLeft = 0;
    // With a 1 x 1 kernel there is one weight per input channel, so each output's weights take c
    // places.
    const vendrill::DenseConvolution dense(point, [&](size_t o, size_t k) { return weights[o * c + k]; });
    const uint64_t saved = NUM_THREADS.load();
    NUM_THREADS = 1;
    for (auto _ : state) {
        if (tiled) {
            // The input is passed twice: first as what the depthwise layer reads, last as the term
            // added to the point layer's sum before rectifying. The other path does the same in
            // its second call.
            dense.runAfterDepthwise(result.data(), input.data(), depthwise, depthwiseWeights.data(),
                                    depthwiseBias.data(), nullptr, bias.data(), slope.data(), input.data());
        } else {
            vendrill::depthwiseConvolution(depthwise, between.data(), input.data(), depthwiseWeights.data(),
                                           depthwiseBias.data());
            dense.run(result.data(), between.data(), nullptr, bias.data(), slope.data(), input.data());
        }
        benchmark::DoNotOptimize(result.data());
    }
    NUM_THREADS = saved;
    state.SetLabel(std::to_string(channels) + " channels at " + std::to_string(side) + "²" +
                   (tiled ? ", tile by tile" : ", one layer after the other"));
}

// Each product runs every shape in both variants, here 5 x 2 = 10 cases. The first list holds
// indices into the shape table, so a new shape is measured only once its index is added.
BENCHMARK(BM_Layer)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DepthwiseThenPoint)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Depthwise)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

} // namespace
