// One avatar from one photo through the whole head pipeline, with the time of each group of stages and the peak
// memory of the process. Run with 8 threads: `taskset -c 0-7 build/benchmarks/head_pipeline_benchmark`.

#include "LibraryStart.h"
#include "base/Check.h"
#include "config/HeadPipelineParameters.h"
#include "core/Mesh.h"
#include "engine/DnnManager.h"
#include "head_pipeline/HeadPipeline.h"

#include <benchmark/benchmark.h>
#include <test_support/Files.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include <map>
#include <mutex>
#include <string>

namespace {

class NoManager : public vendrill::DnnManager {
public:
    void dnnPredict(const std::vector<cv::Mat>&, const vendrill::DnnConfig&, std::map<std::string, cv::Mat>&) override
    {}
};

/// Gathers the run's "stage time <group>: <seconds>" lines.
class StageTimes : public google::LogSink {
public:
    void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t length) override
    {
        const std::string line(message, length);
        const std::string prefix = "stage time ";
        const size_t colon = line.rfind(": ");
        if (line.rfind(prefix, 0) != 0 || colon == std::string::npos)
            return;
        std::lock_guard lock(mutex);
        seconds[line.substr(prefix.size(), colon - prefix.size())] += std::stod(line.substr(colon + 2));
    }
    std::mutex mutex;
    std::map<std::string, double> seconds;
};

struct Setup {
    LibraryStart start;
    NoManager dnn;
};

enum class Outputs { plain, lips, every };

/// With `lips`, the lips are also measured, painted, saved as a mask and reported; with `every`, also the face's
/// colours and landmarks: all that the library's generation can ask for (it never asks for the face's classes, and
/// the shipped resources hold no level-of-detail templates).
void avatar(benchmark::State& state, const char* portrait, Outputs outputs)
{
    static Setup setup;
    StageTimes times;
    google::AddLogSink(&times);
    HeadPipelineParameters parameters;
    if (outputs != Outputs::plain) {
        parameters.withLipsMask = true;
        parameters.saveLipsColor = true;
        parameters.lipsColor = cv::Scalar(60, 40, 200, 255);
    }
    if (outputs == Outputs::every) {
        parameters.saveSkinColor = parameters.saveLandmarks = true;
        parameters.saveScleraColor = parameters.saveIrisColor = true;
    }
    test_support::TemporaryDirectory folder;
    for (auto _ : state)
        if (vendrill::runHeadPipelineApp(setup.dnn, portrait, parameters, folder.path(), "", nullptr,
                                         [](vendrill::Mesh&) {}) != 0)
            state.SkipWithError("the head pipeline failed");
    google::RemoveLogSink(&times);
    for (const auto& [group, seconds] : times.seconds)
        state.counters[group + " (s)"] = seconds / static_cast<double>(state.iterations());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak memory (MB)"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
/// The resident memory now, in megabytes.
double residentMegabytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

/// Twenty runs in one process: the resident memory after the second and after the last must match.
void twentyAvatars(benchmark::State& state)
{
    static Setup setup;
    const HeadPipelineParameters parameters;
    for (auto _ : state) {
        double afterSecond = 0;
        for (int run = 0; run < 20; ++run) {
            test_support::TemporaryDirectory folder;
            if (vendrill::runHeadPipelineApp(setup.dnn, test_support::hopperPortrait, parameters, folder.path(), "",
                                             nullptr, [](vendrill::Mesh&) {}) != 0)
                state.SkipWithError("the head pipeline failed");
            if (run == 1)
                afterSecond = residentMegabytes();
        }
        state.counters["resident after run 2 (MB)"] = afterSecond;
        state.counters["resident after run 20 (MB)"] = residentMegabytes();
    }
}
BENCHMARK(twentyAvatars)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_CAPTURE(avatar, astronaut, test_support::astronautPortrait, Outputs::plain)
    ->Unit(benchmark::kSecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(avatar, hopper, test_support::hopperPortrait, Outputs::plain)
    ->Unit(benchmark::kSecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(avatar, hopper_with_lips, test_support::hopperPortrait, Outputs::lips)
    ->Unit(benchmark::kSecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(avatar, hopper_every_output, test_support::hopperPortrait, Outputs::every)
    ->Unit(benchmark::kSecond)
    ->Iterations(3);

} // namespace
