/*
 * Runs the avatar pipeline from a portrait picture to rendered frames and measures where the head
 * lands. Two kit tasks run one after the other, creation and then download, and the second takes
 * the value of the first. Their callbacks arrive while the test pumps the main queue, so the test
 * thread has to keep running it until a result is there. The finished model becomes a node in the
 * viewer, and for each background a frame with the avatar is compared with one without it.
 */
#include "viewer/SceneViewer.h"

#include "defaults/UserDefaults.h"
#include "kit/Kit.h"
#include "kit/Queues.h"
#include "kit/Storage.h"
#include "kit/TarnwickWrapper.h"
#include "scene/Renderer.h"
#include "scene/Scene.h"

#include <test_support/Files.h>

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace plumora;

// The whole road: a portrait becomes a stored avatar through the kit and the core library, the loader makes its
// node, and the viewer shows it on three backgrounds.
TEST(GeneratedAvatar, PortraitBecomesAFramedLitAvatarOnThreeBackgrounds)
{
    test_support::TemporaryDirectory root;
    // Documents and settings are both pointed into the temporary folder before the kit is used, so
    // the run works on its own storage.
    setenv("XDG_DOCUMENTS_DIR", (root / "Documents").c_str(), 1);
    kit::setModelFolderName("models");
    kit::Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", root / "settings"));
    kit::setBundleResourcesFolder(test_support::buildPath("share/plumora"));
    kit::OfflineTarnwickWrapper::sharedTarnwickWrapper().setCoreLibrary(kit::CoreLibrary::standard());

    const auto mainThread = std::this_thread::get_id();
    // Attaches both callbacks, then pumps the queue until completion has filled the result. A
    // failed wait gives back an empty optional, which callers test before they read it. EXPECT is
    // used here because ASSERT can't return from a lambda that yields a value.
    const auto run = [&](const std::shared_ptr<kit::AvatarTask>& task, std::vector<std::int64_t>& percents) {
        std::optional<kit::Result<std::shared_ptr<kit::AvatarModel>>> result;
        task->progress([&](const kit::AvatarTask::TaskProgress& progress) {
                EXPECT_EQ(std::this_thread::get_id(), mainThread);
                percents.push_back(progress.percent);
            })
            ->completion([&](const auto& done) { result = done; });
        EXPECT_TRUE(kit::MainQueue::runUntil([&] { return result.has_value(); }, 300));
        return result;
    };
    // Shared by both tasks, so the later checks cover the joined sequence: the download must not
    // report less than creation reached, and must end at 100.
    std::vector<std::int64_t> percents;
    const auto frame = std::make_shared<kit::ImageFrame>(cv::imread(test_support::astronautPortrait));
    const auto created =
        run(kit::AvatarManager::createAvatar(frame, "Default", "{}", {{"head_1.2", "base/mobile"}, nullptr}), percents);
    ASSERT_TRUE(created && created->isSuccess());
    const auto generated = run(kit::AvatarManager::downloadAvatar(created->value()), percents);
    ASSERT_TRUE(generated);
    ASSERT_TRUE(generated->isSuccess()) << generated->error()->what();
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    const std::shared_ptr<kit::AvatarModel> model = generated->value();
    ASSERT_TRUE(model->isDownloaded());

    const std::shared_ptr<AvatarNode> avatar = AvatarModelLoader::avatarNode(model);
    ASSERT_EQ(avatar->modelType, AvatarNodeType::final);
    const auto viewer = SCN3DAvatarViewer::make({0, 0, 720, 480});
    viewer->setAvatarNode(avatar);
    viewer->setContentAreaField({0, 0, 720, 480});
    scene::Renderer renderer(4);
    for (const char* id : {"bg1", "bg5", "bg9"}) {
        // The background arrives through the main queue, so the old image is kept to notice when a
        // different one has replaced it.
        const auto before = viewer->sceneView.scene->lightingEnvironment.image;
        viewer->setAvatarBackgroundId(id);
        ASSERT_TRUE(
            kit::MainQueue::runUntil([&] { return viewer->sceneView.scene->lightingEnvironment.image != before; }, 10));
        const scene::Image withAvatar = renderer.render(*viewer->sceneView.scene, viewer->cameraNode.get(), 720, 480);
        scene::savePng(withAvatar, test_support::keptFramePath(std::string("kit-generated-") + id + ".png"));
        // Hiding only the avatar leaves background and camera as they were, so pixels that differ
        // belong to the avatar or its effect on the scene.
        avatar->node()->hidden = true;
        const scene::Image empty = renderer.render(*viewer->sceneView.scene, viewer->cameraNode.get(), 720, 480);
        avatar->node()->hidden = false;
        // The head covers the middle of the frame and leaves margins at the sides.
        int left = 720, right = -1, top = 480, bottom = -1;
        // The bounds start inside out, so the first differing pixel sets all four. If none
        // differs, right stays -1 and the check after the loop stops the test.
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 720; ++x) {
                const size_t at = static_cast<size_t>((y * 720 + x) * 4);
                int difference = 0;
                for (size_t c = 0; c < 3; ++c)
                    difference += std::abs(withAvatar.rgba[at + c] - empty.rgba[at + c]);
                // Sums red, green and blue and leaves out alpha. A change of 10 in each channel
                // gives 30 and still doesn't count.
                if (difference > 30)
                    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y),
                    bottom = std::max(bottom, y);
            }
        ASSERT_GE(right, 0) << id;
        // The middle of the bounds may lie between columns 300 and 420.
        EXPECT_NEAR((left + right) / 2.0, 360, 60) << id;
        EXPECT_GT(bottom - top, 480 / 2) << id;
        EXPECT_GT(left, 20) << id;
        EXPECT_GT(top, 10) << id; // the whole head, with a margin
        EXPECT_LT(bottom, 470) << id;
        EXPECT_LT(right, 700) << id;
    }
    // The wrapper is shared by the whole process, so the library is taken out again for whatever
    // runs next.
    kit::OfflineTarnwickWrapper::sharedTarnwickWrapper().setCoreLibrary(nullptr);
}
