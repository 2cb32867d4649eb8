// The full and the reduced head network on one 512 x 512 picture with the layer sizes of the constructed head
// network (a linear decoder of 64 shape modes into 6 x 65,536 values, sampled by the last deformable layers), on 1
// and 8 threads.

#include "engine/HeadNetworks.h"
#include "rgbd_utils/taskmgr.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <random>
#include <sstream>
#include <vector>

using namespace vendrill;

namespace {

constexpr int side = 512;
constexpr int modes = 64;

class Writer {
public:
    void conv(int c, int h, int w, int out, int kernel, int stride, int pad, int groups = 0, int type = weight_uint8)
    {
        layer_header header = conv_header(c, h, w, out, kernel, stride, pad, groups);
        write(header, type, groups == 0 && out == 2 * kernel * kernel ? 0.01f : 0.3f);
    }
    /// Offsets, deformable convolution (out1) and a convolution (out2, kernel k2) on c x h x w.
    void block(int c, int h, int w, int out1, int out2, int kernel, int stride, int pad, int k2 = 1, int s2 = 1,
               int p2 = 0)
    {
        conv(c, h, w, 2 * kernel * kernel, kernel, stride, pad);
        const layer_header d = conv_header(c, h, w, out1, kernel, stride, pad, 1);
        write(d, weight_uint8, 0.3f);
        conv(out1, d.out_h, d.out_w, out2, k2, s2, p2);
    }
    /// The same with the third layer reading its input flat as c3 x 1 x 1.
    void flatBlock(int c, int h, int w, int out1, int c3, int out2, int type = weight_uint8)
    {
        conv(c, h, w, 2, 1, 1, 0);
        write(conv_header(c, h, w, out1, 1, 1, 0, 1), weight_uint8, 0.3f);
        conv(c3, 1, 1, out2, 1, 1, 0, 0, type);
    }
    std::string bytes() const { return out_.str(); }

private:
    void write(layer_header header, int type, float spread)
    {
        header.weight_type = type;
        const size_t n = weight_count(header);
        std::vector<float> weights(n);
        std::uniform_real_distribution<float> value(-spread, spread);
        for (float& v : weights)
            v = value(random_) / std::sqrt(static_cast<float>(n / static_cast<size_t>(header.out_c)));
        std::vector<float> bias(static_cast<size_t>(header.out_c), 0.01f);
        if (type == weight_float32) {
            write_layer(out_, header, weights.data(), bias.data());
            return;
        }
        std::vector<uint16_t> codes(n);
        quantize_weights(weights.data(), n, type == weight_uint8 ? 8 : 16, codes.data(), header.scale);
        write_layer(out_, header, codes.data(), bias.data());
    }
    std::ostringstream out_;
    std::mt19937 random_{5};
};

/// Layers 0 to 51, shared by both networks.
void encoderDecoder(Writer& w)
{
    w.block(3, side, side, 45, 12, 1, 1, 0);       // 0-2: colour hinges at full size
    w.block(12, side, side, 4, 4, 1, 64, 0);       // 3-5
    w.block(4, 8, 8, 1, 1, 1, 1, 0);               // 6-8
    w.block(3, 256, 256, 8, 16, 3, 2, 1, 5, 4, 2); // 9-11: the regressor on the half-size picture
    w.block(16, 32, 32, 32, 32, 3, 2, 1, 3, 2, 1); // 12-14
    w.conv(33, 8, 8, 32, 1, 1, 0);                 // 15
    w.block(32, 8, 8, 64, 64, 3, 2, 1, 3, 2, 1);   // 16-18
    w.flatBlock(64, 2, 2, 64, 256, 128);           // 19-21
    w.flatBlock(32, 2, 2, 32, 128, 128);           // 22-24
    w.flatBlock(32, 2, 2, 32, 128, 128);           // 25-27
    w.flatBlock(32, 2, 2, 32, 128, modes);         // 28-30
    w.block(modes, 3, 3, modes, modes, 1, 3, 0);   // 31-33
    for (const int skip : {32, 32, 32, 64, 512, 4096}) {
        const int c = modes + skip;
        w.conv(c, 4, 4, 2, 1, 4, 0);
        w.conv(c, 4, 4, modes, 1, 4, 0, 1);
        if (skip == 4096)
            w.conv(modes, 1, 1, 6 * 65536, 1, 1, 0, 0, weight_uint16); // 51: the linear decoder
        else
            w.conv(modes, 1, 1, modes, 1, 1, 0);
    }
}

/// The full network's heads: the half-resolution prediction, doubled beside the colour planes, then resampled.
std::string headNetwork()
{
    Writer w;
    encoderDecoder(w);
    w.conv(6, 256, 256, 2, 1, 1, 0); // 52, 53: the half-resolution head
    w.conv(6, 256, 256, 6, 1, 1, 0, 1);
    w.block(18, side + 2, side + 2, 8, 8, 3, 1, 1);               // 54-56
    w.conv(8, side + 2, side + 2, 18, 3, 1, 0);                   // 57
    w.conv(8, side + 2, side + 2, 6, 3, 1, 0, 1, weight_float32); // 58
    return w.bytes();
}

/// One head of the reduced network from the decoded 6 x 256 x 256 values: three planes at half size, written beside
/// them, a second convolution, then the doubled planes beside the colour planes.
void fastHead(Writer& w)
{
    w.conv(6, 256, 256, 3, 1, 1, 0);
    w.conv(9, 256, 256, 6, 1, 1, 0);
    w.block(18, side + 2, side + 2, 8, 8, 3, 1, 1);
    w.conv(8, side + 2, side + 2, 18, 3, 1, 0);
    w.conv(8, side + 2, side + 2, 3, 3, 1, 0, 1, weight_float32);
}

std::string fastHeadNetwork()
{
    Writer w;
    encoderDecoder(w);
    fastHead(w); // 52-58: colour
    // 59-61: the map's decoder starts again from the merged tensor that entered layer 49.
    w.conv(modes + 4096, 4, 4, 2, 1, 4, 0);
    w.conv(modes + 4096, 4, 4, modes, 1, 4, 0, 1);
    w.conv(modes, 1, 1, 6 * 65536, 1, 1, 0, 0, weight_uint16);
    fastHead(w); // 62-68: map
    return w.bytes();
}

fvec<net_layer> readNetwork(const std::string& bytes)
{
    std::istringstream in(bytes);
    fvec<net_layer> read;
    read_net(in, read, nullptr, 1);
    return read;
}

template <typename Run>
void runHead(benchmark::State& state, const fvec<net_layer>& layers, Run run)
{
    const uint64_t saved = NUM_THREADS.load();
    NUM_THREADS = static_cast<uint64_t>(state.range(0));
    cv::Mat image(side, side, CV_8UC3);
    cv::randu(image, 0, 256);
    cv::Mat colour, map;
    for (auto _ : state) {
        if (run(layers, image, colour, map, nullptr) != 0)
            state.SkipWithError("no memory for the work tensors");
        benchmark::DoNotOptimize(map.data);
    }
    NUM_THREADS = saved;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak resident MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

void BM_HeadNetwork(benchmark::State& state)
{
    static const fvec<net_layer> layers = readNetwork(headNetwork());
    runHead(state, layers, mxnet_predict_head);
}

void BM_FastHeadNetwork(benchmark::State& state)
{
    static const fvec<net_layer> layers = readNetwork(fastHeadNetwork());
    runHead(state, layers, mxnet_predict_head_fast);
}

void BM_ReadHeadNetwork(benchmark::State& state)
{
    static const std::string bytes = headNetwork();
    for (auto _ : state) {
        const fvec<net_layer> layers = readNetwork(bytes);
        benchmark::DoNotOptimize(layers.data);
    }
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}

} // namespace

BENCHMARK(BM_ReadHeadNetwork)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeadNetwork)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FastHeadNetwork)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
