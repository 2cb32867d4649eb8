// Animated-face avatars of both portraits through the public interface, with all seven haircuts and both expression
// sets, and (second argument 1) the haircut and the hair colour asked for, which run the hair segmentation: the time
// of each, and the process's peak resident memory (its high-water mark, all that a generation needs at once). The
// budget is 8 s and 1.2 GB an avatar.

#include "tarnwick/tarnwick.h"

#include "test_support/Files.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

double peakResidentMegabytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void BM_FaceAvatar(benchmark::State& state)
{
    const std::string head = test_support::buildPath("share/plumora/tarnwick_resources");
    const std::string face = test_support::buildPath("share/plumora/animated_face_resources");
    if (initTarnwick("face_pipeline", head.c_str()) != 0) {
        state.SkipWithError("the library does not start over the built resources");
        return;
    }
    setResourcesPath(ANIMATED_FACE_PIPELINE, face.c_str());
    test_support::TemporaryDirectory folder;
    const char* haircuts[] = {"base/buzz", "base/short", "base/side_part", "base/quiff",
                              "base/long", "base/afro",  "base/ponytail"};
    const char* sets[] = {"base/mobile_51", "base/legacy_45"};
    const char* photo = state.range(0) == 0 ? test_support::astronautPortrait : test_support::hopperPortrait;
    int run = 0;
    for (auto _ : state) {
        TarnwickParams params;
        params.type = ANIMATED_FACE_PIPELINE;
        params.photoPath = photo;
        params.parametersJson = state.range(1) == 0 ? R"({"pipeline_subtype": "vendrill/legacy_styled"})"
                                                    : R"({"pipeline_subtype": "vendrill/legacy_styled",)"
                                                      R"( "model_info": ["predict_haircut", "hair_color"]})";
        params.addHaircuts(haircuts, static_cast<int>(std::size(haircuts)));
        params.addBlendshapes(sets, 2);
        const std::string output = folder / std::to_string(run++);
        params.outputDir = output.c_str();
        if (generateAvatar(&params, nullptr) != 0) {
            state.SkipWithError("a generation failed");
            break;
        }
    }
    state.counters["peak_rss_MB"] = peakResidentMegabytes();
    releaseTarnwick();
}
BENCHMARK(BM_FaceAvatar)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"portrait", "hair"})
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
