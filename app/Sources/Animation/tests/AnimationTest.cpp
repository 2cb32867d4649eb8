/*
 * Checks the animation manager, its providers, the clip loaders, the scene viewer target and the
 * sticker controller without a camera or a window. Viewer and Statuses stand in for the real
 * viewer and delegate: they record what reaches them, and the tests compare those records with
 * values worked out by hand. Time is passed in or stepped by direct calls, so the results do not
 * wait on a clock. Tests that read SHARE_DIR check the shipped clips themselves, and so fail when
 * a clip file changes too much.
 */
#include "animation/AnimationManager.h"
#include "kit/AvatarModel.h"
#include "kit/Records.h"
#include "scene/Deformers.h"
#include "test_support/Files.h"
#include "viewer/AnimationClips.h"
#include "viewer/AvatarNode.h"

#include <gmock/gmock.h>

#include <QCoreApplication>

#include <cmath>

namespace plumora::animation {
namespace {

using Kind = LiveRecordingTrackingStatus::Kind;
using test_support::TemporaryDirectory;

// Each case is one step of the fold. Failed reports count upwards, so normal becomes stopped 0,
// then 1, then 2, and a single good report returns to normal whatever the count. A failed session
// starts counting at 0 again, while a cancelled one ignores a bad report.
TEST(AnimationManager, FoldsTrackingReports)
{
    struct Case {
        LiveRecordingTrackingStatus before;
        bool ok;
        LiveRecordingTrackingStatus after;
    };
    for (const auto& c :
         {Case{{Kind::normal}, false, {Kind::stopped, 0}}, Case{{Kind::stopped, 0}, false, {Kind::stopped, 1}},
          Case{{Kind::stopped, 1}, false, {Kind::stopped, 2}}, Case{{Kind::stopped, 2}, true, {Kind::normal}},
          Case{{Kind::failed}, false, {Kind::stopped, 0}}, Case{{Kind::cancelled}, false, {Kind::cancelled}}})
        EXPECT_EQ(AnimationManager::fold(c.before, c.ok), c.after);
}

// Viewer and avatar node in one object, so whichever interface a provider draws through, the
// weights end up in the same field. The head matrix goes to transform on one path and the five
// bone matrices go to bones on the other.
class Viewer final : public AnimationViewer, public AnimatedAvatarNode {
public:
    explicit Viewer(std::string folder) : folder_(std::move(folder)) {}
    void setAvatarBlendshapes(const AvatarBlendshapes& b, const SceneMatrix& t) override
    {
        shown = b.appleBlendshapes();
        transform = t;
    }
    AnimatedAvatarNode* avatarNode() override { return this; }
    // With no scene view to offer, code under test has to cope with a null one.
    SceneView* sceneView() override { return nullptr; }
    void setBlendshapes(const AvatarBlendshapes& b, const std::array<SceneMatrix, 5>& t) override
    {
        shown = b.appleBlendshapes();
        bones = t;
    }
    std::string motionCaptureFolder() const override { return folder_; }

    std::vector<double> shown;
    SceneMatrix transform;
    std::array<SceneMatrix, 5> bones;

private:
    std::string folder_;
};

class Statuses final : public LiveAnimationManagerDelegate {
public:
    void videoTrackingStatusChanged(LiveRecordingTrackingStatus s, const std::optional<std::string>& m) override
    {
        // A report without a message is stored as "-", which keeps it distinct from one with an
        // empty message.
        video.emplace_back(s, m.value_or("-"));
    }
    void audioTrackingStatusChanged(LiveRecordingTrackingStatus s, const std::optional<std::string>& m) override
    {
        audio.emplace_back(s, m.value_or("-"));
    }
    std::vector<std::pair<LiveRecordingTrackingStatus, std::string>> video, audio;
};

TEST(AnimationManager, AFailedStartKeepsItsFailureAndASecondStartEndsTheFirst)
{
    // The first folder is handed out as the motion capture folder and holds no files, which is
    // what makes the video tracking fail.
    TemporaryDirectory empty, clips;
    auto manager = AnimationManager::create(
        {.faceTracking = {.faceCaptureResources = FACE_RESOURCES, .lipSyncLibrary = "/nonexistent/lib.so"},
         .clipFolder = clips.path()});
    auto viewer = std::make_shared<Viewer>(empty.path());
    auto statuses = std::make_shared<Statuses>();
    // The delegate and the viewer are set before the start, because the start itself produces the
    // reports counted below.
    manager->liveDelegate = statuses;
    manager->setViewer(viewer);
    manager->startFaceTracking();
    EXPECT_EQ(manager->videoLiveStatus.kind, Kind::failed);
    ASSERT_EQ(statuses->video.size(), 1u) << "no normal report after the failure";
    EXPECT_EQ(statuses->video[0].second, "Cannot create Video tracking.");
    // Audio still reports normal once, so a failure of the video side does not carry over to it.
    ASSERT_EQ(statuses->audio.size(), 1u);
    EXPECT_EQ(statuses->audio[0].first.kind, Kind::normal);
    // Held across the second start, so that the replaced session can still be asked whether it was
    // cancelled.
    auto first = manager->faceSession;
    manager->startFaceTracking();
    EXPECT_NE(manager->faceSession, first);
    EXPECT_TRUE(first->isCanceled());
    manager->stop();
    EXPECT_FALSE(manager->faceSession);
    EXPECT_EQ(manager->videoLiveStatus.kind, Kind::cancelled);
    // stop() leaves an idle provider in place, not an empty pointer.
    EXPECT_NE(dynamic_cast<IdleAnimationProvider*>(manager->animationProvider.get()), nullptr);
}

TEST(AnimationManager, TracingMovesTheHeadAndIsIgnoredWhileLive)
{
    TemporaryDirectory clips;
    auto manager = AnimationManager::create({.clipFolder = clips.path()});
    auto viewer = std::make_shared<Viewer>("");
    manager->setViewer(viewer);
    manager->useContinuesAnimation = false;
    manager->animateTranslation({0.2, -0.1});
    auto* trace = dynamic_cast<TraceAnimationProvider*>(manager->animationProvider.get());
    ASSERT_NE(trace, nullptr);
    // The components swap places: the first number of the translation, 0.2, becomes the rotation
    // about y and the second, -0.1, the rotation about x.
    EXPECT_EQ(trace->currentHeadRotation, (Vector3{-0.1, 0.2, 0}));
    EXPECT_NEAR(viewer->shown[13], 0.3, 1e-6); // eyes look with the yaw
    // The weight is 1.5 times the size of the angle: 0.1 of pitch gives 0.15 here, as 0.2 of yaw
    // gives 0.3 above.
    EXPECT_NEAR(viewer->shown[16], 0.15, 1e-6);
    manager->translationIsOver();
    EXPECT_EQ(manager->animationProvider.get(), trace) << "without continuous animation the trace stays";

    manager->setAnimationProvider(std::make_shared<LiveAnimationProvider>());
    manager->animationProvider = std::make_shared<LiveAnimationProvider>();
    // Comparing the address before and after shows that the call did not put a trace provider in
    // place of the live one.
    auto* live = manager->animationProvider.get();
    manager->animateTranslation({0.5, 0.5});
    EXPECT_EQ(manager->animationProvider.get(), live);
}

TEST(LiveAnimationProvider, ReadsRotationNumbersAsEulerAnglesHeadFirst)
{
    auto viewer = std::make_shared<Viewer>("");
    LiveAnimationProvider provider;
    provider.viewer = viewer;
    // Starts at a value that no update passes in, so a callback that never ran would be noticed.
    double animated = -1;
    provider.frameWasAnimated = [&](double t) { animated = t; };
    // Fifteen numbers are five bones of three angles each, so index 1 is the second angle of bone
    // 0.
    std::vector<double> transforms(15, 0.0);
    transforms[1] = 0.5; // the head's y
    provider.update(std::vector<double>(66, 0.25), transforms, 7.0);
    EXPECT_EQ(animated, 7.0);
    EXPECT_EQ(viewer->shown.size(), 66u);
    EXPECT_NEAR(viewer->bones[0](0, 0), std::cos(0.5), 1e-6);
    // A turn of 0.5 about y puts cos 0.5, about 0.878, on the diagonal and sin 0.5, about 0.479,
    // in the corner. The absolute value leaves the sign convention open.
    EXPECT_NEAR(std::abs(viewer->bones[0](0, 2)), std::sin(0.5), 1e-6);
    // The other four bones got zero angles and must come out as the identity, which shows that the
    // head's numbers do not spill over.
    for (int k = 1; k < 5; ++k)
        EXPECT_EQ(viewer->bones[size_t(k)].m, SceneMatrix{}.m);
    provider.update({}, {0.1}, 8.0); // a short list counts its missing numbers as 0
    EXPECT_EQ(animated, 8.0);
    provider.viewer.reset();
    provider.update({}, transforms, 9.0);
    EXPECT_EQ(animated, 9.0) << "reported without a viewer too";
}

TEST(IdleAnimationProvider, ReturnsTheHeadToRestAndReadsItsTracks)
{
    TemporaryDirectory clips;
    test_support::writeFile(clips / "b1.txt", "0.1 0.2 0.3|0 0 0.5|\n");
    // Three frames: the first has spare spaces and still parses, the second has a letter and the
    // third a carriage return. A bad frame is read as a zero vector and not skipped, so the later
    // frames keep their positions.
    test_support::writeFile(clips / "b2.txt", "  0.1   0.2  0.3  |0.1 x 0.3|0.1 0.2 0.3\r|");
    auto viewer = std::make_shared<Viewer>("");
    TraceAnimationProvider trace;
    trace.currentHeadRotation = {0.3, 0, 0};
    // The idle provider takes over the head rotation of the trace provider, which is why the first
    // step starts from 0.3 and not from rest.
    auto idle = std::make_shared<IdleAnimationProvider>(&trace, clips.path(), false);
    idle->viewer = viewer;
    EXPECT_EQ(idle->bonesAnimations.size(), 2u) << "the first missing track ends the loading";
    EXPECT_THAT(idle->bonesAnimations["b1"], testing::ElementsAre(Vector3{0.1, 0.2, 0.3}, Vector3{0, 0, 0.5}));
    EXPECT_THAT(idle->bonesAnimations["b2"], testing::ElementsAre(Vector3{0.1, 0.2, 0.3}, Vector3{}, Vector3{}));
    for (int step = 1; step <= 25; ++step) {
        idle->generateNextIdleStep();
        // The way back is linear over 25 steps: 0.3 / 25 = 0.012 a step, so x is 0.288 after the
        // first step and 0 after the last.
        EXPECT_NEAR(idle->currentHeadRotation.x, 0.3 - 0.012 * step, 1e-9) << step;
    }
    EXPECT_NEAR(viewer->shown[10], 0.0, 1e-6);
    idle->generateNextIdleStep();
    EXPECT_EQ(idle->currentHeadRotation, Vector3{});
    // The step after the return picks something to play; up to then the head only travels back to
    // rest.
    EXPECT_FALSE(std::holds_alternative<IdleAnimationProvider::Still>(idle->idleAnimation.first));
    idle->stop();
}

TEST(IdleAnimationProvider, LoadsTheShippedTracksAndClips)
{
    IdleAnimationProvider idle(nullptr, SHARE_DIR, false);
    EXPECT_EQ(idle.bonesAnimations.size(), 8u);
    ASSERT_EQ(idle.blendshapeAnimations.size(), 5u);
    for (const auto& [name, frames] : idle.blendshapeAnimations) {
        EXPECT_GE(frames.size(), 8u) << name;
        double largest = 0;
        for (const auto& frame : frames)
            for (double w : frame.appleBlendshapes())
                largest = std::max(largest, w);
        EXPECT_GT(largest, 0.3) << name << " moves the face";
    }
    const auto& blink = idle.blendshapeAnimations.at("blink");
    // The middle frame is taken as the moment when the eye is shut, so the clip has to peak around
    // its centre.
    EXPECT_GT(blink[blink.size() / 2].appleBlendshapes()[8], 0.8); // eyeBlinkLeft
}

TEST(AnimationClips, EveryShippedClipMovesTheFaceAndEndsAtRest)
{
    // The emotions of the customization screens and the idle provider's own clip.
    const std::vector<std::string> names{
        "idle",   "kiss",         "angry_bite", "sorrow",          "crazy",         "angry",
        "sleep",  "nodding",      "eyes_up",    "lunatic",         "blink",         "smile",
        "nono",   "lips",         "happy_sad",  "fbx_head_smile",  "fbx_head_wink", "fbx_head_fear",
        "ohshit", "victory_idle", "no",         "mouth_left_right"};
    for (const auto& name : names) {
        const auto frames = loadBlendshapeAnimation(std::string(SHARE_DIR) + "/" + name + ".yml");
        // An assertion and not an expectation, because frames.back() below needs a clip that is
        // not empty.
        ASSERT_GE(frames.size(), 8u) << name;
        double largest = 0;
        for (const auto& frame : frames)
            for (double w : frame.appleBlendshapes()) {
                EXPECT_TRUE(w >= 0 && w <= 1) << name;
                largest = std::max(largest, w);
            }
        EXPECT_GT(largest, name == "idle" ? 0.1 : 0.3) << name << " moves the face"; // idle is quiet on purpose
        const auto& last = frames.back().appleBlendshapes();
        // The largest weight of the last frame bounds all the others, so nothing on the face jumps
        // visibly when the clip stops.
        EXPECT_LT(*std::max_element(last.begin(), last.end()), 0.05) << name << " ends at rest";
    }
    // The clip of the glass crack lasts past its last stage, at 4.6 s.
    EXPECT_GT(double(loadBlendshapeAnimation(std::string(SHARE_DIR) + "/crazy.yml").size()) * framePeriod, 4.6);
}

TEST(SceneViewerTarget, DrivesTheApplicationsViewerAndFindsTheMotionCaptureFolder)
{
    // The documents folder is redirected to a temporary one, so the expected paths start there and
    // the user's own folder is left alone.
    TemporaryDirectory documents;
    ::setenv("XDG_DOCUMENTS_DIR", documents.path().c_str(), 1);
    auto viewer = std::make_shared<SCNAvatarViewer>();
    SceneViewerTarget target(viewer);
    // The viewer exists but has no node yet, and that alone makes avatarNode() null, while
    // sceneView() already works.
    EXPECT_EQ(target.avatarNode(), nullptr);
    EXPECT_EQ(target.sceneView(), &viewer->sceneView);
    viewer->useTraceAnimation = true;
    EXPECT_TRUE(target.useTraceAnimation());
    target.setAvatarBlendshapes(AvatarBlendshapes::empty(), eulerRotationMatrix(0, 0.3f, 0)); // no node: nothing

    // The first element spells out the pair type because a bare braced pair cannot be deduced; the
    // second then takes its type from it. The optional lets the same loop cover a model with no
    // subtype, which gets the plain folder.
    for (const auto& [subtype, folder] : {std::pair<std::optional<std::string>, std::string>{
                                              "vendrill/mobile_with_bones", "/models/abc/motion_capture"},
                                          {std::nullopt, "/models/abc"}}) {
        auto record = std::make_shared<kit::ResponseAvatarModel>("abc", std::nullopt, std::nullopt, std::nullopt,
                                                                 std::nullopt, "head", subtype);
        auto model = std::make_shared<kit::AvatarModel>(record);
        auto node = std::make_shared<AvatarNode>(model);
        viewer->setAvatarNode(node);
        // The target answers with itself and not with the node just set, so callers stay tied to
        // the viewer and not to one node.
        ASSERT_EQ(target.avatarNode(), &target);
        EXPECT_EQ(target.motionCaptureFolder(), documents.path() + folder);
    }
    ::unsetenv("XDG_DOCUMENTS_DIR");
}

TEST(AnimationClips, AMissingTrackIsNothingAndWeightsSumToTheShorterList)
{
    TemporaryDirectory clips;
    EXPECT_FALSE(loadBonesTrack(clips / "missing.txt"));
    auto sum = sumBlendshapes(eyeLookBlendshapes(0.2, 0), AvatarBlendshapes::empty());
    EXPECT_EQ(sum.appleBlendshapes().size(), 52u);
    // The empty set adds nothing, so the yaw of 0.2 comes through the sum as 1.5 * 0.2 = 0.3.
    EXPECT_NEAR(sum.appleBlendshapes()[14], 0.3, 1e-6);
    // The same factor would give 1.5 for an angle of -1, so this exact 1 shows that the weight is
    // capped.
    EXPECT_EQ(eyeLookBlendshapes(0, -1.0).appleBlendshapes()[16], 1.0);
}

} // namespace
} // namespace plumora::animation

namespace plumora::animation {
namespace {

TEST(SCNAnimationController, RemovingAStickerPutsBackWhatWasRecorded)
{
    auto head = scene::Node::make("head"), face = scene::Node::make("face");
    face->morpher = std::make_shared<scene::Morpher>();
    // Two empty targets are enough, since only the two weights matter and no geometry is deformed.
    face->morpher->setTargets({{}, {}});
    // The scalar part comes last, so the second value is a quarter turn about y, with 0.7071 as
    // both the sine and the cosine of 45 degrees.
    const scene::Quat upright{0, 0, 0, 1}, turned{0, 0.7071f, 0, 0.7071f};
    SCNAnimationController controller;
    controller.orientationTargets = {{head, upright}};
    controller.morpherTarget = std::pair{face, std::vector<float>{0.25f, 0.5f}};
    // The node and the morpher are moved away from the recorded values first; otherwise a removal
    // that did nothing would pass too.
    head->setOrientation(turned);
    face->morpher->setWeights({1.f, 1.f});
    controller.removeStickerAnimation();
    EXPECT_EQ(head->orientation().w, 1.f);
    EXPECT_EQ(face->morpher->weights(), (std::vector<float>{0.25f, 0.5f}));
    // Nothing recorded, nothing changed.
    controller.orientationTargets.clear();
    controller.morpherTarget.reset();
    // The removal above left the head upright, so it is turned again to show that a removal with
    // no record leaves it turned.
    head->setOrientation(turned);
    controller.removeStickerAnimation();
    EXPECT_NEAR(head->orientation().w, turned.w, 1e-4);
}

} // namespace
} // namespace plumora::animation
