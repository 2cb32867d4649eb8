// A 3 x 3 convolution, 64 to 64 channels at 112 x 112 with bias and rectifier, against OpenCV's stock layer. One
// thread is timed by its processor time, eight threads by the wall clock.

#include "rgbd_utils/conv.h"
#include "rgbd_utils/taskmgr.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <random>
#include <vector>

namespace {

constexpr int side = 112, channels = 64, kernel = 3;

// The same inputs for each benchmark in turn: the seed is fixed, so all of them compute on
// identical numbers. The zero vector serves as the slope of the leaky rectifier for negative
// values, which turns it into the plain rectifier that the OpenCV network uses.
struct Layer {
    Layer() : input(size_t(channels) * side * side), weights(size_t(channels) * channels * kernel * kernel)
    {
        std::mt19937 random(1);
        std::uniform_real_distribution<float> value(-1, 1);
        for (float& v : input)
            v = value(random);
        for (float& v : weights)
            v = 0.1f * value(random);
        bias.resize(channels);
        for (float& v : bias)
            v = value(random);
        zero.assign(channels, 0.0f);
    }
    std::vector<float> input, weights, bias, zero;
};

void reportRate(benchmark::State& state)
{
    // Counts a multiplication and an addition per weight and output position: 2 x 64 x 64 x 9 x
    // 112 x 112 is about 0.925 billion operations per run, so a run of 10 ms shows as some 92
    // GFLOP/s. The counter flag multiplies by the iterations and divides by the time.
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * channels * channels * kernel * kernel * side * side,
                           benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

void BM_Conv(benchmark::State& state)
{
    // The thread count is process-wide and is restored after the loop.
    const uint64_t saved = NUM_THREADS.load();
    NUM_THREADS = uint64_t(state.range(0));
    Layer layer;
    std::vector<float> out(size_t(channels) * side * side);
    postprocess_data post{layer.zero.data(), layer.bias.data(), nullptr, CONV_LEAKY_RELU};
    auto run = [&] {
        fast_conv(out.data(), layer.input.data(), layer.weights.data(), side, side, channels, channels, kernel, kernel,
                  1, 1, 0, 1, 1, &post, CONV_WEIGHTS_FLOAT, nullptr, nullptr);
    };
    // The heap that the very first run takes (its scratch stays for later runs), against the 28.9 MB of a whole
    // column matrix.
    static const double scratch = [&] {
        // Adds the bytes in use within malloc's arenas to those in blocks that were mapped
        // directly; large buffers are often mapped, and the first figure alone would miss them.
        auto heap = [] { return double(mallinfo2().uordblks + mallinfo2().hblkhd); };
        double before = heap();
        run();
        return (heap() - before) / 1e6;
    }();
    state.counters["first run heap MB"] = scratch;
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(out.data());
    }
    NUM_THREADS = saved;
    reportRate(state);
}

/// The same layer with every tap displaced by a small offset and sampled bilinearly.
void BM_DeformableConv(benchmark::State& state)
{
    const uint64_t saved = NUM_THREADS.load();
    NUM_THREADS = uint64_t(state.range(0));
    Layer layer;
    // Two offsets for each of the 9 taps at each output position, 18 x 112 x 112 values. Padding 1
    // at stride 1 keeps the output as large as the input, so the input's side serves for both.
    std::vector<float> offsets(size_t(2) * kernel * kernel * side * side), out(size_t(channels) * side * side);
    std::mt19937 random(2);
    std::uniform_real_distribution<float> offset(-1.5f, 1.5f);
    for (float& v : offsets)
        v = offset(random);
    postprocess_data post{layer.zero.data(), layer.bias.data(), nullptr, CONV_LEAKY_RELU};
    for (auto _ : state) {
        fast_dconv(out.data(), layer.input.data(), offsets.data(), layer.weights.data(), side, side, channels, channels,
                   kernel, kernel, 1, 1, 0, 1, 1, 1, &post, CONV_WEIGHTS_FLOAT, nullptr, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    NUM_THREADS = saved;
    reportRate(state);
}

void BM_OpenCvLayer(benchmark::State& state)
{
    cv::setNumThreads(int(state.range(0)));
    Layer layer;
    cv::dnn::LayerParams conv;
    conv.type = "Convolution";
    conv.name = "conv";
    conv.set("kernel_size", kernel);
    conv.set("pad", 1);
    conv.set("stride", 1);
    conv.set("num_output", channels);
    conv.set("bias_term", true);
    int weightShape[] = {channels, channels, kernel, kernel};
    // The Mat merely wraps the layer's array; clone gives the network a copy of its own.
    conv.blobs.push_back(cv::Mat(4, weightShape, CV_32F, layer.weights.data()).clone());
    conv.blobs.push_back(cv::Mat(1, channels, CV_32F, layer.bias.data()).clone());
    cv::dnn::LayerParams relu;
    relu.type = "ReLU";
    relu.name = "relu";
    cv::dnn::Net net;
    int id = net.addLayerToPrev(conv.name, conv.type, conv);
    net.addLayer(relu.name, relu.type, relu);
    net.connect(id, 0, net.getLayerId("relu"), 0);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    int inputShape[] = {1, channels, side, side};
    net.setInput(cv::Mat(4, inputShape, CV_32F, layer.input.data()));
    // A first pass before the loop, so that the network's set-up and allocations are not timed.
    cv::Mat out = net.forward();
    for (auto _ : state) {
        // Handing over the input is part of each round and counts towards the time.
        net.setInput(cv::Mat(4, inputShape, CV_32F, layer.input.data()));
        out = net.forward();
        benchmark::DoNotOptimize(out.data);
    }
    reportRate(state);
}

// By default the library takes the processor time of the calling thread only. That is right for
// one thread, but with eight it would leave out the workers, hence the wall clock there.
BENCHMARK(BM_Conv)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeformableConv)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeformableConv)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCvLayer)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvLayer)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
