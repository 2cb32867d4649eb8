// One virtual-camera frame of an avatar generated from a portrait: the kit makes the avatar through the core
// library, the loader builds its node, the interactive viewer frames and lights it on a background, and each frame
// sets 20 of its 51 face weights anew, renders off screen at 720 x 480 and reads the pixels back.
//
// Its yardstick, in the same run: the same triangles as that frame shows them, each node with its own diffuse
// picture, drawn by a plain program (position and texture lookup only) at the same size and samples, resolved and
// read back. It is written against OpenGL directly, not through the scene renderer, so that the renderer's own
// passes cannot hide in it.

#include "viewer/SceneViewer.h"

#include "defaults/UserDefaults.h"
#include "kit/Kit.h"
#include "kit/Queues.h"
#include "kit/Storage.h"
#include "kit/TarnwickWrapper.h"
#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Light.h"
#include "scene/Material.h"
#include "scene/Renderer.h"

#include <test_support/Files.h>

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <opencv2/imgcodecs.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

using namespace plumora;

namespace {

// Measures a generated avatar's frame in three ways: through the virtual camera's renderer,
// through the scene renderer with single costs switched off, and as a bare textured draw to
// compare with. The cases share one avatar and viewer, generated on first use, so whatever a case
// changes in the scene must be put back before it returns. In the first two, each iteration sets
// new face weights and then renders between the viewer's begin and end calls. The bare draw copies
// the meshes of one pose into buffers of its own OpenGL context and repeats only the drawing and
// the read-back.
constexpr int activeWeights = 20;

// It is both the renderer's delegate and the sink that the delegate hands out, so delivered frames
// end here without being kept.
class DroppingSink : public FrameSink, public AvatarRendererDelegate {
public:
    void appendVideoSampleBuffer(std::shared_ptr<PixelBuffer> buffer, double) override
    {
        // Reading one byte marks the picture as used; the buffer must hold at least that byte.
        benchmark::DoNotOptimize(buffer->bytes[0]);
    }
    FrameSink* assetGenerator() override { return this; }
};

std::shared_ptr<kit::AvatarModel> generate(const test_support::TemporaryDirectory& root)
{
    // The documents folder, the settings and the bundled resources are all pointed at the test's
    // own places before the first manager call.
    setenv("XDG_DOCUMENTS_DIR", (root / "Documents").c_str(), 1);
    kit::Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", root / "settings"));
    kit::setBundleResourcesFolder(test_support::buildPath("share/plumora"));
    // Turns a task into a blocking call: it runs the main queue on this thread until the
    // completion has stored a result or the limit passes. No result and a failed result both end
    // in the exception.
    const auto wait = [](const std::shared_ptr<kit::AvatarTask>& task) {
        std::optional<kit::Result<std::shared_ptr<kit::AvatarModel>>> result;
        task->completion([&result](const auto& done) { result = done; });
        kit::MainQueue::runUntil([&result] { return result.has_value(); }, 600);
        if (!result || !result->isSuccess())
            throw std::runtime_error("The avatar could not be generated");
        return result->value();
    };
    const auto frame = std::make_shared<kit::ImageFrame>(cv::imread(test_support::astronautPortrait));
    // Two tasks in sequence: the second takes the model that the first one made, so the first must
    // have completed.
    const auto created =
        wait(kit::AvatarManager::createAvatar(frame, "Default", "{}", {{"head_1.2", "base/mobile"}, nullptr}));
    return wait(kit::AvatarManager::downloadAvatar(created));
}

/// The made avatar in the interactive viewer, framed and lit as the call shows it; made once for all cases.
struct MadeAvatar {
    // Declared first and therefore destroyed last, after the avatar and viewer built from the
    // files in it.
    test_support::TemporaryDirectory root;
    std::shared_ptr<AvatarNode> avatar;
    std::shared_ptr<SCN3DAvatarViewer> viewer;

    MadeAvatar()
    {
        // As the application asks, before the first context.
        scene::preferRasteriserThreads();
        avatar = AvatarModelLoader::avatarNode(generate(root));
        viewer = SCN3DAvatarViewer::make({0, 0, 720, 480});
        viewer->setAvatarNode(avatar);
        viewer->setContentAreaField({0, 0, 720, 480});
        viewer->setAvatarBackgroundId("bg5");
        // The background's lighting image may arrive through the main queue after the call above.
        // Waiting for it here keeps its loading out of the timed frames and lets them be lit by it
        // from the start.
        kit::MainQueue::runUntil([this] { return viewer->sceneView.scene->lightingEnvironment.image != nullptr; }, 10);
    }

    static MadeAvatar& shared()
    {
        static MadeAvatar made;
        return made;
    }

    void setWeights(int frame)
    {
        std::vector<double> weights(51, 0);
        // Fills the even places 0 to 38 and leaves the other 31 at zero. The values stay between
        // 0.1 and 0.9, so the chosen weights are never idle. At frame 0, place 0 gets 0.5 and
        // place 2 gets 0.5 + 0.4 sin 0.1, about 0.54; one frame later place 0 has that 0.54, so
        // successive frames always differ.
        for (int w = 0; w < activeWeights; ++w)
            weights[static_cast<size_t>(w * 2)] = 0.5 + 0.4 * std::sin(0.1 * (frame + w));
        avatar->setBlendshapes(AvatarBlendshapes::initWithAppleBlendshapes(weights), std::vector<scene::Mat4>(5));
    }
};

/// The nodes that the frame draws: shown, with geometry and not fully transparent.
std::vector<scene::Node*> drawnNodes(scene::Node& root)
{
    std::vector<scene::Node*> nodes;
    // The lambda receives itself as a parameter because it cannot otherwise call itself by name.
    const auto walk = [&nodes](auto& self, scene::Node& node, float opacity) -> void {
        // Returning here leaves out the whole subtree, whatever the children's own flags say.
        if (node.hidden)
            return;
        // Opacity multiplies down the tree: 0.5 under 0.5 gives 0.25, and below a parent at 0
        // nothing is collected.
        opacity *= node.opacity;
        if (node.geometry && opacity > 0 && !node.geometry->positions.empty())
            nodes.push_back(&node);
        for (const auto& child : node.children())
            self(self, *child, opacity);
    };
    walk(walk, root, 1);
    return nodes;
}

double triangleCount(const std::vector<scene::Node*>& nodes)
{
    double triangles = 0;
    // Three corners make a triangle, so a node with 6 corners adds 2.
    for (const scene::Node* node : nodes)
        triangles += static_cast<double>(scene::triangleCorners(node->geometry->elements).size() / 3);
    return triangles;
}

void generatedAvatarFrame(benchmark::State& state)
{
    MadeAvatar& made = MadeAvatar::shared();
    auto renderer = std::make_shared<SCNAvatarRenderer>();
    // This variable keeps the sink alive for the whole loop, whether or not the renderer holds its
    // delegate.
    auto sink = std::make_shared<DroppingSink>();
    renderer->setRendererDelegate(sink);
    state.counters["triangles"] = triangleCount(drawnNodes(*made.viewer->sceneView.scene->rootNode()));
    int frame = 0;
    for (auto _ : state) {
        made.setWeights(frame);
        made.viewer->beginOffscreenFrame();
        renderer->renderFrame(&made.viewer->sceneView, 0, false, frame++);
        // Finishing inside the loop charges each frame's outstanding work to its own iteration
        // rather than to a later one.
        renderer->finishFrames();
        made.viewer->endOffscreenFrame();
    }
}
// The wall clock decides how many iterations run, while the processor time reported covers all
// threads of the process, including any that rasterise.
BENCHMARK(generatedAvatarFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

/// Where the time goes: the same frame through the scene renderer alone (1 sample when the first argument is 1, else
/// the call's), without the shadows (second argument 0), without the lighting environment (third 0), shading every
/// triangle where it lies instead of only those that show (fourth 0), and with every surface unlit (fifth 1).
void generatedAvatarFrameParts(benchmark::State& state)
{
    MadeAvatar& made = MadeAvatar::shared();
    scene::Scene& scene = *made.viewer->sceneView.scene;
    // The lights belong to the shared scene, so their settings are noted here and restored after
    // the loop.
    std::vector<std::pair<scene::Light*, bool>> shadows;
    scene.rootNode()->forEach([&shadows](scene::Node& node) {
        if (node.light)
            shadows.emplace_back(node.light.get(), node.light->castsShadow);
    });
    // All models are recorded before any is changed. A material used by two nodes appears twice,
    // both times with its original model, so restoring it twice does no harm.
    std::vector<std::pair<scene::Material*, scene::LightingModel>> models;
    for (scene::Node* node : drawnNodes(*scene.rootNode()))
        for (const auto& material : node->geometry->materials)
            if (material)
                models.emplace_back(material.get(), material->lightingModel);
    const scene::LightingEnvironment environment = scene.lightingEnvironment;
    // The argument can only switch a shadow off; a light that cast none at the start still casts
    // none.
    for (auto& [light, casts] : shadows)
        light->castsShadow = casts && state.range(1) != 0;
    if (state.range(2) == 0)
        scene.lightingEnvironment = {};
    if (state.range(4) == 1)
        for (auto& [material, model] : models)
            material->lightingModel = scene::LightingModel::constant;

    // Only 1 is taken literally. The 4 in the argument lists selects the call's own sample
    // constant, whatever its value.
    scene::Renderer renderer(state.range(0) == 1 ? 1 : SCNAvatarRenderer::antialiasingSamples);
    renderer.setSkipsHiddenTriangles(state.range(3) != 0);
    std::vector<std::uint8_t> pixels(720 * 480 * 4);
    int frame = 0;
    for (auto _ : state) {
        made.setWeights(frame++);
        made.viewer->beginOffscreenFrame();
        renderer.render(scene, made.viewer->sceneView.pointOfView.get(), 720, 480, scene::PixelLayout::xrgb,
                        pixels.data(), 720 * 4);
        made.viewer->endOffscreenFrame();
    }
    for (auto& [light, casts] : shadows)
        light->castsShadow = casts;
    for (auto& [material, model] : models)
        material->lightingModel = model;
    scene.lightingEnvironment = environment;
}
// The first row is the reference, and each of the next four changes one argument from it. The last
// row drops shadows, environment and shading together, which leaves the cost of unlit surfaces.
BENCHMARK(generatedAvatarFrameParts)
    ->Args({4, 1, 1, 1, 0})
    ->Args({1, 1, 1, 1, 0})
    ->Args({4, 0, 1, 1, 0})
    ->Args({4, 1, 0, 1, 0})
    ->Args({4, 1, 1, 0, 0})
    ->Args({4, 0, 0, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

/// A display-less OpenGL 3.3 context of its own.
class PlainContext {
public:
    PlainContext()
    {
        display_ = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        // The API must be bound before the context is created, since EGL otherwise creates one for
        // OpenGL ES.
        if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_API))
            throw std::runtime_error("no display-less EGL");
        const EGLint attributes[] = {
            EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        // Without a configuration or a surface there is no default framebuffer, so drawing has to
        // go to framebuffer objects.
        context_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (context_ == EGL_NO_CONTEXT || !eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
            throw std::runtime_error("no OpenGL 3.3 context");
    }
    ~PlainContext()
    {
        // The context is released first, because EGL puts off destroying one that is still
        // current.
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display_, context_);
    }
    // A copy would destroy the same context a second time.
    PlainContext(const PlainContext&) = delete;
    PlainContext& operator=(const PlainContext&) = delete;

private:
    EGLDisplay display_;
    EGLContext context_;
};

// Needs a current context. The null length given to glShaderSource means that the text ends at its
// terminating zero.
GLuint compiledProgram(const char* vertex, const char* fragment)
{
    const auto stage = [](GLenum kind, const char* text) {
        const GLuint shader = glCreateShader(kind);
        glShaderSource(shader, 1, &text, nullptr);
        glCompileShader(shader);
        GLint ok = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (!ok)
            throw std::runtime_error("the plain program does not compile");
        return shader;
    };
    const GLuint program = glCreateProgram();
    glAttachShader(program, stage(GL_VERTEX_SHADER, vertex));
    glAttachShader(program, stage(GL_FRAGMENT_SHADER, fragment));
    glLinkProgram(program);
    return program;
}

// Locations 0 and 1 must match the attribute numbers used when the buffers are set up in
// plainTexturedDraw.
constexpr const char* plainVertex = R"(#version 330 core
layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec2 aTexcoord;
uniform mat4 uViewProjection;
out vec2 vTexcoord;
void main()
{
    vTexcoord = aTexcoord;
    gl_Position = uViewProjection * vec4(aPosition, 1.0);
}
)";

constexpr const char* plainFragment = R"(#version 330 core
in vec2 vTexcoord;
uniform sampler2D uImage;
out vec4 fragColor;
void main()
{
    fragColor = texture(uImage, vTexcoord);
}
)";

/// The yardstick: every triangle of the frame drawn once, textured and unlit, with the frame's size, samples,
/// depth test, resolve and read-back.
void plainTexturedDraw(benchmark::State& state)
{
    MadeAvatar& made = MadeAvatar::shared();
    // One fixed pose is enough: deforming happens before the loop and is no part of this measure.
    made.setWeights(0);
    made.viewer->beginOffscreenFrame();
    const SceneView& view = made.viewer->sceneView;
    const scene::Node& eye = *view.pointOfView;
    // The view matrix is the inverse of the camera's world transform and stands before the
    // projection. The product is later uploaded with GL_FALSE, untransposed, so the order here and
    // that flag belong together. The float division gives 1.5, where integers would give 1.
    const scene::Mat4 viewProjection = scene::inverse(eye.worldTransform()) * eye.camera->projection(720.0f / 480.0f);
    const std::vector<scene::Node*> nodes = drawnNodes(*view.scene->rootNode());
    state.counters["triangles"] = triangleCount(nodes);

    PlainContext context;
    GLint most = 1;
    glGetIntegerv(GL_MAX_SAMPLES, &most);
    // Asking for more samples than the driver offers would be an OpenGL error, so the count is
    // capped: a wish for 4 on a driver that offers 2 gives 2. The counter shows what was used.
    const int samples = std::min(SCNAvatarRenderer::antialiasingSamples, static_cast<int>(most));
    state.counters["samples"] = samples;
    struct Draw {
        GLuint vertexArray = 0, buffers[3] = {}, texture = 0;
        GLsizei count = 0;
    };
    std::vector<Draw> draws;
    for (scene::Node* node : nodes) {
        // The vertex shader applies no matrix for each node, so these positions have to be in
        // world space already.
        const scene::DeformedMesh mesh = scene::deformedMesh(*node);
        const scene::Geometry& geometry = *node->geometry;
        Draw draw;
        glGenVertexArrays(1, &draw.vertexArray);
        glBindVertexArray(draw.vertexArray);
        glGenBuffers(3, draw.buffers);
        glBindBuffer(GL_ARRAY_BUFFER, draw.buffers[0]);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh.positions.size() * sizeof(scene::Vec3)),
                     mesh.positions.data(), GL_STATIC_DRAW);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        std::vector<scene::Vec2> texcoords = geometry.texcoords;
        // Brings the list to one entry per vertex: 100 positions without texture coordinates get
        // 100 default ones. A shorter buffer would let the draw read past its end.
        texcoords.resize(geometry.positions.size());
        glBindBuffer(GL_ARRAY_BUFFER, draw.buffers[1]);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(texcoords.size() * sizeof(scene::Vec2)), texcoords.data(),
                     GL_STATIC_DRAW);
        glEnableVertexAttribArray(1);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        const std::vector<std::uint32_t> corners = scene::triangleCorners(geometry.elements);
        draw.count = static_cast<GLsizei>(corners.size());
        // The vertex array bound above remembers this index buffer, so the draw loop needs to bind
        // only the vertex array.
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, draw.buffers[2]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(corners.size() * sizeof(std::uint32_t)),
                     corners.data(), GL_STATIC_DRAW);
        const std::shared_ptr<scene::Material> material =
            geometry.materials.empty() ? nullptr : geometry.materials.front();
        // A node without a picture gets a single white pixel, so it still goes through the same
        // texture lookup as the others.
        const std::shared_ptr<const scene::Image> picture =
            material && material->diffuse.image ? material->diffuse.image : scene::Image::filled(1, 1, 1, 1, 1);
        glGenTextures(1, &draw.texture);
        glBindTexture(GL_TEXTURE_2D, draw.texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, picture->width, picture->height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     picture->rgba.data());
        // The minifying filter below reads the smaller levels; without them the texture would be
        // incomplete and sample as black.
        glGenerateMipmap(GL_TEXTURE_2D);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        draws.push_back(draw);
    }
    made.viewer->endOffscreenFrame();
    glBindVertexArray(0);

    // The depth parameter works both ways: a value other than 0 asks for a depth buffer and is
    // replaced by its name, while 0 leaves the target without one. A count of 0 gives storage with
    // a single sample.
    const auto target = [](GLuint& framebuffer, GLuint& color, GLuint& depth, int count) {
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glGenRenderbuffers(1, &color);
        glBindRenderbuffer(GL_RENDERBUFFER, color);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, count, GL_RGBA8, 720, 480);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color);
        if (depth == 0)
            return;
        glGenRenderbuffers(1, &depth);
        glBindRenderbuffer(GL_RENDERBUFFER, depth);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, count, GL_DEPTH_COMPONENT24, 720, 480);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
    };
    // The 1 is no buffer name, only the request for depth that the lambda overwrites.
    GLuint multisampled = 0, multisampledColor = 0, multisampledDepth = 1;
    GLuint resolved = 0, resolvedColor = 0, noDepth = 0;
    target(multisampled, multisampledColor, multisampledDepth, samples > 1 ? samples : 0);
    target(resolved, resolvedColor, noDepth, 0);
    const GLuint program = compiledProgram(plainVertex, plainFragment);
    glUseProgram(program);
    glUniformMatrix4fv(glGetUniformLocation(program, "uViewProjection"), 1, GL_FALSE, viewProjection.m.data());
    glUniform1i(glGetUniformLocation(program, "uImage"), 0);
    std::vector<std::uint8_t> pixels(720 * 480 * 4);
    for (auto _ : state) {
        glBindFramebuffer(GL_FRAMEBUFFER, multisampled);
        glViewport(0, 0, 720, 480);
        glEnable(GL_DEPTH_TEST);
        glClearColor(0.3f, 0.3f, 0.3f, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        for (const Draw& draw : draws) {
            glBindVertexArray(draw.vertexArray);
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, draw.texture);
            glDrawElements(GL_TRIANGLES, draw.count, GL_UNSIGNED_INT, nullptr);
        }
        // glReadPixels cannot read a multisampled framebuffer, so the samples are first resolved
        // by a blit between rectangles of equal size, and the read binding then moves to the
        // resolved target.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, multisampled);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolved);
        glBlitFramebuffer(0, 0, 720, 480, 0, 0, 720, 480, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, resolved);
        // Reading into ordinary memory waits until the drawing is complete, so the iteration
        // covers the rendering and not just the issuing of commands.
        glReadPixels(0, 0, 720, 480, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        benchmark::DoNotOptimize(pixels[0]);
    }
    // OpenGL keeps an error flag until it is asked for, so this one check also catches errors from
    // the set-up and from earlier iterations.
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("OpenGL failed");
}
BENCHMARK(plainTexturedDraw)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

} // namespace
