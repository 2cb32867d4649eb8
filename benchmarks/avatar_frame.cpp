// One virtual-camera frame of a lit, textured, shadowed 50,000-triangle mesh with 20 of 66 morph targets active,
// rendered off screen at 720 x 480 and read back.

#include "viewer/AvatarRenderer.h"

#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Light.h"
#include "scene/Renderer.h"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace plumora;

namespace {

// The grid has rings + 1 rows of segments + 1 vertices, 126 x 201 = 25,326 in all, so the mesh
// size can be changed here without touching the loops.
constexpr int rings = 125;
constexpr int segments = 200; // 2 x 125 x 200 = 50,000 triangles
constexpr int targetCount = 66;
// The frame loops drive targets 0, 3, 6 and so on up to 57. With 66 targets this stepping by three
// has room for at most 22 active ones, whose last index would be 63.
constexpr int activeTargets = 20;

std::shared_ptr<scene::Node> morphedHead()
{
    auto geometry = std::make_shared<scene::Geometry>();
    // Both loops include their end value. The column at s = segments repeats the positions of s =
    // 0 but has texture coordinate 1 instead of 0, so the last strip does not run the texture
    // backwards across the seam.
    for (int r = 0; r <= rings; ++r)
        for (int s = 0; s <= segments; ++s) {
            const float theta = float(M_PI) * float(r) / rings, phi = 2 * float(M_PI) * float(s) / segments;
            // An ellipsoid with its poles on the y axis, narrowed to 0.8 in x. At phi = 0 the
            // point lies towards +z, the side on which lightedView puts the camera. After scaling
            // by 0.12 it is 0.24 high.
            const scene::Vec3 p{std::sin(theta) * std::sin(phi) * 0.8f, std::cos(theta),
                                std::sin(theta) * std::cos(phi)};
            geometry->positions.push_back(p * 0.12f);
            geometry->texcoords.push_back({float(s) / segments, float(r) / rings});
        }
    scene::GeometryElement element;
    // Must match the order in which the vertices were pushed, row by row: at(1, 0) is 201, the
    // first vertex of the second row.
    const auto at = [](int r, int s) { return std::uint32_t(r * (segments + 1) + s); };
    // Each grid cell gives two triangles that share the diagonal from (r, s) to (r + 1, s + 1). In
    // the first and last rows one of the two collapses at the pole, so the 50,000 include 400 with
    // practically no area.
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s)
            element.indices.insert(element.indices.end(), {at(r, s), at(r + 1, s), at(r + 1, s + 1), at(r, s),
                                                           at(r + 1, s + 1), at(r, s + 1)});
    geometry->elements.push_back(std::move(element));
    const auto material = geometry->firstMaterial();
    material->lightingModel = scene::LightingModel::physicallyBased;
    material->doubleSided = true;
    auto texture = std::make_shared<scene::Image>();
    texture->width = texture->height = 1024;
    texture->rgba.resize(1024 * 1024 * 4);
    for (size_t i = 0; i < texture->rgba.size(); i += 4) {
        const size_t x = (i / 4) % 1024, y = (i / 4) / 1024;
        // Red varies between 180 and 219 from texel to texel, so the texture is not one flat
        // colour: at x = 10, y = 0 it is 180 + 70 % 40 = 210.
        texture->rgba[i] = static_cast<std::uint8_t>(180 + (x * 7 + y * 3) % 40);
        texture->rgba[i + 1] = 140, texture->rgba[i + 2] = 120, texture->rgba[i + 3] = 255;
    }
    material->diffuse.setImage(texture);

    // Each target moves a band of the face, as expression shapes do.
    std::vector<std::vector<scene::Vec3>> targets(targetCount, std::vector<scene::Vec3>(geometry->vertexCount()));
    // The band of target t is centred on y = 0.1 - 0.003t, from 0.1 for the first to -0.095 for
    // the last, and reaches 0.02 to either side. Neighbouring bands therefore overlap, and many
    // vertices are moved by several targets at once. The test on z keeps the back of the head
    // still.
    for (int t = 0; t < targetCount; ++t)
        for (size_t v = 0; v < geometry->vertexCount(); ++v) {
            const scene::Vec3& p = geometry->positions[v];
            if (p.z > 0.02f && std::abs(p.y - 0.1f + 0.003f * float(t)) < 0.02f)
                targets[static_cast<size_t>(t)][v] = {0, 0.002f, 0.004f};
        }
    auto morpher = std::make_shared<scene::Morpher>();
    morpher->unifiesNormals = true;
    morpher->setTargets(std::move(targets));
    auto head = scene::Node::make("avatar");
    head->geometry = geometry;
    head->morpher = morpher;
    return head;
}

SceneView lightedView(const std::shared_ptr<scene::Node>& head)
{
    SceneView view;
    view.scene = std::make_shared<scene::Scene>();
    auto& root = *view.scene->rootNode();
    root.addChild(head);
    // Two lights from either side, both tilted by the same angle. Their type is left at its
    // default, while the ambient light below sets its own; avatarFrameParts tells them apart by
    // that type when it switches shadows.
    for (const float yaw : {-0.6f, 0.7f}) {
        auto light = scene::Node::make();
        light->light = std::make_shared<scene::Light>();
        light->light->intensity = 500;
        light->light->castsShadow = true;
        light->setEulerAngles({-0.4f, yaw, 0});
        root.addChild(light);
    }
    auto ambient = scene::Node::make();
    ambient->light = std::make_shared<scene::Light>();
    ambient->light->type = scene::LightType::ambient;
    ambient->light->intensity = 100;
    root.addChild(ambient);
    const auto background = scene::Image::filled(256, 256, 0.5f, 0.6f, 0.7f);
    view.scene->background.image = scene::blurred(*background, 9);
    view.scene->lightingEnvironment.image = background;
    view.pointOfView = scene::Node::make("camera");
    view.pointOfView->camera = std::make_shared<scene::Camera>();
    // The head's nearest point is about 0.55 - 0.12 = 0.43 from the camera, well between the two
    // planes. Seen from there its height spans about 25 degrees, which leaves a margin inside the
    // 30 of the field of view.
    view.pointOfView->camera->zNear = 0.001f;
    view.pointOfView->camera->zFar = 10;
    view.pointOfView->camera->fieldOfView = 30;
    view.pointOfView->setPosition({0, 0, 0.55f});
    root.addChild(view.pointOfView);
    return view;
}

// Plays both parts that the renderer needs: as delegate it names itself as the sink, and as sink
// it lets each finished picture go. The benchmark thus pays for producing a frame but not for
// encoding or showing it.
class DroppingSink : public FrameSink, public AvatarRendererDelegate {
public:
    void appendVideoSampleBuffer(std::shared_ptr<PixelBuffer> buffer, double) override
    {
        // Reading one byte keeps the picture observable to the compiler; the buffer must not be
        // empty.
        benchmark::DoNotOptimize(buffer->bytes[0]);
    }
    FrameSink* assetGenerator() override { return this; }
};

void avatarFrame(benchmark::State& state)
{
    const auto head = morphedHead();
    const SceneView view = lightedView(head);
    SCNAvatarRenderer renderer;
    auto sink = std::make_shared<DroppingSink>();
    renderer.setRendererDelegate(sink);
    int frame = 0;
    // The weights are 0.5 plus or minus 0.4, so they stay between 0.1 and 0.9 and no active target
    // ever drops to zero, which would change the amount of work from frame to frame.
    for (auto _ : state) {
        // New weights every frame, as live tracking sends them.
        for (int t = 0; t < activeTargets; ++t)
            head->morpher->setWeight(static_cast<size_t>(t * 3), 0.5f + 0.4f * std::sin(0.1f * float(frame + t)));
        renderer.renderFrame(&view, 0, false, frame++);
        // Called within the timed loop, so that work still pending from renderFrame is charged to
        // its own frame.
        renderer.finishFrames();
    }
    state.SetItemsProcessed(state.iterations());
}
// The wall clock decides the number of iterations and is the main figure; the processor time next
// to it sums all threads of the process.
BENCHMARK(avatarFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

/// Where the time goes: the same frame drawn by the scene renderer with the samples of the first argument, the two
/// shadows or none (second), and (third) 1 as it is, 0 without the lighting environment, 2 without the head, 3 with
/// an untextured head, 4 with a one-sided head, 5 shading every triangle where it lies instead of only those that
/// show. The processor time is the process's, the rasteriser's threads included.
void avatarFrameParts(benchmark::State& state)
{
    // Mesh and scene are built anew on each call, so the changes made below for one case do not
    // leak into the next.
    const auto head = morphedHead();
    const SceneView view = lightedView(head);
    const bool shadows = state.range(1) != 0;
    // The type test matters when shadows are on: without it the ambient light would be switched to
    // casting a shadow too.
    view.scene->rootNode()->forEach([shadows](scene::Node& node) {
        if (node.light)
            node.light->castsShadow = shadows && node.light->type == scene::LightType::directional;
    });
    // Only the lighting loses its picture. The backdrop is a separate, blurred image and is still
    // drawn.
    if (state.range(2) == 0)
        view.scene->lightingEnvironment.image.reset();
    head->hidden = state.range(2) == 2;
    if (state.range(2) == 3)
        head->geometry->firstMaterial()->diffuse.image.reset();
    if (state.range(2) == 4)
        head->geometry->firstMaterial()->doubleSided = false;

    scene::Renderer renderer(static_cast<int>(state.range(0)));
    renderer.setSkipsHiddenTriangles(state.range(2) != 5);
    // Four bytes a pixel with no padding between rows, which is why the row length passed to
    // render is 720 * 4; the two must change together.
    std::vector<std::uint8_t> pixels(720 * 480 * 4);
    int frame = 0;
    for (auto _ : state) {
        for (int t = 0; t < activeTargets; ++t)
            head->morpher->setWeight(static_cast<size_t>(t * 3), 0.5f + 0.4f * std::sin(0.1f * float(frame + t)));
        renderer.render(*view.scene, view.pointOfView.get(), 720, 480, scene::PixelLayout::xrgb, pixels.data(),
                        720 * 4);
        ++frame;
    }
}
// Cases are meant to be read in pairs that differ in one argument: the first against the second
// shows what skipping hidden triangles saves, the first against the third what shadows cost. The
// one-sample cases without shadows compare with {1, 0, 1}.
BENCHMARK(avatarFrameParts)
    ->Args({16, 1, 1})
    ->Args({16, 1, 5})
    ->Args({16, 0, 1})
    ->Args({1, 0, 1})
    ->Args({1, 0, 0})
    ->Args({1, 0, 2})
    ->Args({1, 0, 3})
    ->Args({1, 0, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

} // namespace
