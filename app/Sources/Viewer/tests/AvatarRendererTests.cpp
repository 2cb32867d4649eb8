/*
 * Renders a small marked scene with SCNAvatarRenderer and checks the pixels, timestamps and camera
 * choice, and how buffers are reused. The scene holds two coloured squares at known places; helper
 * functions project those places to pixels of a 720 x 480 frame, so a test can read the exact
 * bytes where a square should appear. Frames reach a sink that is also the renderer's delegate,
 * and the tests look at it only after renderFrame has been followed by finishFrames. Snapshots
 * take the other road and return an image directly.
 */
#include "viewer/AvatarRenderer.h"

#include "scene/Geometry.h"
#include "scene/Light.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace plumora;

namespace {

/// Keeps every frame it gets, so the pool runs dry when it keeps too many.
class KeepingSink : public FrameSink, public AvatarRendererDelegate {
public:
    // Moving the pointer in makes the sink a lasting owner, so the buffer stays in use until a
    // test takes it out of frames.
    void appendVideoSampleBuffer(std::shared_ptr<PixelBuffer> buffer, double timestamp) override
    {
        frames.push_back(std::move(buffer));
        timestamps.push_back(timestamp);
    }
    // One object plays both parts: set as the delegate, it names itself as the place where frames
    // go.
    FrameSink* assetGenerator() override { return this; }

    // Both lists grow together, but tests shorten this one alone, so the indexes match only until
    // the first pop_back or clear.
    std::vector<std::shared_ptr<PixelBuffer>> frames;
    std::vector<double> timestamps;
};

std::shared_ptr<scene::Node> cameraAt(const std::string& name, float z)
{
    auto node = scene::Node::make(name);
    node->camera = std::make_shared<scene::Camera>();
    // The projection in column and row uses half of this angle, 20 degrees; change them together.
    node->camera->fieldOfView = 40;
    node->camera->zNear = 0.1f;
    node->setPosition({0, 0, z});
    return node;
}

/// A red square at the top left and a blue one at the bottom right of the viewer's frame.
SceneView markedView()
{
    SceneView view;
    view.scene = std::make_shared<scene::Scene>();
    for (const auto& [x, y, color] :
         {std::tuple{-1.5f, 1.0f, scene::Vec4{1, 0, 0, 1}}, std::tuple{1.5f, -1.0f, scene::Vec4{0, 0, 1, 1}}}) {
        auto square = scene::Node::make();
        square->geometry = scene::Geometry::plane(0.6f, 0.6f);
        const auto material = square->geometry->firstMaterial();
        // The scene has no lights, so the colour must come out unlit for the exact byte
        // comparisons to hold.
        material->lightingModel = scene::LightingModel::constant;
        material->diffuse.setColor(color);
        square->setPosition({x, y, 0});
        view.scene->rootNode()->addChild(square);
    }
    view.pointOfView = cameraAt("viewer", 5);
    view.scene->rootNode()->addChild(view.pointOfView);
    // Differs from the times the tests pass in, which shows whether the view's time or the
    // argument was used.
    view.sceneTime = 7;
    return view;
}

/// The pixel of a point of the z = 0 plane seen by the viewer camera, in a 720 x 480 frame.
int column(float x)
{
    // The frame is 1.5 times as wide as high, hence the factor. At distance 5 the half width is
    // about 2.73, so x = -1.5 gives 360 - 197.8, column 162.
    return static_cast<int>(360 + x / (5 * std::tan(20 * float(M_PI) / 180) * 1.5f) * 360);
}

int row(float y)
{
    // Rows count downwards while y points up, hence the minus: y = 1 lands on row 108 and y = -1
    // on row 371.
    return static_cast<int>(240 - y / (5 * std::tan(20 * float(M_PI) / 180)) * 240);
}

const std::uint8_t* at(const PixelBuffer& buffer, int x, int y)
{
    return &buffer.bytes[static_cast<size_t>(y) * buffer.bytesPerRow + static_cast<size_t>(x) * 4];
}

} // namespace

TEST(AvatarRenderer, HandsUprightXrgbFramesWithTheTimestampToTheSink)
{
    SCNAvatarRenderer renderer;
    auto sink = std::make_shared<KeepingSink>();
    renderer.setRendererDelegate(sink);
    const SceneView view = markedView();
    // With false the renderer takes the time given here, 3, and not the 7 of the view.
    renderer.renderFrame(&view, 3, false, 12.5);
    renderer.finishFrames();

    ASSERT_EQ(sink->frames.size(), 1u);
    const PixelBuffer& frame = *sink->frames[0];
    EXPECT_EQ(frame.width, 720);
    EXPECT_EQ(frame.height, 480);
    // 720 x 480 x 4 bytes: the rows carry no padding.
    EXPECT_EQ(frame.bytes.size(), 1382400u);
    EXPECT_EQ(sink->timestamps[0], 12.5);
    EXPECT_EQ(renderer.sceneTime(), 3);
    EXPECT_GT(renderer.renderFPS(), 0);
    // Red sits at the top left and blue at the bottom right: upright, not mirrored; every X byte is 255.
    const std::uint8_t* red = at(frame, column(-1.5f), row(1));
    const std::uint8_t* blue = at(frame, column(1.5f), row(-1));
    EXPECT_EQ((std::vector<int>{red[0], red[1], red[2], red[3]}), (std::vector<int>{255, 255, 0, 0}));
    EXPECT_EQ((std::vector<int>{blue[0], blue[1], blue[2], blue[3]}), (std::vector<int>{255, 0, 0, 255}));
    for (size_t i = 0; i < frame.bytes.size(); i += 4)
        ASSERT_EQ(frame.bytes[i], 255) << i;

    // With true the view's own time, 7, replaces the 0 passed here.
    const std::optional<scene::Image> picture = renderer.snapshot(&view, 0, true);
    ASSERT_TRUE(picture);
    scene::savePng(*picture, test_support::keptFramePath("avatar_renderer_frame.png"));
    EXPECT_EQ(renderer.sceneTime(), 7);
    // The image is RGBA and the frame XRGB, so equal bytes show that the copy reorders the
    // channels as the frame path does.
    const auto copied = renderer.makePixelBuffer(*picture);
    EXPECT_EQ(copied->bytes, frame.bytes);
}

TEST(AvatarRenderer, ARendererCameraUnderTheRootWinsOverTheViewersPointOfView)
{
    SCNAvatarRenderer renderer;
    SceneView view = markedView();
    auto deep = cameraAt("rendererCamera", 50);
    // Hangs below the red square and not directly under the root, so its name alone doesn't get it
    // chosen.
    view.scene->rootNode()->children()[0]->addChild(deep);
    renderer.snapshot(&view, 0, false);
    EXPECT_EQ(renderer.pointOfView(), view.pointOfView.get());

    auto first = cameraAt("rendererCamera", 9);
    auto second = cameraAt("rendererCamera", 20);
    view.scene->rootNode()->addChild(first);
    view.scene->rootNode()->addChild(second);
    const std::optional<scene::Image> far = renderer.snapshot(&view, 0, false);
    // Of two matching cameras directly under the root, the one added last is used.
    EXPECT_EQ(renderer.pointOfView(), second.get());
    ASSERT_TRUE(far);
    // From four times as far the red square no longer reaches the frame's top left.
    EXPECT_LT(far->rgba[(static_cast<size_t>(row(1)) * 720 + static_cast<size_t>(column(-1.5f))) * 4], 50);

    // Without a view the time becomes 0, whatever the arguments say, and the camera from the last
    // snapshot is let go.
    renderer.snapshot(nullptr, 4, true);
    EXPECT_EQ(renderer.sceneTime(), 0);
    EXPECT_EQ(renderer.pointOfView(), nullptr);
}

TEST(AvatarRenderer, DropsFramesWhileThePoolIsExhaustedAndRebuildsItOnlyForANewArea)
{
    SCNAvatarRenderer renderer;
    auto sink = std::make_shared<KeepingSink>();
    renderer.setRendererDelegate(sink);
    const SceneView view = markedView();
    // Nothing is released between the rounds, so once the sink holds maximumBufferCount buffers
    // the later frames are lost instead of waiting for a free one.
    for (int i = 0; i < 10; ++i) {
        renderer.renderFrame(&view, 0, false, i);
        renderer.finishFrames();
    }
    EXPECT_EQ(sink->frames.size(), SCNAvatarRenderer::maximumBufferCount);
    // Dropping the last owner frees one buffer, which is enough for the next frame to get through.
    sink->frames.pop_back();
    renderer.renderFrame(&view, 0, false, 11);
    renderer.finishFrames();
    EXPECT_EQ(sink->frames.size(), SCNAvatarRenderer::maximumBufferCount);
    EXPECT_EQ(sink->timestamps.back(), 11);

    const int generation = renderer.poolGeneration();
    // The same size as before keeps the pool; only the change to 360 x 240 below raises the
    // generation.
    renderer.setContentAreaField({0, 0, 720, 480});
    EXPECT_EQ(renderer.poolGeneration(), generation);
    renderer.setContentAreaField({0, 0, 360, 240});
    EXPECT_EQ(renderer.poolGeneration(), generation + 1);
    sink->frames.clear();
    renderer.renderFrame(&view, 0, false, 12);
    renderer.finishFrames();
    ASSERT_EQ(sink->frames.size(), 1u);
    EXPECT_EQ(sink->frames[0]->width, 360);
    // Column 162 and row 108 come from the 720 x 480 projection and still hit the red square, so
    // the smaller buffer cuts the picture and does not scale it.
    EXPECT_EQ(at(*sink->frames[0], column(-1.5f), row(1))[1],
              255); // the top left of the picture, clipped to the buffer

    // Without a delegate the frame is rendered and dropped.
    renderer.setRendererDelegate({});
    // The test still owns the sink, so its unchanged count shows that nothing more was delivered.
    renderer.renderFrame(&view, 0, false, 13);
    renderer.finishFrames();
    EXPECT_EQ(sink->frames.size(), 1u);
}
