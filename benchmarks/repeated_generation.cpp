// Twenty head avatars of one portrait in one process, through the public interface: the time of each and the
// resident memory after the first and after the last, which must not grow from run to run.

#include "tarnwick/tarnwick.h"

#include "test_support/Files.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

constexpr int runs = 20;

double residentMegabytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void BM_RepeatedHeadAvatars(benchmark::State& state)
{
    const std::string resources = test_support::buildPath("share/plumora/tarnwick_resources");
    if (initTarnwick("repeated_generation", resources.c_str()) != 0) {
        state.SkipWithError("the library does not start over the built resources");
        return;
    }
    test_support::TemporaryDirectory folder;
    double afterFirst = 0;
    int run = 0;
    for (auto _ : state) {
        TarnwickParams params;
        params.type = HEAD_PIPELINE;
        params.photoPath = test_support::hopperPortrait;
        const std::string output = folder / std::to_string(run % 2);
        params.outputDir = output.c_str();
        if (generateAvatar(&params, nullptr) != 0) {
            state.SkipWithError("a generation failed");
            break;
        }
        if (++run == 1)
            afterFirst = residentMegabytes();
    }
    state.counters["rss_after_first_MB"] = afterFirst;
    state.counters["rss_after_last_MB"] = residentMegabytes();
    releaseTarnwick();
}
BENCHMARK(BM_RepeatedHeadAvatars)->Iterations(runs)->Unit(benchmark::kSecond);

} // namespace
