/*
 * Renders small scenes in memory and compares the frames byte for byte. Both tests build a
 * MadeScene, change it while something else holds an earlier state of it, and take frames of one
 * shared renderer as the reference. The second test holds a RenderThread inside its callback, so
 * that the busy state is checked without relying on timing.
 */
#include "MadeMeshes.h"

#include "scene/RenderThread.h"
#include "scene/Renderer.h"
#include "scene/SceneCopy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

using namespace plumora::scene;

namespace {

constexpr int width = 240;
constexpr int height = 160;

// Built at the first call and shared by both tests. The RenderThread below gets the same argument,
// 4, and its pixels must equal this renderer's.
Renderer& renderer()
{
    static Renderer shared(4);
    return shared;
}

/// A skinned, morphed grid behind a quad whose colour comes from a shader modifier's value, under a light that
/// casts shadows, seen by the made viewer.
struct MadeScene {
    Scene scene;
    made::SkinnedGrid grid;
    std::shared_ptr<Node> quad = Node::make("quad");

    MadeScene()
    {
        made::addViewerAndLight(scene);
        // addViewerAndLight must have run by now: it is what puts the child named "sun" and its
        // light in the scene.
        scene.rootNode()->childNamed("sun")->light->castsShadow = true;
        grid.addMorph();
        scene.rootNode()->addChild(grid.root);
        quad->geometry = Geometry::plane(0.8f, 0.8f);
        auto material = std::make_shared<Material>();
        material->lightingModel = LightingModel::blinn;
        material->shaderModifier = "base.rgb *= tint.rgb;";
        material->setValue("tint", {1, 0.5f, 0.2f, 1});
        quad->geometry->materials.push_back(material);
        quad->setPosition({0.4f, -0.2f, 0.5f});
        scene.rootNode()->addChild(quad);
    }
};

} // namespace

// What a copy shows is what its source showed at the last update, whatever changed since, and after the next update
// it is the source's frame pixel for pixel; nodes that stay in the source keep their copies.
TEST(SceneCopy, ShowsTheSourceAsItWasAtTheLastUpdate)
{
    MadeScene made;
    SceneCopy copy;
    copy.update(made.scene, nullptr);
    Image shown = renderer().render(copy.scene(), copy.pointOfView(), width, height);
    EXPECT_EQ(shown.rgba, renderer().render(made.scene, nullptr, width, height).rgba);
    // Kept for its address alone. The quad stays in the source through all the changes, even while
    // hidden, so its copy must be this same object at the end.
    const Node* quadCopy = copy.scene().rootNode()->childNamed("quad").get();

    auto extra = Node::make("extra");
    extra->geometry = Geometry::plane(0.3f, 0.3f);
    // The changes run in this order and none is undone, so each has to show on top of those before
    // it. That is why the quad's material and vertices change before it is hidden, and the grid's
    // bones and morph before its root is removed.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"a bone turns",
         [&] {
             made.grid.bones[1]->setEulerAngles({0.2f, 0.3f, 0.25f});
         }},
        {"a morph weight", [&] { made.grid.mesh->morpher->setWeight(0, 1); }},
        {"a material value",
         [&] {
             made.quad->geometry->materials[0]->setValue("tint", {0.1f, 1, 0.3f, 1});
         }},
        {"a material colour",
         [&] {
             made.quad->geometry->materials[0]->diffuse.setColor({0.2f, 0.2f, 1, 1});
         }},
        {"the light's colour",
         [&] {
             made.scene.rootNode()->childNamed("sun")->light->color = {1, 0.6f, 0.6f};
         }},
        {"the background",
         [&] {
             made.scene.background.color = {0.6f, 0.1f, 0.1f, 1};
         }},
        {"a node added", [&] { made.grid.bones[2]->addChild(extra); }},
        {"the geometry's vertices",
         [&] {
             made.quad->geometry->positions[0].z += 0.3f;
             made.quad->geometry->changed();
         }},
        {"a node hidden", [&] { made.quad->hidden = true; }},
        {"a node removed", [&] { made.grid.root->removeFromParent(); }},
    };
    for (const auto& [what, change] : changes) {
        change();
        const Image source = renderer().render(made.scene, nullptr, width, height);
        // Without a visible change the checks below would prove nothing, as a copy that follows
        // the source at once would pass them too. The test stops here, because later entries build
        // on this one.
        ASSERT_NE(source.rgba, shown.rgba) << what << " shows";
        EXPECT_EQ(renderer().render(copy.scene(), copy.pointOfView(), width, height).rgba, shown.rgba)
            << what << " reached the copy before the update";
        copy.update(made.scene, nullptr);
        shown = renderer().render(copy.scene(), copy.pointOfView(), width, height);
        EXPECT_EQ(shown.rgba, source.rgba) << what;
    }
    EXPECT_EQ(copy.scene().rootNode()->childNamed("quad").get(), quadCopy);
    EXPECT_EQ(copy.scene().rootNode()->childNamed("root"), nullptr) << "the removed subtree is gone";

    // A point of view outside the tree is copied where it stands.
    auto rig = Node::make("rig");
    // The rig never joins the scene, and the eye stands at (0.5, 0, 0) + (0, 0.3, 4) = (0.5, 0.3,
    // 4). A copy that took only the eye's own position would look from (0, 0.3, 4) instead.
    rig->setPosition({0.5f, 0, 0});
    auto eye = Node::make("eye");
    eye->camera = std::make_shared<Camera>();
    eye->camera->fieldOfView = 30;
    eye->setPosition({0, 0.3f, 4});
    rig->addChild(eye);
    copy.update(made.scene, eye.get());
    ASSERT_NE(copy.pointOfView(), nullptr);
    EXPECT_EQ(renderer().render(copy.scene(), copy.pointOfView(), width, height).rgba,
              renderer().render(made.scene, eye.get(), width, height).rgba);
}

// The thread draws the scene as it was asked for while the asking thread changes it, refuses a second frame while
// it draws, and its frame is the renderer's own.
TEST(RenderThread, DrawsTheSceneAsAskedWhileTheCallerGoesOn)
{
    MadeScene made;
    const Image expected = renderer().render(made.scene, nullptr, width, height);
    RenderThread thread(4);
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    // Starts as a failure, so the test also fails if the callback is never called.
    std::optional<std::string> failure = "not drawn";
    std::vector<std::uint8_t> pixels(size_t(width) * height * 4);
    ASSERT_TRUE(thread.render(made.scene, nullptr, width, height, PixelLayout::rgba, pixels.data(), size_t(width) * 4,
                              [&](const std::optional<std::string>& error) {
                                  failure = error;
                                  // Keeps the thread busy until open is set below. The predicate
                                  // covers spurious wake-ups and the case where open is set before
                                  // this wait begins.
                                  std::unique_lock<std::mutex> guard(lock);
                                  opened.wait(guard, [&] { return open; });
                              }));
    made.quad->setPosition({-0.5f, 0.3f, 0.2f});
    made.grid.mesh->morpher->setWeight(1, 1);
    std::vector<std::uint8_t> other(pixels.size());
    EXPECT_TRUE(thread.isBusy());
    EXPECT_FALSE(
        thread.render(made.scene, nullptr, width, height, PixelLayout::rgba, other.data(), size_t(width) * 4, nullptr));
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
    }
    opened.notify_all();
    // Must come after open is set, or the callback would never return. Only afterwards are failure
    // and pixels read.
    thread.wait();
    EXPECT_FALSE(failure) << *failure;
    EXPECT_EQ(pixels, expected.rgba);

    // The next frame shows the changes.
    ASSERT_TRUE(
        thread.render(made.scene, nullptr, width, height, PixelLayout::rgba, other.data(), size_t(width) * 4, nullptr));
    thread.wait();
    EXPECT_EQ(other, renderer().render(made.scene, nullptr, width, height).rgba);
    // The thread is idle here, so the refusal comes from the row size: 4 bytes, where a row of 240
    // pixels takes 240 * 4 = 960.
    EXPECT_THROW(thread.render(made.scene, nullptr, width, height, PixelLayout::rgba, other.data(), 4, nullptr),
                 std::invalid_argument);
}
