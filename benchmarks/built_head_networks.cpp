// The head networks as the resource builder makes them (full and reduced), on one 512 x 512 picture, on 1 and 8
// threads. Needs the built resources.

#include "engine/HeadNetworks.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "rgbd_utils/taskmgr.h"

#include <benchmark/benchmark.h>

#include <sstream>

using namespace vendrill;

namespace {

// Reads a network through the encrypted resource policy and parses it from memory. The returned
// layers do not depend on the resource manager's lifetime, as both it and the stream end with this
// function.
fvec<net_layer> builtNetwork(const std::string& name)
{
    ResourceManagerFilesystem stored(
        BUILT_RESOURCES, std::make_unique<ResourcePolicyEncrypted>(true, std::make_unique<ResourceEncryptor>()));
    std::istringstream in(stored.getResource(name)->extractData());
    fvec<net_layer> layers;
    read_net(in, layers, nullptr, 1);
    return layers;
}

// The flag chooses the predict function and must agree with the layers passed: the reduced network
// goes with true, the full one with false.
void run(benchmark::State& state, const fvec<net_layer>& layers, bool fast)
{
    // NUM_THREADS is shared by the whole process, so the value found here is put back after the
    // loop for the benchmarks that follow.
    const uint64_t saved = NUM_THREADS.load();
    NUM_THREADS = static_cast<uint64_t>(state.range(0));
    cv::Mat image(512, 512, CV_8UC3);
    cv::randu(image, 0, 256);
    cv::Mat colour, map;
    for (auto _ : state) {
        if ((fast ? mxnet_predict_head_fast : mxnet_predict_head)(layers, image, colour, map, nullptr) != 0)
            state.SkipWithError("no memory for the work tensors");
        benchmark::DoNotOptimize(map.data);
    }
    NUM_THREADS = saved;
}

void BM_BuiltHeadNetwork(benchmark::State& state)
{
    // The library calls this function several times, for both thread counts and while it settles
    // the iterations. Being static, the network is loaded just once, and outside the timed loop.
    static const fvec<net_layer> layers = builtNetwork("deep_learning/net.bin");
    run(state, layers, false);
}

void BM_BuiltFastHeadNetwork(benchmark::State& state)
{
    static const fvec<net_layer> layers = builtNetwork("deep_learning/net_fast.bin");
    run(state, layers, true);
}

} // namespace

BENCHMARK(BM_BuiltHeadNetwork)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuiltFastHeadNetwork)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
