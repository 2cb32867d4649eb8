// One virtual-camera frame of an avatar generated from a portrait: the kit makes the avatar through the core
// library, the loader builds its node, the interactive viewer frames and lights it on a background, and each frame
// sets 20 of its 51 face weights anew, renders off screen at 720 x 480 and reads the pixels back.

#include "viewer/SceneViewer.h"

#include "defaults/UserDefaults.h"
#include "kit/Kit.h"
#include "kit/Queues.h"
#include "kit/Storage.h"
#include "kit/TarnwickWrapper.h"
#include "scene/Deformers.h"
#include "scene/Geometry.h"

#include <test_support/Files.h>

#include <opencv2/imgcodecs.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

using namespace plumora;

namespace {

constexpr int activeWeights = 20;

class DroppingSink : public FrameSink, public AvatarRendererDelegate {
public:
    void appendVideoSampleBuffer(std::shared_ptr<PixelBuffer> buffer, double) override
    {
        benchmark::DoNotOptimize(buffer->bytes[0]);
    }
    FrameSink* assetGenerator() override { return this; }
};

std::shared_ptr<kit::AvatarModel> generate(const test_support::TemporaryDirectory& root)
{
    setenv("XDG_DOCUMENTS_DIR", (root / "Documents").c_str(), 1);
    kit::Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", root / "settings"));
    kit::setBundleResourcesFolder(test_support::buildPath("share/plumora"));
    const auto wait = [](const std::shared_ptr<kit::AvatarTask>& task) {
        std::optional<kit::Result<std::shared_ptr<kit::AvatarModel>>> result;
        task->completion([&result](const auto& done) { result = done; });
        kit::MainQueue::runUntil([&result] { return result.has_value(); }, 600);
        if (!result || !result->isSuccess())
            throw std::runtime_error("The avatar could not be generated");
        return result->value();
    };
    const auto frame = std::make_shared<kit::ImageFrame>(cv::imread(test_support::astronautPortrait));
    const auto created =
        wait(kit::AvatarManager::createAvatar(frame, "Default", "{}", {{"head_1.2", "base/mobile"}, nullptr}));
    return wait(kit::AvatarManager::downloadAvatar(created));
}

void generatedAvatarFrame(benchmark::State& state)
{
    test_support::TemporaryDirectory root;
    const std::shared_ptr<AvatarNode> avatar = AvatarModelLoader::avatarNode(generate(root));
    const auto viewer = SCN3DAvatarViewer::make({0, 0, 720, 480});
    viewer->setAvatarNode(avatar);
    viewer->setContentAreaField({0, 0, 720, 480});
    viewer->setAvatarBackgroundId("bg5");
    kit::MainQueue::runUntil([&viewer] { return viewer->sceneView.scene->lightingEnvironment.image != nullptr; }, 10);
    auto renderer = std::make_shared<SCNAvatarRenderer>();
    auto sink = std::make_shared<DroppingSink>();
    renderer->setRendererDelegate(sink);
    state.counters["triangles"] = 0;
    if (avatar->morpherNode->geometry)
        for (const auto& element : avatar->morpherNode->geometry->elements)
            state.counters["triangles"] += static_cast<double>(element.indices.size() / 3);
    int frame = 0;
    std::vector<double> weights(51, 0);
    for (auto _ : state) {
        for (int w = 0; w < activeWeights; ++w)
            weights[static_cast<size_t>(w * 2)] = 0.5 + 0.4 * std::sin(0.1 * (frame + w));
        avatar->setBlendshapes(AvatarBlendshapes::initWithAppleBlendshapes(weights), std::vector<scene::Mat4>(5));
        renderer->renderFrame(&viewer->sceneView, 0, false, frame++);
    }
}
BENCHMARK(generatedAvatarFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

} // namespace
