// Clips chosen for an avatar play on the application's own viewer: the frames that the virtual camera receives show
// them, and the avatar comes back to rest when a clip ends.

#include "MadeAvatar.h"
#include "animation/AnimationManager.h"
#include "defaults/UserDefaults.h"
#include "kit/Storage.h"
#include "kit/TarnwickWrapper.h"
#include "scene/Deformers.h"
#include "test_support/Files.h"
#include "viewer/AvatarNode.h"
#include "viewer/SceneViewer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <opencv2/core.hpp>

#include <filesystem>

namespace plumora::animation {
namespace {

using test_support::TemporaryDirectory;

/// Pixels whose colour differs by more than a little between two frames.
int changedPixels(const scene::Image& a, const scene::Image& b)
{
    // Adds up the differences of the first three channels and leaves the fourth out: 14 + 14 + 14
    // = 42 counts as a change, 13 + 13 + 13 = 39 does not.
    int changed = 0;
    for (size_t i = 0; i + 3 < a.rgba.size() && i + 3 < b.rgba.size(); i += 4) {
        int difference = 0;
        for (size_t c = 0; c < 3; ++c)
            difference += std::abs(int(a.rgba[i + c]) - int(b.rgba[i + c]));
        changed += difference > 40;
    }
    return changed;
}

// Gives each test a made avatar on disk and a bundle that holds the clip "talk", 30 frames of an
// open jaw.
class ViewerClip : public testing::Test {
protected:
    // The environment, the settings and the bundle are set up before the model is made, so that
    // whatever asks for them from then on gets the test's own.
    void SetUp() override
    {
        ::setenv("XDG_DOCUMENTS_DIR", (root_ / "Documents").c_str(), 1);
        kit::setModelFolderName("models");
        kit::Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", root_ / "settings"));
        // The application's bundle, and one clip of our own beside it.
        for (const auto& entry : std::filesystem::directory_iterator(SHARE_DIR))
            std::filesystem::create_symlink(entry.path(), bundle_ / entry.path().filename().string());
        // The bundle is a temporary directory of links, so the clip lands beside them and not in
        // SHARE_DIR itself.
        writeJawClip(bundle_ / "talk.yml", 30);
        kit::setBundleResourcesFolder(bundle_.path());

        auto record = std::make_shared<kit::ResponseAvatarModel>(
            "MADE", std::nullopt, "Default", "{}", "blendshapes/base/mobile51", "head_1.2", "base/mobile");
        model_ = std::make_shared<kit::AvatarModel>(record);
        // The order matters: the folder has to exist before the avatar is written into it, and the
        // avatar's files before the mesh items are set up from them.
        std::filesystem::create_directories(model_->folder->generateURL());
        made::writeAvatar(model_->folder->generateURL());
        model_->setupMeshItems();
    }

    void TearDown() override
    {
        // This setting outlives the fixture, while the directory it names does not.
        kit::setBundleResourcesFolder(SHARE_DIR);
        ::unsetenv("XDG_DOCUMENTS_DIR");
    }

    /// A clip of `frames` frames that holds the jaw fully open.
    static void writeJawClip(const std::string& path, int frames)
    {
        const auto apple = size_t(made::avatarMesh().jawOpenIndex);
        const auto& legacy = legacyFromAppleIndices();
        // The table gives an Apple index, or none, for each legacy column. It is searched for the
        // jaw's index, and the position found is the column to fill.
        const auto column = std::find(legacy.begin(), legacy.end(), std::optional<int>(int(apple))) - legacy.begin();
        // One row a frame and one column a legacy shape; all but the jaw stay at zero, so nothing
        // else moves the face.
        cv::Mat clip = cv::Mat::zeros(frames, 45, CV_32F);
        clip.col(int(column)).setTo(1.0f);
        cv::FileStorage file(path, cv::FileStorage::WRITE);
        file << "Animation" << clip;
    }

    // Members are destroyed in reverse order, so the model goes before the directories its files
    // are in.
    TemporaryDirectory root_, bundle_, clips_;
    std::shared_ptr<kit::AvatarModel> model_;
};

TEST_F(ViewerClip, AClipMovesTheRenderedAvatarAndItRestsAfterTheEnd)
{
    auto avatar = std::make_shared<AvatarNode>(model_);
    ASSERT_EQ(avatar->modelType, AvatarNodeType::final);
    auto viewer = SCN3DAvatarViewer::make({0, 0, 720, 480});
    viewer->setAvatarNode(avatar);
    viewer->setContentAreaField({0, 0, 720, 480});
    auto target = std::make_shared<SceneViewerTarget>(viewer);
    // The clip folder given here stays empty: "talk" lies in the bundle.
    auto manager = AnimationManager::create({.clipFolder = clips_.path()});
    manager->useContinuesAnimation = false;
    manager->setViewer(target);

    SCNAvatarRenderer renderer;
    const auto frame = [&] { return renderer.snapshot(target->sceneView(), 0, true); };
    const std::optional<scene::Image> rest = frame();
    ASSERT_TRUE(rest) << "no OpenGL";

    bool ended = false;
    manager->playAnimation("talk", false);
    auto skeleton = std::dynamic_pointer_cast<SkeletonAnimationProvider>(manager->animationProvider);
    ASSERT_TRUE(skeleton);
    ASSERT_TRUE(skeleton->initialSceneTime);
    skeleton->frameWasAnimated = [&](double) {};
    // The capture copies the callback already set before the assignment replaces it, and the new
    // one calls that copy, so the controller's own handling of the end still runs.
    manager->animationController->animationCallback = [&, callback = manager->animationController->animationCallback] {
        ended = true;
        callback();
    };

    // The clip fades in over half a second; by then the mouth has moved down by a checker square.
    std::vector<int> changes;
    // The clip is stepped by hand, so the count of frames does not depend on the machine's speed.
    // These 20 steps leave 10 of the 30 frames.
    for (int step = 0; step < 20; ++step) {
        ASSERT_TRUE(skeleton->processNextFrame()) << step;
        const auto shown = frame();
        ASSERT_TRUE(shown);
        changes.push_back(changedPixels(*rest, *shown));
    }
    // Only the first and last pictures are compared; the steps between need not grow evenly.
    EXPECT_LT(changes.front(), changes.back()) << "the clip fades in";
    EXPECT_GT(changes.back(), 300) << "the open jaw shows in the frame";
    if (const char* out = std::getenv("PLUMORA_CLIP_FRAMES")) {
        scene::savePng(*rest, std::string(out) + "-rest.png");
        scene::savePng(*frame(), std::string(out) + "-open.png");
    }
    const float open = avatar->morpherNode->morpher->weight(made::avatarMesh().jawOpenIndex);
    EXPECT_NEAR(open, 1.0f, 1e-3f);

    // The screen shows it too: the viewer's own frame step writes the clip's values.
    avatar->morpherNode->morpher->setWeight(made::avatarMesh().jawOpenIndex, 0);
    // The weight was set to zero just above, so a value near 1 can only have been written by this
    // step.
    viewer->processNextFrame();
    EXPECT_NEAR(avatar->morpherNode->morpher->weight(made::avatarMesh().jawOpenIndex), 1.0f, 1e-3f);

    // The end of the clip puts the face back.
    int steps = 0;
    // A call that returns false is not counted, so the 10 frames left give 10. The limit of 100
    // ends the loop if the clip never does.
    while (skeleton->processNextFrame() && ++steps < 100) {
    }
    EXPECT_EQ(steps, 10) << "30 frames in all";
    // Runs what is waiting in the event loop, so that an end reported through it has arrived
    // before the checks.
    QCoreApplication::processEvents();
    EXPECT_TRUE(ended);
    EXPECT_EQ(manager->animationController->state(), SCNAnimationPlaybackState::stopped);
    EXPECT_TRUE(target->sceneView()->animationPlayer->animationKeys().empty());
    const auto after = frame();
    ASSERT_TRUE(after);
    EXPECT_EQ(changedPixels(*rest, *after), 0);
    manager->stop();
}

// Looks at the player's keys after each call to playAnimation and steps no frames itself.
TEST_F(ViewerClip, ASecondClipReplacesTheFirstAndAnUnknownClipLeavesTheFaceAlone)
{
    auto avatar = std::make_shared<AvatarNode>(model_);
    auto viewer = SCN3DAvatarViewer::make({0, 0, 720, 480});
    viewer->setAvatarNode(avatar);
    auto target = std::make_shared<SceneViewerTarget>(viewer);
    EXPECT_TRUE(target->loadAnimation("no_such_clip").empty());
    ASSERT_EQ(target->loadAnimation("talk").size(), 1u);

    auto manager = AnimationManager::create({.clipFolder = clips_.path()});
    manager->useContinuesAnimation = false;
    manager->setViewer(target);
    manager->playAnimation("talk", false);
    manager->playAnimation("talk", false);
    // A reference to the player, so the later check sees its state after the unknown clip.
    const auto& player = *target->sceneView()->animationPlayer;
    EXPECT_EQ(player.animationKeys().size(), 1u) << "the first clip's animation is gone";
    // An unknown name still ends the clip that was playing, and no animation takes its place.
    manager->playAnimation("no_such_clip", false);
    EXPECT_TRUE(player.animationKeys().empty());
    EXPECT_EQ(avatar->morpherNode->morpher->weight(made::avatarMesh().jawOpenIndex), 0.0f);
    manager->stop();
}

} // namespace
} // namespace plumora::animation
