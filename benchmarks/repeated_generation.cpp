// Twenty head avatars of one portrait in one process, through the public interface: the time of each and the
// resident memory after runs 1, 2, 5, 10 and 20, which must not grow from run to run: as the process holds it
// ("rss"), and after giving freed heap back to the system ("trimmed"), so that what the allocator keeps for later
// does not count.

#include "tarnwick/tarnwick.h"

#include "test_support/Files.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <map>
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
    std::map<int, double> resident, trimmed;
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
        if (++run == 1 || run == 2 || run == 5 || run == 10 || run == runs) {
            resident[run] = residentMegabytes();
            malloc_trim(0);
            trimmed[run] = residentMegabytes();
        }
    }
    for (const auto& [after, megabytes] : resident)
        state.counters["rss_MB_after_" + std::to_string(after)] = megabytes;
    for (const auto& [after, megabytes] : trimmed)
        state.counters["trimmed_MB_after_" + std::to_string(after)] = megabytes;
    releaseTarnwick();
}
BENCHMARK(BM_RepeatedHeadAvatars)->Iterations(runs)->Unit(benchmark::kSecond);

} // namespace
