#include "MadeAvatar.h"

#include "viewer/SceneViewer.h"

#include "defaults/UserDefaults.h"
#include "kit/Queues.h"
#include "kit/Storage.h"
#include "kit/TarnwickWrapper.h"
#include "scene/Geometry.h"
#include "scene/Light.h"
#include "scene/Renderer.h"
#include "scene/Scene.h"

#include <test_support/ColourDifference.h>
#include <test_support/Files.h>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

using namespace plumora;
using scene::Mat4;

namespace {

void expectNear(const Mat4& actual, const Mat4& expected, const char* what, float tolerance = 1e-5f)
{
    for (size_t i = 0; i < 16; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], tolerance) << what << " element " << i;
}

/// Records the model operations that the gestures ask for.
class RecordingViewer : public AvatarViewer {
public:
    std::vector<float> zooms;
    std::vector<Point> rotations;
    std::vector<float> zRotations;
    int moves = 0, resets = 0, presses = 0;

    void zoomModel(float factor) override { zooms.push_back(factor); }
    void rotateModel(Point d) override { rotations.push_back(d); }
    void rotateZModel(float degrees) override { zRotations.push_back(degrees); }
    void moveModel(PanGesture&) override { ++moves; }
    void resetModelPosition() override { ++resets; }
    void scenePressed(Point) override { ++presses; }
};

class Tracer : public AvatarTranslationDelegate {
public:
    std::vector<Point> offsets;
    int overs = 0;
    void animateTranslation(Point offset) override { offsets.push_back(offset); }
    void translationIsOver() override { ++overs; }
};

} // namespace

TEST(NodeScaler, FitsTheNodeIntoTheContentArea)
{
    SCNNodeScaler scaler;
    EXPECT_EQ(scaler.fittingMatrix({0, 0, 720, 480}).m,
              (SceneMatrix{{0.8f, 0, 0, 0, 0, 0.8f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}).m);
    const SceneMatrix left = scaler.fittingMatrix({0, 0, 360, 480});
    EXPECT_FLOAT_EQ(static_cast<float>(left(3, 0)), -0.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(left(3, 1)), 0);

    auto node = scene::Node::make();
    node->geometry = scene::Geometry::plane(0.1f, 0.2f);
    scaler.node = node;
    scaler.updateScales();
    EXPECT_FLOAT_EQ(scaler.xScale, 3 * scaler.yScale);
    EXPECT_FLOAT_EQ(scaler.yScale, 1.5f * 2 * 0.41421354f / 0.2f);
    // A node as tall but deep, as a head with its hair behind it, fits the same.
    auto deep = scene::Node::make();
    auto front = scene::Node::make(), back = scene::Node::make();
    front->geometry = back->geometry = scene::Geometry::plane(0.1f, 0.2f);
    back->setPosition({0, 0, -0.3f});
    deep->addChild(front);
    deep->addChild(back);
    scaler.node = deep;
    scaler.updateScales();
    EXPECT_FLOAT_EQ(scaler.yScale, 1.5f * 2 * 0.41421354f / 0.2f);

    // Nothing to measure: the scales stay, and no division by zero reaches the matrix.
    scaler.node = scene::Node::make();
    scaler.updateScales();
    scaler.bounds = {0, 0, 0, 0};
    const SceneMatrix empty = scaler.fittingMatrix({0, 0, 10, 10});
    for (const double value : empty.m)
        EXPECT_TRUE(std::isfinite(value));
}

TEST(AvatarViewer, GesturesFollowTheAllowedSetAndTheAvatar)
{
    RecordingViewer viewer;
    PanGesture pan;
    viewer.handlePinchGesture(GestureState::began, 0);
    viewer.handlePanGesture(pan);
    viewer.handleLongPressGesture(GestureState::began);
    EXPECT_TRUE(viewer.zooms.empty() && viewer.moves == 0 && viewer.resets == 0); // no avatar shown

    viewer.withAvatar = true;
    viewer.handlePinchGesture(GestureState::began, 0);
    viewer.handlePinchGesture(GestureState::changed, 0.1);
    viewer.handlePinchGesture(GestureState::changed, 0.25);
    ASSERT_EQ(viewer.zooms.size(), 2u);
    EXPECT_FLOAT_EQ(viewer.zooms[0], 1.1f);
    EXPECT_FLOAT_EQ(viewer.zooms[1], 1.15f);
    double rotation = 0.5;
    viewer.handleRotateGesture(GestureState::changed, rotation);
    EXPECT_EQ(rotation, 0);
    ASSERT_EQ(viewer.zRotations.size(), 1u);
    EXPECT_NEAR(viewer.zRotations[0], -0.5 * 180 / M_PI, 1e-4);

    viewer.allowedGestures = AvatarViewerGestures::rotate;
    viewer.handlePinchGesture(GestureState::changed, 0.5);
    EXPECT_EQ(viewer.zooms.size(), 2u);
    EXPECT_EQ(viewer.previousScaleFactor(), 0.5);
    viewer.handleLongPressGesture(GestureState::began);
    EXPECT_EQ(viewer.resets, 1);
    viewer.dragging = true;
    pan = {GestureState::began, {10, 0}, {}, {}};
    viewer.handlePanGesture(pan);
    pan = {GestureState::changed, {16, 3}, {}, {}};
    viewer.handlePanGesture(pan);
    ASSERT_EQ(viewer.rotations.size(), 1u);
    EXPECT_EQ(viewer.rotations[0], (Point{-6, -3}));

    viewer.allowedGestures = AvatarViewerGestures::none;
    viewer.handleLongPressGesture(GestureState::began);
    viewer.handlePanGesture(pan);
    viewer.handleSingleTap(GestureState::ended, {1, 1});
    EXPECT_EQ(viewer.resets, 1);
    EXPECT_EQ(viewer.rotations.size(), 1u);
    EXPECT_EQ(viewer.presses, 1);
}

TEST(AvatarViewer, InertiaDecaysAndStops)
{
    RecordingViewer viewer;
    viewer.withAvatar = true;
    viewer.dragging = true;
    std::vector<bool> timer;
    viewer.inertiaTimerHook = [&timer](bool running) { timer.push_back(running); };
    PanGesture pan{GestureState::ended, {}, {100, 0}, {}};
    viewer.handlePanGesture(pan);
    ASSERT_TRUE(viewer.inertiaRunning());
    viewer.inertiaTick();
    EXPECT_DOUBLE_EQ(viewer.inertiaVelocity().x, 92);
    ASSERT_EQ(viewer.rotations.size(), 1u);
    EXPECT_NEAR(viewer.rotations[0].x, -2 * M_PI * 92 / 245, 1e-9);
    viewer.handleSingleTap(GestureState::began, {}); // a click stops it
    EXPECT_FALSE(viewer.inertiaRunning());
    EXPECT_EQ(timer, (std::vector<bool>{true, false}));

    pan.velocity = {1000, 0};
    viewer.handlePanGesture(pan);
    viewer.inertiaTick();
    EXPECT_NEAR(viewer.inertiaVelocity().x, 980, 1e-3);
    pan.velocity = {30, 24};
    viewer.handlePanGesture(pan);
    viewer.inertiaTick();
    EXPECT_FALSE(viewer.inertiaRunning());

    auto tracer = std::make_shared<Tracer>();
    viewer.animationDelegate = tracer;
    viewer.useTraceAnimation = true;
    viewer.setContentAreaField({0, 0, 720, 480});
    pan = {GestureState::changed, {}, {}, {540, 120}};
    viewer.handlePanGesture(pan);
    pan.state = GestureState::ended;
    viewer.handlePanGesture(pan);
    ASSERT_EQ(tracer->offsets.size(), 1u);
    EXPECT_EQ(tracer->offsets[0], (Point{0.25, -0.25}));
    EXPECT_EQ(tracer->overs, 1);
}

class InteractiveViewer : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_DOCUMENTS_DIR", (root_ / "Documents").c_str(), 1);
        kit::setModelFolderName("models");
        kit::Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", root_ / "settings"));
        kit::setBundleResourcesFolder(test_support::buildPath("share/plumora"));
        model_ = std::make_shared<kit::AvatarModel>(std::make_shared<kit::ResponseAvatarModel>(
            "VIEWED", std::nullopt, "Default", "{}", "blendshapes/base/mobile51", "head_1.2", "base/mobile"));
        std::filesystem::create_directories(model_->folder->generateURL());
        made::writeAvatar(model_->folder->generateURL());
        model_->setupMeshItems();
        avatar_ = std::make_shared<AvatarNode>(model_);
        viewer_ = SCN3DAvatarViewer::make({0, 0, 720, 480});
        viewer_->setAvatarNode(avatar_);
        viewer_->setContentAreaField({0, 0, 720, 480});
    }

    test_support::TemporaryDirectory root_;
    std::shared_ptr<kit::AvatarModel> model_;
    std::shared_ptr<AvatarNode> avatar_;
    std::shared_ptr<SCN3DAvatarViewer> viewer_;

    /// Lets the main queue take the lighting environment that was redrawn in the background.
    void awaitEnvironment(const std::shared_ptr<const scene::Image>& before)
    {
        ASSERT_TRUE(kit::MainQueue::runUntil(
            [&] { return viewer_->sceneView.scene->lightingEnvironment.image != before; }, 10));
    }
};

TEST_F(InteractiveViewer, ModelOperationsAccumulateOnTheFittedTransform)
{
    const Mat4 fitted = viewer_->avatarTransform;
    expectNear(avatar_->node()->transform(), scene::inverse(avatar_->node()->pivot()) * fitted,
               "placed after the pivot");
    const scene::Vec3 centre = avatar_->node()->boundingSphere().center;
    EXPECT_NEAR(scene::length(avatar_->node()->convertPositionTo(centre, nullptr)), 0, 1e-5f); // centred
    viewer_->zoomModel(1.0f);
    expectNear(viewer_->avatarTransform, fitted, "zoom by 1");
    viewer_->rotateModel({3, 0});
    expectNear(viewer_->avatarTransform, Mat4::rotation({0, 1, 0}, static_cast<float>(M_PI / 180)) * fitted,
               "one degree about y");
    viewer_->resetModelPosition();
    expectNear(viewer_->avatarTransform, fitted, "reset");
    PanGesture pan{GestureState::changed, {36, 0}, {}, {}};
    viewer_->moveModel(pan);
    EXPECT_NEAR(viewer_->avatarTransform.m[12] - fitted.m[12], -0.15f, 1e-6f);
    EXPECT_EQ(pan.translation, (Point{0, 0}));
}

TEST_F(InteractiveViewer, ReadyOnlyOnceRendererAndBackgroundAreThere)
{
    const auto isOnStage = [this] {
        for (const auto& child : viewer_->sceneView.scene->rootNode()->children())
            if (child->name == "glassCrack")
                return true;
        return false;
    };
    EXPECT_FALSE(isOnStage()); // the crack overlay comes about a second later
    int calls = 0;
    viewer_->viewerInitializedHandler = [&calls] { ++calls; };
    viewer_->setAvatarRenderer({});
    kit::MainQueue::runPending();
    EXPECT_TRUE(viewer_->rendererWarmed);
    EXPECT_EQ(calls, 0);
    viewer_->setAvatarBackgroundColor(scene::Vec4{0.2f, 0.3f, 0.4f, 1});
    EXPECT_EQ(calls, 1);
    EXPECT_FLOAT_EQ(viewer_->cameraNode->camera->saturation, 1.1f);
    EXPECT_FALSE(viewer_->sceneView.scene->lightingEnvironment.image); // drawn off the main thread
    awaitEnvironment(nullptr);                                         // the bundle's environment
    viewer_->setAvatarBackgroundColor(std::nullopt);
    EXPECT_EQ(calls, 2);
    EXPECT_FLOAT_EQ(viewer_->cameraNode->camera->saturation, 1.0f);

    viewer_->setAvatarBackgroundId("../../etc/passwd");
    EXPECT_EQ(calls, 2);
    viewer_->setHolidayMode(true);
    EXPECT_TRUE(viewer_->sceneView.scene->background.image);
    ASSERT_EQ(viewer_->snowParticles->node()->parent(), viewer_->snowNode.get());
    EXPECT_EQ(viewer_->snowNode->parent(), viewer_->sceneView.scene->rootNode().get());
    const auto& flakes = viewer_->snowParticles->node()->geometry->positions;
    const std::vector<scene::Vec3> before = flakes;
    viewer_->snowParticles->update(1);
    viewer_->snowParticles->update(1.2);
    ASSERT_EQ(flakes.size(), before.size());
    int fell = 0;
    for (size_t i = 0; i < flakes.size(); ++i)
        fell += flakes[i].y < before[i].y || flakes[i].y > before[i].y + 1; // down, or back at the top
    EXPECT_EQ(fell, static_cast<int>(flakes.size()));
    // The flakes show in the frame as small light spots.
    scene::Renderer renderer(4);
    const scene::Image snowing = renderer.render(*viewer_->sceneView.scene, viewer_->cameraNode.get(), 360, 240);
    viewer_->snowNode->hidden = true;
    const scene::Image calm = renderer.render(*viewer_->sceneView.scene, viewer_->cameraNode.get(), 360, 240);
    viewer_->snowNode->hidden = false;
    int lighter = 0;
    for (size_t i = 0; i < snowing.rgba.size(); i += 4)
        lighter += snowing.rgba[i] + snowing.rgba[i + 1] + snowing.rgba[i + 2] >
                   calm.rgba[i] + calm.rgba[i + 1] + calm.rgba[i + 2] + 60;
    EXPECT_GT(lighter, 50);
    EXPECT_LT(lighter, 360 * 240 / 4);
    viewer_->setHolidayMode(false);
    EXPECT_FALSE(viewer_->sceneView.scene->background.image); // the colour came back: none
    EXPECT_FALSE(viewer_->snowNode->parent());
    EXPECT_TRUE(viewer_->snowNode->children().empty());
    EXPECT_THROW(backgroundImageURL("a/b"), std::invalid_argument);
    EXPECT_TRUE(kit::MainQueue::runUntil(isOnStage, 5));
    EXPECT_EQ(viewer_->glassCrack().node()->parent(), viewer_->sceneView.scene->rootNode().get());
}

TEST_F(InteractiveViewer, TheBlurOfAPictureFollowsTheTunedRadius)
{
    // A user background of sharp 8-pixel squares: the blur shows as the mean step between neighbouring pixels.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    const std::string id = "0123456789checker";
    std::filesystem::create_directories(backgroundsFolderURL());
    scene::Image checker;
    checker.width = 160, checker.height = 80;
    for (int y = 0; y < checker.height; ++y)
        for (int x = 0; x < checker.width; ++x) {
            const std::uint8_t v = ((x / 8 + y / 8) % 2) ? 230 : 20;
            checker.rgba.insert(checker.rgba.end(), {v, v, v, 255});
        }
    scene::savePng(checker, backgroundImageURL(id));
    const auto roughness = [&](float radius) {
        viewer_->blurRadius = radius;
        viewer_->setAvatarBackgroundId(id);
        const auto& shown = viewer_->sceneView.scene->background.image;
        EXPECT_TRUE(shown);
        if (!shown)
            return 0.0;
        double sum = 0;
        for (size_t i = 4; i < shown->rgba.size(); ++i)
            sum += std::abs(int(shown->rgba[i]) - int(shown->rgba[i - 4]));
        return sum / double(shown->rgba.size());
    };
    const double sharp = roughness(0);
    EXPECT_EQ(viewer_->sceneView.scene->background.image->rgba, checker.rgba); // no blur at all
    const double standard = roughness(5), strong = roughness(10);
    EXPECT_GT(sharp, standard * 1.5);
    EXPECT_GT(standard, strong * 1.5);
    unsetenv("XDG_DATA_HOME");
}

TEST_F(InteractiveViewer, AvatarIsFramedAndLitOnThreeBackgrounds)
{
    scene::Renderer renderer(4);
    for (const char* id : {"bg2", "bg5", "bg9"}) {
        const auto before = viewer_->sceneView.scene->lightingEnvironment.image;
        viewer_->setAvatarBackgroundId(id);
        awaitEnvironment(before);
        ASSERT_TRUE(viewer_->sceneView.scene->background.image) << id;
        const scene::Image frame = renderer.render(*viewer_->sceneView.scene, viewer_->cameraNode.get(), 720, 480);
        scene::savePng(frame, test_support::keptFramePath(std::string("kit-viewer-") + id + ".png"));
        // The avatar's checker sits in the middle: its centre differs from the blurred background there.
        int left = 720, right = -1, top = 480, bottom = -1;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 720; ++x) {
                const std::uint8_t* p = &frame.rgba[static_cast<size_t>((y * 720 + x) * 4)];
                const bool checker = (std::abs(p[0] - 60) < 40 && std::abs(p[2] - 140) < 50 && p[2] > p[0] + 40);
                if (checker)
                    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y),
                    bottom = std::max(bottom, y);
            }
        ASSERT_GE(right, 0) << id;
        EXPECT_NEAR((left + right) / 2.0, 360, 30) << id;
        EXPECT_NEAR((top + bottom) / 2.0, 240, 40) << id;
        EXPECT_GT(bottom - top, 480 * 0.6) << id; // fills most of the height, with a margin
        EXPECT_LT(bottom - top, 480 * 0.95) << id;
    }
}

TEST(ColourDifference, AgreesWithThePublishedPairs)
{
    // Pairs 1, 2, 3, 7 and 17 of Sharma, Wu and Dalal's table of CIEDE2000 test data.
    EXPECT_NEAR(test_support::ciede2000({50, 2.6772, -79.7751}, {50, 0, -82.7485}), 2.0425, 1e-4);
    EXPECT_NEAR(test_support::ciede2000({50, 3.1571, -77.2803}, {50, 0, -82.7485}), 2.8615, 1e-4);
    EXPECT_NEAR(test_support::ciede2000({50, 2.8361, -74.0200}, {50, 0, -82.7485}), 3.4412, 1e-4);
    EXPECT_NEAR(test_support::ciede2000({50, 0, 0}, {50, -1, 2}), 2.3669, 1e-4);
    EXPECT_NEAR(test_support::ciede2000({50, 2.5, 0}, {73, 25, -18}), 27.1492, 1e-4);
}

// The default light shows the texture's colours as they are: a face turned to the camera keeps its skin's colour
// within a CIEDE2000 difference of 3, for light, middle, dark and deep skin, on a picture background (whose
// surroundings light the scene) and on a colour: the highlights of the lights and of the surroundings take back the
// sheen that the photo's colour already holds. The camera's saturation stays the background's.
TEST_F(InteractiveViewer, TheDefaultLightKeepsTheSkinsColour)
{
    scene::Renderer renderer(4);
    const std::shared_ptr<scene::Material> skin =
        avatar_->textureNode->geometry ? avatar_->textureNode->geometry->firstMaterial() : nullptr;
    ASSERT_TRUE(skin);
    const auto lab = [](const cv::Vec3f& srgb) {
        cv::Mat3f pixel(1, 1, srgb), result;
        cv::cvtColor(pixel, result, cv::COLOR_RGB2Lab);
        return result(0, 0);
    };
    for (const bool picture : {true, false}) {
        const auto before = viewer_->sceneView.scene->lightingEnvironment.image;
        if (picture) {
            viewer_->setAvatarBackgroundId("bg5");
            awaitEnvironment(before);
        } else {
            viewer_->setAvatarBackgroundColor(scene::Vec4{0.2f, 0.5f, 0.3f, 1}); // keeps the picture's surroundings
        }
        // The skin tones as the texture's bytes hold them (sRGB).
        for (const cv::Vec3f& tone : {cv::Vec3f(0.91f, 0.76f, 0.66f), cv::Vec3f(0.72f, 0.52f, 0.39f),
                                      cv::Vec3f(0.36f, 0.24f, 0.18f), cv::Vec3f(0.22f, 0.14f, 0.10f)}) {
            skin->diffuse.setImage(scene::Image::filled(8, 8, tone[0], tone[1], tone[2]));
            const scene::Image frame = renderer.render(*viewer_->sceneView.scene, viewer_->cameraNode.get(), 720, 480);
            cv::Vec3f mean{};
            int count = 0;
            for (int y = 230; y < 250; ++y)
                for (int x = 350; x < 370; ++x, ++count)
                    for (int c = 0; c < 3; ++c)
                        mean[c] += frame.rgba[static_cast<size_t>((y * 720 + x) * 4 + c)] / 255.0f;
            mean /= count;
            const cv::Vec3f expected = lab(tone), shown = lab(mean);
            EXPECT_LT(test_support::ciede2000({expected[0], expected[1], expected[2]}, {shown[0], shown[1], shown[2]}),
                      3)
                << (picture ? "picture" : "colour") << " background, skin " << tone << ": L*a*b* " << expected
                << " shown as " << shown;
        }
    }
}

// The effects move only with the render loop's steps: the snow falls, a new crack stage eases in, the skin reveals.
TEST_F(InteractiveViewer, TheFrameStepAdvancesSnowCrackAndReveal)
{
    viewer_->setHolidayMode(true);
    const auto flakes = [&] { return viewer_->snowParticles->node()->geometry->positions; };
    viewer_->glassCrack().show(1, viewer_->sceneView.sceneTime);
    viewer_->processNextFrame(); // the snow's first step only notes the time
    const auto before = flakes();
    viewer_->glassCrack().show(2, viewer_->sceneView.sceneTime); // eases in over the first stage
    avatar_->playRevealAnimation(viewer_->sceneView.sceneTime);
    const std::shared_ptr<scene::Material> skin =
        avatar_->textureNode->geometry ? avatar_->textureNode->geometry->firstMaterial() : nullptr;
    ASSERT_TRUE(skin);
    EXPECT_EQ(skin->value("revealage")->x, 0);
    EXPECT_FALSE(viewer_->glassCrack().previousNode->hidden);
    EXPECT_LT(viewer_->glassCrack().crackNode->opacity, 1);
    EXPECT_EQ(flakes(), before) << "nothing moves between steps";

    for (int frame = 0; frame < 45; ++frame) // 1.5 s of frames
        viewer_->processNextFrame();
    EXPECT_NE(flakes(), before);
    EXPECT_TRUE(viewer_->glassCrack().previousNode->hidden) << "the stage change is over after 0.1 s";
    EXPECT_EQ(viewer_->glassCrack().crackNode->opacity, 1);
    const float halfway = skin->value("revealage")->x;
    EXPECT_GT(halfway, 0.05f);
    EXPECT_LT(halfway, 0.5f);
    for (int frame = 0; frame < 60; ++frame)
        viewer_->processNextFrame();
    EXPECT_EQ(skin->value("revealage")->x, 1);
}

namespace {

/// The box of the made avatar's checker in a 720 x 480 frame: left, top, right, bottom (right < 0 when none).
std::array<int, 4> checkerBox(const scene::Image& frame)
{
    std::array<int, 4> box{720, 480, -1, -1};
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 720; ++x) {
            const std::uint8_t* p = &frame.rgba[static_cast<size_t>((y * 720 + x) * 4)];
            if (std::abs(p[0] - 60) < 40 && std::abs(p[2] - 140) < 50 && p[2] > p[0] + 40)
                box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
        }
    return box;
}

} // namespace

// The screen shows the avatar in a round stage: a square view whose content area is a raised square inside it.
// The call's frame is still that of a 720 x 480 view fitted whole, shifted down by the viewer screen's matrix, with
// the background cropped for 720 x 480; the screen gets its own framing back afterwards.
TEST_F(InteractiveViewer, ACallFrameIsFramedAsA720By480ViewWhateverTheScreensStage)
{
    viewer_->translateCameraMatrix = Mat4::translation({0, -0.25f, 0});
    viewer_->setAvatarBackgroundId("bg3");
    viewer_->updateCameraProjection();
    scene::Renderer renderer(4);
    const auto frameOfTheCall = [&] {
        viewer_->beginOffscreenFrame();
        scene::Image frame = renderer.render(*viewer_->sceneView.scene, viewer_->cameraNode.get(), 720, 480);
        viewer_->endOffscreenFrame();
        return frame;
    };
    const std::array<int, 4> wide = checkerBox(frameOfTheCall());
    ASSERT_GE(wide[2], 0);
    const Mat4 wideBackground = viewer_->sceneView.scene->background.contentsTransform;

    viewer_->setFrame({0, 0, 640, 640});
    viewer_->setAvatarBackgroundId("bg3");
    viewer_->setContentAreaField({83, 3, 474, 474});
    viewer_->resetModelPosition();
    viewer_->updateCameraProjection();
    const std::optional<Mat4> screenProjection = viewer_->cameraNode->camera->projectionTransform;
    const Mat4 screenBackground = viewer_->sceneView.scene->background.contentsTransform;
    EXPECT_NE(screenBackground.m[0], wideBackground.m[0]);
    const std::array<int, 4> staged = checkerBox(frameOfTheCall());
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(staged[i], wide[i], 2) << "side " << i;
    // Lower than the middle by the shift: an eighth of the height.
    EXPECT_NEAR((wide[1] + wide[3]) / 2.0, 240 + 60, 25);
    ASSERT_TRUE(viewer_->cameraNode->camera->projectionTransform && screenProjection);
    EXPECT_EQ(viewer_->cameraNode->camera->projectionTransform->m, screenProjection->m);
    EXPECT_EQ(viewer_->sceneView.scene->background.contentsTransform.m, screenBackground.m);

    // What the screen shows is framed differently: the call does not look through the screen's stage.
    const scene::Image screen = renderer.render(*viewer_->sceneView.scene, viewer_->cameraNode.get(), 720, 480);
    EXPECT_GT(std::abs((checkerBox(screen)[3] - checkerBox(screen)[1]) - (wide[3] - wide[1])), 20);
}

// With no window shown nothing steps the render loop but the call's frames: each steps it unless the screen just
// did, so the scene's clock (and the snow, crack and reveal on it) moves on at most once a frame period.
TEST_F(InteractiveViewer, CallFramesStepTheSceneClockWhenTheScreenDoesNot)
{
    double time = viewer_->sceneView.sceneTime;
    for (int frame = 0; frame < 3; ++frame) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        viewer_->beginOffscreenFrame();
        viewer_->endOffscreenFrame();
        EXPECT_NEAR(viewer_->sceneView.sceneTime, time + 1.0 / 30, 1e-9) << frame;
        time = viewer_->sceneView.sceneTime;
    }
    viewer_->processNextFrame(); // the screen's frame
    time = viewer_->sceneView.sceneTime;
    viewer_->beginOffscreenFrame();
    viewer_->endOffscreenFrame();
    EXPECT_EQ(viewer_->sceneView.sceneTime, time) << "the screen stepped it just now";
}

// A window whose frame shows the call's frame cropped at its sides takes its picture from the call's frames: the
// surfaces drawn once, its own background behind them.
TEST_F(InteractiveViewer, AScreenThatShowsAPartOfTheCallsFrameIsGivenThatPartOverItsOwnBackground)
{
    viewer_->translateCameraMatrix = Mat4::translation({0, -0.25f, 0});
    viewer_->setFrame({0, 0, 480, 480});
    viewer_->setContentAreaField({0, 0, 480, 480});
    viewer_->setAvatarBackgroundId("bg3");
    viewer_->resetModelPosition();
    viewer_->updateCameraProjection();
    scene::Renderer screenRenderer(4);
    const scene::Image screen = screenRenderer.render(*viewer_->sceneView.scene, viewer_->cameraNode.get(), 480, 480);

    std::vector<std::pair<std::shared_ptr<const scene::Image>, Rect>> taken;
    viewer_->showsCallFrames = [&taken](std::shared_ptr<const scene::Image> picture, const Rect& area) {
        taken.emplace_back(std::move(picture), area);
    };
    SCNAvatarRenderer renderer;
    viewer_->beginOffscreenFrame();
    ASSERT_TRUE(viewer_->sceneView.windowPart);
    renderer.renderFrame(&viewer_->sceneView, 0, false, 1);
    viewer_->endOffscreenFrame();
    EXPECT_FALSE(viewer_->sceneView.windowPart);
    renderer.finishFrames();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].second, (Rect{120, 0, 480, 480}));
    const scene::Image& call = *taken[0].first;
    ASSERT_EQ(call.width, 720);
    double sum = 0;
    int far = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 480; ++x)
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(call.rgba[static_cast<size_t>(((y * 720) + x + 120) * 4 + c)] -
                                       screen.rgba[static_cast<size_t>((y * 480 + x) * 4 + c)]);
                sum += d;
                far += d > 8 ? 1 : 0;
            }
    EXPECT_LT(sum / (480.0 * 480 * 3), 0.3);
    EXPECT_LT(far, 480 * 480 * 3 / 1000);
    scene::savePng(call, test_support::keptFramePath("kit-viewer-call-over-screen-background.png"));

    // A screen that frames the avatar in a part of itself, or shows more across than the call, draws its own.
    for (const auto& [frame, area] : {std::pair{Rect{0, 0, 640, 640}, Rect{83, 3, 474, 474}},
                                      std::pair{Rect{0, 0, 960, 480}, Rect{0, 0, 960, 480}}}) {
        viewer_->setFrame(frame);
        viewer_->setContentAreaField(area);
        viewer_->resetModelPosition();
        viewer_->updateCameraProjection();
        viewer_->beginOffscreenFrame();
        EXPECT_FALSE(viewer_->sceneView.windowPart) << frame.width;
        viewer_->endOffscreenFrame();
    }
    viewer_->showsCallFrames = nullptr;
    viewer_->setFrame({0, 0, 480, 480});
    viewer_->setContentAreaField({0, 0, 480, 480});
    viewer_->updateCameraProjection();
    viewer_->beginOffscreenFrame();
    EXPECT_FALSE(viewer_->sceneView.windowPart);
    viewer_->endOffscreenFrame();
}
