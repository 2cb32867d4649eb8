/*
 * Draws a scene into the caller's pixels through an off-screen OpenGL context that needs no
 * window. A frame flattens the node tree into lists of items and lights, refreshes the vertex
 * buffers, renders shadow maps and finds the opaque triangles that show. It then shades opaque
 * surfaces, background picture and blended surfaces in that order, resolves the samples and reads
 * them back. Meshes, textures, programs and backdrops are cached between frames, with weak
 * pointers to tell a new object at an old address. The steps share OpenGL state and the item list,
 * so their order matters.
 */
#include "scene/Renderer.h"

#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Light.h"
#include "scene/Material.h"
#include "scene/Node.h"
#include "scene/Scene.h"

#include "MeshDeformer.h"
#include "ShaderPrograms.h"
#include "Shaders.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plumora::scene {
namespace {

// walk() leaves out directional lights past this count. surfaceProgram() repeats the figure as a
// literal 4, so the two change together.
constexpr int maximumLights = 4;
// Also the number of shadow maps that useSurfaceProgram() binds. Lights that ask for a shadow
// after the first two are drawn without one.
constexpr int maximumShadows = 2;
// The intensity that leaves a light's colour as it is: 500 halves it, 2000 doubles it.
constexpr float fullLightIntensity = 1000;

// Texture units: one per material property, then the environment and the shadow maps.
constexpr int environmentUnit = 8;
// The shadow maps take units 9 and 10, one for each of maximumShadows.
constexpr int shadowUnit = 9;

/// One node's geometry on the device.
struct GpuMesh {
    // The cache is keyed by the node's address, which a later node may get again. The weak pointer
    // tells the two apart without keeping the node alive.
    std::weak_ptr<Node> node;
    const Geometry* geometry = nullptr;
    std::uint64_t revision = 0;
    GLuint vertexArray = 0;
    // In the order of the attribute locations: positions, normals, texture coordinates, tangents,
    // colours. The last three stay unfilled when the geometry lacks them.
    GLuint buffers[5] = {};
    std::vector<GLuint> indexBuffers;
    std::unique_ptr<MeshDeformer> deformer;
    /// Per element: the triangles found visible in this frame, and how many; -1 draws the whole element.
    std::vector<GLuint> visibleBuffers;
    // Counts indices, not triangles; 0 makes drawSurfaces() skip the element.
    std::vector<GLsizei> visibleCounts;
    // Makes updateMeshes() upload once more after a deformation ends, as the buffers then still
    // hold the last deformed shape.
    bool wasDeformed = false;
    // Set by meshFor() and cleared by releaseUnused(), which frees a mesh that the frame never
    // asked for.
    bool used = false;
    /// The box of the vertices as last uploaded, in the space they were uploaded in.
    BoundingBox box;

    GpuMesh() = default;
    GpuMesh(const GpuMesh&) = delete;
    // Deletes OpenGL names, so the renderer's context has to be current whenever a mesh leaves the
    // cache. OpenGL ignores the name 0, which covers a mesh that was built only in part.
    ~GpuMesh()
    {
        glDeleteVertexArrays(1, &vertexArray);
        glDeleteBuffers(5, buffers);
        glDeleteBuffers(static_cast<GLsizei>(indexBuffers.size()), indexBuffers.data());
        glDeleteBuffers(static_cast<GLsizei>(visibleBuffers.size()), visibleBuffers.data());
    }
};

struct GpuTexture {
    std::weak_ptr<const Image> image;
    std::weak_ptr<const Image> partner; ///< The picture packed into this one's alpha, if any.
    GLuint id = 0;
    std::optional<Vec3> mean; ///< Of a colour picture, in linear light, as its last mipmap level holds it.
    bool used = false;
    GpuTexture() = default;
    GpuTexture(const GpuTexture&) = delete;
    ~GpuTexture() { glDeleteTextures(1, &id); }
};

/// A node to draw, with what it inherits from its ancestors.
struct DrawItem {
    Node* node;
    Mat4 world;
    float opacity;
    // One blended material makes the whole node blended, so all of its elements are drawn after
    // the background.
    bool blended;
    size_t order;
};

struct LightItem {
    Vec3 direction; ///< Where the light travels, in world space.
    Vec3 color;
    // The slot of this light's shadow map, or -1 for none. It is compiled into the surface
    // programs.
    int shadow = -1;
    const Light* light = nullptr;
};

template <typename T>
void upload(GLuint buffer, const std::vector<T>& data, GLenum usage)
{
    // Replaces the buffer's whole storage, so the new data may have another length than the old,
    // and leaves the buffer bound.
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(T)), data.data(), usage);
}

GLenum glWrap(WrapMode mode)
{
    switch (mode) {
    case WrapMode::clamp: return GL_CLAMP_TO_EDGE;
    case WrapMode::mirror: return GL_MIRRORED_REPEAT;
    case WrapMode::repeat: return GL_REPEAT;
    }
    return GL_REPEAT;
}

GLenum glPrimitive(PrimitiveType type)
{
    switch (type) {
    case PrimitiveType::triangles: return GL_TRIANGLES;
    case PrimitiveType::triangleStrip: return GL_TRIANGLE_STRIP;
    case PrimitiveType::lines: return GL_LINES;
    case PrimitiveType::points: return GL_POINTS;
    }
    return GL_POINTS;
}

/// An orthographic view of the sphere along the direction, in the row convention, depth -1 to 1.
Mat4 shadowViewProjection(const Vec3& direction, const BoundingSphere& sphere)
{
    // The view looks down its own negative z axis, so its z axis points back to where the light
    // comes from.
    const Vec3 back = normalized(-direction);
    // For a light that travels almost straight up or down, the cross product with the y axis would
    // all but vanish. Direction (0, -1, 0) gives back.y = 1 and so takes the x axis as its
    // reference.
    const Vec3 reference = std::abs(back.y) < 0.99f ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
    const Vec3 right = normalized(cross(reference, back));
    const Vec3 up = cross(back, right);
    Mat4 view;
    // Columns are the light's axes, so a point's coordinates along them come out.
    view.m = {right.x, up.x, back.x, 0, right.y, up.y, back.y, 0, right.z, up.z, back.z, 0, 0, 0, 0, 1};
    const Vec3 center = view.transformPoint(sphere.center);
    // The floor keeps a sphere of radius 0 from causing a division by zero, and the margin of 5
    // per cent keeps the casters off the map's edge.
    const float r = std::max(sphere.radius, 1e-4f) * 1.05f;
    // Centres the sphere and scales it into the range -1 to 1. View z grows towards the light, so
    // it is negated: the side nearest to the light gets a depth of about -0.95 and the far side
    // 0.95.
    Mat4 projection = Mat4::translation(-center) * Mat4::scaling({1 / r, 1 / r, -1 / r});
    return view * projection;
}

} // namespace

class Renderer::Impl {
public:
    // The order is fixed: display, API, context, context made current, and only then the first
    // OpenGL call. The surfaceless platform provides no window surface, so all drawing goes to
    // frame buffer objects.
    explicit Impl(int requestedSamples)
    {
        display_ = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr))
            failOpenGl("no display-less EGL device");
        // The bound API decides what kind of context eglCreateContext() makes; without this call
        // it would be OpenGL ES.
        if (!eglBindAPI(EGL_OPENGL_API))
            failOpenGl("EGL offers no desktop OpenGL");
        const EGLint attributes[] = {
            EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        // No config is needed, as the context is never tied to an EGL surface.
        context_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (context_ == EGL_NO_CONTEXT)
            failOpenGl("no OpenGL 3.3 core context");
        makeCurrent();
        GLint most = 1;
        glGetIntegerv(GL_MAX_SAMPLES, &most);
        // Asking for 16 samples where the device offers 8 gives 8, and 0 or less gives 1.
        // samples() reports this result, not the request.
        samples_ = std::clamp(requestedSamples, 1, std::max(1, most));

        depth_ = Program(shaders::depthVertex, shaders::depthFragment);
        // The surfaces' own vertex stage, so that the numbered triangles cover exactly what the frame's do.
        triangleIds_ = Program(surfaceVertexSource({}), shaders::triangleIdFragment);
        triangleGather_ = Program(shaders::backgroundVertex, shaders::triangleGatherFragment);
        textureLevel_ = Program(shaders::backgroundVertex, shaders::textureLevelFragment);
        background_ = Program(shaders::backgroundVertex, shaders::backgroundFragment);
        backdropProgram_ = Program(shaders::farVertex, shaders::backdropFragment);
        glGenVertexArrays(1, &emptyArray_);
        // Indexed by the numeric values of the wrap modes for S and T, so WrapMode has to stay
        // within 0 to 2. A sampler object overrides the texture's own settings, so one texture can
        // be laid on with different wraps.
        for (int s = 0; s < 3; ++s)
            for (int t = 0; t < 3; ++t) {
                GLuint& sampler = samplers_[s][t];
                glGenSamplers(1, &sampler);
                glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, static_cast<GLint>(glWrap(WrapMode(s))));
                glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, static_cast<GLint>(glWrap(WrapMode(t))));
                glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
                glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            }
        // One opaque white texel, bound where a unit has no picture of its own, so that a lookup
        // there reads 1 in all channels.
        whiteTexture_ = makeTexture(*Image::filled(1, 1, 1, 1, 1), false);
        for (int i = 0; i < maximumShadows; ++i)
            dummyShadow_[i] = makeShadowTexture(1);
    }

    ~Impl()
    {
        // Everything below deletes names that belong to this context, so it has to be current
        // first.
        makeCurrent();
        meshes_.clear();
        textures_.clear();
        packedTextures_.clear();
        releaseTargets();
        for (auto& row : samplers_)
            glDeleteSamplers(3, row);
        glDeleteVertexArrays(1, &emptyArray_);
        glDeleteTextures(1, &whiteTexture_);
        glDeleteTextures(maximumShadows, dummyShadow_);
        for (auto& shadow : shadows_) {
            glDeleteFramebuffers(1, &shadow.framebuffer);
            glDeleteTextures(1, &shadow.texture);
        }
        // Programs are OpenGL objects too. Left to the members' own destructors they would go
        // after this body, when the context no longer exists, so they are emptied here.
        surfaces_.clear();
        depth_ = Program();
        triangleIds_ = Program();
        triangleGather_ = Program();
        textureLevel_ = Program();
        background_ = Program();
        backdropProgram_ = Program();
        // A context that is still current would only be marked for destruction, so it is released
        // first. The display stays initialised: EGL gives other renderers of the process the same
        // one, and ending it would take it from them.
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display_, context_);
    }

    int samples() const { return samples_; }

    // Takes effect at the next frame. With skipping off, findVisibleTriangles() leaves all
    // elements to be drawn whole.
    void setSkipsHiddenTriangles(bool skips) { skipsHiddenTriangles_ = skips; }

    void render(const Scene& scene, const Node* pointOfView, int width, int height, PixelLayout layout,
                std::uint8_t* pixels, size_t bytesPerRow, BackgroundVariant* variant)
    {
        // OpenGL takes the row pitch in whole pixels, hence the multiple of 4. A width of 100
        // needs at least 400 bytes a row; 404 makes rows of 101 pixels with the last one left
        // untouched.
        if (width <= 0 || height <= 0 || bytesPerRow < static_cast<size_t>(width) * 4 || bytesPerRow % 4 != 0)
            throw std::runtime_error("A frame needs a positive size and rows of at least 4 bytes per pixel");
        makeCurrent();
        prepareTargets(width, height);
        collect(*scene.rootNode());
        // A given node without a camera still sets the viewpoint, and the default camera supplies
        // the projection. A scene with no camera at all is seen from the origin.
        const Node* eye = pointOfView != nullptr ? pointOfView : firstCamera(*scene.rootNode());
        const Camera fallback;
        const Camera& camera = eye != nullptr && eye->camera ? *eye->camera : fallback;
        const Mat4 eyeWorld = eye != nullptr ? eye->worldTransform() : Mat4::identity();
        // Rows are read back top first, so the picture is drawn upside down (which turns the winding round).
        const Mat4 flip = Mat4::scaling({1, -1, 1});
        // Reads from left to right for row vectors: world to eye, eye to clip space, then y turned
        // over.
        const Mat4 viewProjection =
            inverse(eyeWorld) * camera.projection(static_cast<float>(width) / static_cast<float>(height)) * flip;

        // Comes before the shadows, which are fitted to the meshes' boxes, and before the
        // visibility pass, which draws the uploaded vertices.
        updateMeshes();
        renderShadows();
        // True when the pass has left its depths in the frame's own depth buffer, which it shares.
        // Clearing the depth below would throw them away.
        const bool depthDrawn = findVisibleTriangles(viewProjection, width, height);
        // Done before the frame's buffer is bound, since the first call for a picture binds a
        // frame buffer and a viewport of its own.
        if (hasEnvironment(scene))
            irradiance_ =
                environmentMean(scene.lightingEnvironment.image, environmentLevels(*scene.lightingEnvironment.image));

        // Draws into a frame buffer of its own when the picture has changed, so this too comes
        // before the frame's is bound.
        prepareBackdrop(backdrops_[0], scene.background, camera.saturation, width, height);
        glBindFramebuffer(GL_FRAMEBUFFER, multisampled_.framebuffer);
        glViewport(0, 0, width, height);
        glDepthMask(GL_TRUE);
        glClearDepth(1);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        // A background picture reaches every sample that no opaque surface takes, so the colour needs no clearing
        // then: on a software rasteriser that is a pass over every sample of the frame.
        const bool withBackdrop = scene.background.image != nullptr;
        GLbitfield clearing = depthDrawn ? 0 : GL_DEPTH_BUFFER_BIT;
        if (!withBackdrop) {
            const Vec4 clear = encodeColor(scene.background.color, camera.saturation);
            glClearColor(clear.x, clear.y, clear.z, 1);
            clearing |= GL_COLOR_BUFFER_BIT;
        }
        if (clearing != 0)
            glClear(clearing);
        // The alpha stays the 1 that the frame's targets were cleared to, so that every pixel reads back opaque.
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
        // The background takes the camera's saturation in any case; saturatesSurfaces decides for
        // the surfaces alone.
        drawSurfaces(scene, viewProjection, eyeWorld.translationPart(),
                     camera.saturatesSurfaces ? camera.saturation : 1.0f, withBackdrop);

        glBindFramebuffer(GL_READ_FRAMEBUFFER, multisampled_.framebuffer);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolved_.framebuffer);
        // glReadPixels() cannot read a multisampled buffer, so the samples are first averaged into
        // the plain one. Such a blit needs the same size on both sides.
        glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, resolved_.framebuffer);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(bytesPerRow / 4));
        // The frame's own byte order reads back as a plain copy; other orders cost the driver a conversion of every
        // pixel, which the loop below does in a fraction of the time.
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        // Back to packed rows, which the read-backs of the triangle table and of the variant count
        // on.
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        // Turns the pixels in place, `width` of them in each row, so padding at the end of a row
        // stays as it was.
        if (layout == PixelLayout::xrgb)
            for (int y = 0; y < height; ++y)
                rgbaToXrgb(pixels + static_cast<size_t>(y) * bytesPerRow, static_cast<size_t>(width));
        // Must follow the read-back above, as it paints over the background samples of the frame.
        // The variant comes out as R, G, B, A whatever the layout.
        if (variant != nullptr)
            variant->drawn = drawVariant(scene, camera.saturation, width, height, *variant);
        releaseUnused();
        // Asked once a frame, so an error from any step above surfaces here, after the pixels have
        // been written.
        const GLenum error = glGetError();
        if (error != GL_NO_ERROR)
            failOpenGl("error " + std::to_string(error) + " while rendering");
    }

private:
    struct Target {
        GLuint framebuffer = 0, color = 0, depth = 0;
    };
    /// A background picture as a frame shows it, one texel a pixel, with what it was drawn from.
    struct Backdrop {
        GLuint framebuffer = 0, texture = 0;
        int width = 0, height = 0;
        bool drawn = false;
        std::weak_ptr<const Image> image;
        Vec4 color;
        Mat4 transform;
        float saturation = 1;
    };
    struct Shadow {
        GLuint framebuffer = 0, texture = 0;
        int size = 0;
        Mat4 viewProjection;
        float normalOffset = 0;
        Vec4 color;
    };

    // Which context is current is a matter of the calling thread, so render() and the destructor
    // ask for it anew each time. EGL refuses while the context is current on another thread.
    void makeCurrent()
    {
        if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
            failOpenGl("the context cannot be made current");
    }

    // Builds the buffers that depend on the frame's size, and only when that changes. With a
    // single sample the triangle buffers are not made, which leaves tableSamples_ at 0 and the
    // visibility pass off.
    void prepareTargets(int width, int height)
    {
        if (width == width_ && height == height_)
            return;
        // Also sets the stored size to 0, so the new size is stored after this call.
        releaseTargets();
        width_ = width, height_ = height;
        // Leaves the new target's frame buffer bound, which the clear after the first call relies
        // on.
        const auto make = [&](Target& target, int samples, GLenum format, bool depth) {
            glGenFramebuffers(1, &target.framebuffer);
            glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
            glGenRenderbuffers(1, &target.color);
            glBindRenderbuffer(GL_RENDERBUFFER, target.color);
            glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, format, width, height);
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, target.color);
            if (depth) {
                glGenRenderbuffers(1, &target.depth);
                glBindRenderbuffer(GL_RENDERBUFFER, target.depth);
                glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT24, width, height);
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, target.depth);
            }
            if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
                failOpenGl("the off-screen frame buffer is incomplete");
        };
        // A multisampled buffer of one sample still has several with some drivers: one sample asks for none.
        const int samples = samples_ > 1 ? samples_ : 0;
        make(multisampled_, samples, GL_RGBA8, true);
        // Opaque from the start: no draw writes the alpha.
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        // Reaches multisampled_, which make() has just left bound, and so must come before
        // resolved_ is made. The alpha of 1 written here is the one that all later frames of this
        // size read back.
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        for (Backdrop& backdrop : backdrops_)
            backdrop.drawn = false;
        make(resolved_, 0, GL_RGBA8, false);
        if (samples_ <= 1)
            return;
        // Four unsigned 32-bit channels a pixel, one for the triangle number of each sample.
        make(triangleTable_, 0, GL_RGBA32UI, false);

        // The triangle numbers go to a multisampled picture with the frame's own samples, so that a shader can
        // gather them into the table.
        glGenFramebuffers(1, &triangleSamples_.framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, triangleSamples_.framebuffer);
        glGenTextures(1, &triangleSamples_.color);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, triangleSamples_.color);
        glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, samples_, GL_RGBA8, width, height, GL_TRUE);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE, triangleSamples_.color,
                               0);
        // The frame's own depth, so that the frame finds its opaque triangles' depths there already.
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, multisampled_.depth);
        GLint frameSamples = 0, triangleSamples = 0;
        // Drivers may round a requested sample count up, and not necessarily alike for textures
        // and renderbuffers. The pass shares one depth buffer between both, so the actual counts
        // are compared. GL_SAMPLES refers to the frame buffer bound at that moment.
        glGetIntegerv(GL_SAMPLES, &triangleSamples);
        glBindFramebuffer(GL_FRAMEBUFFER, multisampled_.framebuffer);
        glGetIntegerv(GL_SAMPLES, &frameSamples);
        glBindFramebuffer(GL_FRAMEBUFFER, triangleSamples_.framebuffer);
        // The table holds four samples a pixel.
        tableSamples_ = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE &&
                                frameSamples == triangleSamples && frameSamples > 1 && frameSamples <= 4
                            ? frameSamples
                            : 0;
    }

    /// Moves each pixel's R, G, B, A bytes to X, R, G, B, with X the alpha byte: a turn of each pixel's four bytes,
    /// which the compiler does for many pixels at once.
    static void rgbaToXrgb(std::uint8_t* row, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            std::uint32_t pixel;
            // Copied through memcpy(), as a byte pointer promises no alignment for 32-bit access.
            std::memcpy(&pixel, row + i * 4, 4);
            // On a little-endian machine the bytes 10 20 30 FF (hexadecimal) load as FF302010. The
            // turn gives 302010FF, which is stored as FF 10 20 30.
            if constexpr (std::endian::native == std::endian::little)
                pixel = (pixel << 8) | (pixel >> 24);
            else
                pixel = (pixel >> 8) | (pixel << 24);
            std::memcpy(row + i * 4, &pixel, 4);
        }
    }

    /// The background picture as the frame shows it, one texel a pixel, drawn again only when it changes: the
    /// frame then takes it a texel a pixel where no opaque surface lies, which costs less than shading it.
    void prepareBackdrop(Backdrop& backdrop, const Background& background, float saturation, int width, int height)
    {
        if (!background.image)
            return;
        // The size needs no comparison here, since prepareTargets() resets the backdrops when it
        // changes. Locking the weak pointer makes a new picture at an old address count as a
        // change.
        if (backdrop.drawn && backdrop.image.lock() == background.image && backdrop.color == background.color &&
            backdrop.transform.m == background.contentsTransform.m && backdrop.saturation == saturation)
            return;
        if (backdrop.texture == 0) {
            glGenFramebuffers(1, &backdrop.framebuffer);
            glGenTextures(1, &backdrop.texture);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, backdrop.framebuffer);
        glBindTexture(GL_TEXTURE_2D, backdrop.texture);
        if (backdrop.width != width || backdrop.height != height) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            // The default minifying filter expects mipmaps, which this texture does not have.
            // Nearest also keeps each texel to its own pixel.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, backdrop.texture, 0);
            if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
                failOpenGl("the background's frame buffer is incomplete");
            backdrop.width = width, backdrop.height = height;
        }
        glViewport(0, 0, width, height);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        // Saturated and encoded by hand, because the RGBA8 target stores values as they come.
        const Vec4 clear = encodeColor(background.color, saturation);
        glClearColor(clear.x, clear.y, clear.z, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        drawBackground(background, saturation);
        backdrop.drawn = true;
        backdrop.image = background.image;
        backdrop.color = background.color;
        backdrop.transform = background.contentsTransform;
        backdrop.saturation = saturation;
    }

    /// The frame again over the variant's background: where no opaque surface lies, its backdrop replaces the
    /// frame's, which it can only where no blended surface lies over the background. False then.
    bool drawVariant(const Scene& scene, float saturation, int width, int height, BackgroundVariant& variant)
    {
        // A blended surface has already mixed the frame's background into its pixels, and that
        // cannot be taken out again.
        for (const DrawItem& item : items_)
            if (item.blended)
                return false;
        if (scene.background.image) {
            // The copy differs from the frame's background in its transform alone, so picture and
            // colour stay the same.
            Background background = scene.background;
            background.contentsTransform = variant.contentsTransform;
            // The variant has a backdrop of its own, so the two do not displace each other and
            // neither is redrawn while its picture stays the same.
            prepareBackdrop(backdrops_[1], background, saturation, width, height);
            glBindFramebuffer(GL_FRAMEBUFFER, multisampled_.framebuffer);
            glViewport(0, 0, width, height);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
            drawBackdrop(backdrops_[1]);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, multisampled_.framebuffer);
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolved_.framebuffer);
            glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
        // A plain colour is the same behind both.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, resolved_.framebuffer);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        // Without a background picture resolved_ still holds the frame itself, and the same pixels
        // are read again. Rows are packed, so the buffer has to hold width * height * 4 bytes.
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, variant.pixels);
        return true;
    }

    // Takes the backdrops along, since their textures have the frame's size. It may run before the
    // first targets exist, because OpenGL ignores names of 0.
    void releaseTargets()
    {
        for (Target* target : {&multisampled_, &resolved_, &triangleTable_}) {
            glDeleteFramebuffers(1, &target->framebuffer);
            glDeleteRenderbuffers(1, &target->color);
            glDeleteRenderbuffers(1, &target->depth);
            *target = {};
        }
        glDeleteFramebuffers(1, &triangleSamples_.framebuffer);
        // The colour is a texture here and not a renderbuffer, which keeps triangleSamples_ out of
        // the loop above. Its depth is that of multisampled_ and has gone with it.
        glDeleteTextures(1, &triangleSamples_.color);
        triangleSamples_ = {};
        for (Backdrop& backdrop : backdrops_) {
            glDeleteFramebuffers(1, &backdrop.framebuffer);
            glDeleteTextures(1, &backdrop.texture);
            backdrop = {};
        }
        tableSamples_ = 0;
        width_ = height_ = 0;
    }

    /// What the renderer needs to know of a picture's pixels, found once per picture.
    struct PictureFacts {
        std::weak_ptr<const Image> image;
        bool translucent = false; ///< Some pixel lets the background through.
        /// The one value of a picture whose pixels are all alike, which a draw then takes instead of the picture.
        std::optional<std::array<std::uint8_t, 4>> single;
    };

    // Scans the pixels at the first request and keeps the answer under the picture's address, with
    // the weak pointer to show whether the address still means the same picture. The returned
    // reference survives later insertions, as an unordered_map does not move its elements.
    const PictureFacts& factsOf(const std::shared_ptr<const Image>& image)
    {
        PictureFacts& facts = pictureFacts_[image.get()];
        if (facts.image.lock() == image)
            return facts;
        facts = {image, image->hasTranslucency(), std::nullopt};
        if (image->width > 0 && image->height > 0 &&
            image->rgba.size() == static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 4) {
            const std::uint8_t* first = image->rgba.data();
            // Compares the pixels with the first one and stops at the first difference. A picture
            // of 1 x 1 passes without a comparison.
            size_t i = 4;
            while (i < image->rgba.size() && std::equal(first, first + 4, &image->rgba[i]))
                i += 4;
            if (i == image->rgba.size())
                facts.single = std::array<std::uint8_t, 4>{first[0], first[1], first[2], first[3]};
        }
        return facts;
    }

    bool translucent(const std::shared_ptr<const Image>& image) { return image && factsOf(image).translucent; }

    /// A property's picture, unless it holds one value only.
    const Image* mapOf(const MaterialProperty& property)
    {
        return property.image && !factsOf(property.image).single ? property.image.get() : nullptr;
    }

    // The opacity already includes that of the ancestors. The plain values are tested before the
    // pictures, since the first look at a picture scans all of its pixels while || stops as soon
    // as it can.
    bool isBlended(const Material& material, float opacity)
    {
        return opacity < 1 || material.transparency < 1 || material.diffuse.color.w < 1 ||
               material.transparent.color.w < 1 || translucent(material.transparent.image) ||
               translucent(material.diffuse.image);
    }

    // Searches depth first and a node before its children, so of several cameras the earliest in
    // tree order wins. Hidden nodes are searched too.
    static const Node* firstCamera(const Node& node)
    {
        if (node.camera)
            return &node;
        for (const auto& child : node.children())
            if (const Node* found = firstCamera(*child))
                return found;
        return nullptr;
    }

    // Rebuilds the lists that the later stages of the frame read. They hold pointers into the
    // tree, so they are good for this frame only.
    void collect(Node& root)
    {
        items_.clear();
        lights_.clear();
        ambient_ = {};
        walk(root, Mat4::identity(), 1);
        // Opaque items go first, so that the background can be filled in after them and blended
        // surfaces find their depths. Inside each group renderingOrder decides, and the stable
        // sort keeps tree order for equal values. The distance from the camera plays no part.
        std::stable_sort(items_.begin(), items_.end(), [](const DrawItem& a, const DrawItem& b) {
            if (a.blended != b.blended)
                return !a.blended;
            return a.node->renderingOrder < b.node->renderingOrder;
        });
    }

    // Carries the world transform and the opacity down the tree, which spares each node the climb
    // to the root. A hidden node ends the walk for its whole subtree, lights included.
    void walk(Node& node, const Mat4& parentWorld, float parentOpacity)
    {
        if (node.hidden)
            return;
        const Mat4 world = node.transform() * parentWorld;
        const float opacity = parentOpacity * node.opacity;
        if (node.light) {
            const Light& light = *node.light;
            const Vec3 color = light.color * (light.intensity / fullLightIntensity);
            // Ambient lights add up without a limit. Any other type is treated as directional,
            // along the node's negative z axis, and the slots go to the first four in tree order.
            if (light.type == LightType::ambient)
                ambient_ += color;
            else if (lights_.size() < maximumLights)
                lights_.push_back({normalized(world.transformVector({0, 0, -1})), color, -1, &light});
        }
        // A node of opacity 0 draws nothing, but its children are still walked, because their
        // lights count.
        if (node.geometry && opacity > 0) {
            bool blended = false;
            for (const auto& material : node.geometry->materials)
                blended = blended || (material && isBlended(*material, opacity));
            items_.push_back({&node, world, opacity, blended, items_.size()});
        }
        for (const auto& child : node.children())
            walk(*child, world, opacity);
    }

    // Returns the node's cached mesh or builds one. A changed geometry pointer or revision drops
    // the old mesh whole. Validation comes before anything is created, so geometry that it rejects
    // leaves an empty slot, which releaseUnused() later clears away.
    GpuMesh& meshFor(Node& node)
    {
        std::unique_ptr<GpuMesh>& slot = meshes_[&node];
        const Geometry& geometry = *node.geometry;
        if (slot &&
            (slot->node.lock().get() != &node || slot->geometry != &geometry || slot->revision != geometry.revision()))
            slot.reset();
        if (!slot) {
            geometry.validate();
            slot = std::make_unique<GpuMesh>();
            slot->node = node.weak_from_this();
            slot->geometry = &geometry;
            slot->revision = geometry.revision();
            slot->deformer = std::make_unique<MeshDeformer>(geometry);
            glGenVertexArrays(1, &slot->vertexArray);
            glGenBuffers(5, slot->buffers);
            glBindVertexArray(slot->vertexArray);
            DeformedMesh rest;
            slot->deformer->deform(node, rest);
            // The first upload already holds the node's present pose. A node with a skinner gets
            // buffers marked for frequent change.
            uploadVertices(*slot, geometry, rest, node.skinner != nullptr);
            for (const GeometryElement& element : geometry.elements) {
                GLuint buffer = 0;
                glGenBuffers(1, &buffer);
                glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffer);
                glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                             static_cast<GLsizeiptr>(element.indices.size() * sizeof(std::uint32_t)),
                             element.indices.data(), GL_STATIC_DRAW);
                slot->indexBuffers.push_back(buffer);
            }
            slot->visibleBuffers.resize(geometry.elements.size());
            glGenBuffers(static_cast<GLsizei>(slot->visibleBuffers.size()), slot->visibleBuffers.data());
            slot->visibleCounts.assign(geometry.elements.size(), -1);
            glBindVertexArray(0);
            slot->wasDeformed = MeshDeformer::deforms(node);
        }
        // Marked on a cache hit as well, or releaseUnused() would free the mesh at the end of the
        // frame.
        slot->used = true;
        return *slot;
    }

    // An empty list gives a box of no size at the origin. renderShadows() skips geometry without
    // positions, so that such a box does not stretch the shadow's bounds to the origin.
    static BoundingBox boxOf(const std::vector<Vec3>& points)
    {
        BoundingBox box{points.empty() ? Vec3{} : points[0], points.empty() ? Vec3{} : points[0]};
        for (const Vec3& p : points) {
            box.min = {std::min(box.min.x, p.x), std::min(box.min.y, p.y), std::min(box.min.z, p.z)};
            box.max = {std::max(box.max.x, p.x), std::max(box.max.y, p.y), std::max(box.max.z, p.z)};
        }
        return box;
    }

    // Fills the buffers and records their layout in the vertex array. Positions and normals alone
    // follow a deformation, so `dynamic` is a usage hint for those two, and the rest is marked as
    // static.
    void uploadVertices(GpuMesh& mesh, const Geometry& geometry, const DeformedMesh& vertices, bool dynamic)
    {
        // Measured in the space of the vertices, so whoever reads the box has to pair it with
        // modelMatrix().
        mesh.box = boxOf(vertices.positions);
        const GLenum usage = dynamic ? GL_STREAM_DRAW : GL_STATIC_DRAW;
        glBindVertexArray(mesh.vertexArray);
        const auto attribute = [](GLuint location, GLuint buffer, int components) {
            glBindBuffer(GL_ARRAY_BUFFER, buffer);
            glEnableVertexAttribArray(location);
            glVertexAttribPointer(location, components, GL_FLOAT, GL_FALSE, 0, nullptr);
        };
        upload(mesh.buffers[0], vertices.positions, usage);
        attribute(0, mesh.buffers[0], 3);
        upload(mesh.buffers[1], vertices.normals, usage);
        attribute(1, mesh.buffers[1], 3);
        // An attribute that the geometry lacks stays disabled. For tangents and colours
        // surfaceProgram() leaves the feature out of the program as well.
        if (!geometry.texcoords.empty()) {
            upload(mesh.buffers[2], geometry.texcoords, GL_STATIC_DRAW);
            attribute(2, mesh.buffers[2], 2);
        }
        if (!geometry.tangents.empty()) {
            upload(mesh.buffers[3], geometry.tangents, GL_STATIC_DRAW);
            attribute(3, mesh.buffers[3], 4);
        }
        if (!geometry.colors.empty()) {
            upload(mesh.buffers[4], geometry.colors, GL_STATIC_DRAW);
            attribute(4, mesh.buffers[4], 4);
        }
        glBindVertexArray(0);
    }

    void updateMeshes()
    {
        for (const DrawItem& item : items_) {
            GpuMesh& mesh = meshFor(*item.node);
            const bool deformed = MeshDeformer::deforms(*item.node);
            // A mesh at rest keeps its buffers. One that was deformed in frame 5 and is at rest in
            // frame 6 gets its rest shape uploaded in frame 6 and nothing in frame 7.
            if (!deformed && !mesh.wasDeformed)
                continue;
            mesh.deformer->deform(*item.node, scratch_);
            mesh.box = boxOf(scratch_.positions);
            // New storage goes under the same buffer name, so the layout recorded in the vertex
            // array stays valid.
            glBindBuffer(GL_ARRAY_BUFFER, mesh.buffers[0]);
            glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(scratch_.positions.size() * sizeof(Vec3)),
                         scratch_.positions.data(), GL_STREAM_DRAW);
            glBindBuffer(GL_ARRAY_BUFFER, mesh.buffers[1]);
            glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(scratch_.normals.size() * sizeof(Vec3)),
                         scratch_.normals.data(), GL_STREAM_DRAW);
            mesh.wasDeformed = deformed;
        }
    }

    /// Skinned vertices are already in world space.
    static Mat4 modelMatrix(const DrawItem& item) { return item.node->skinner ? Mat4::identity() : item.world; }

    // Makes a depth texture that compares on lookup: the result is lit where the reference depth
    // is at most the stored one. With linear filtering one lookup blends the comparisons of
    // neighbouring texels, which softens the edge.
    GLuint makeShadowTexture(int size)
    {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, size, size, 0, GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
        // The single texel stands in for a missing shadow map. Its depth of 1 is the farthest, so
        // reference depths up to 1 pass as lit. The maps of real shadows have at least 64 texels a
        // side and are filled by rendering.
        if (size == 1) {
            const float far = 1;
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &far);
        }
        return texture;
    }

    // Fits one orthographic map per light around all casters together and notes its slot in the
    // light. A light keeps the slot -1 when nothing casts a shadow or both slots are taken.
    void renderShadows()
    {
        std::optional<BoundingBox> box;
        for (const DrawItem& item : items_) {
            if (!item.node->castsShadow || item.node->geometry->positions.empty())
                continue;
            const Mat4 model = modelMatrix(item);
            const BoundingBox& local = meshFor(*item.node).box;
            // The three bits of the number choose between the smaller and larger x, y and z, so 0
            // to 7 give all corners; 5 is (max, min, max). All eight are needed, as a rotation can
            // make any of them the outermost.
            for (int corner = 0; corner < 8; ++corner) {
                const Vec3 p = model.transformPoint({corner & 1 ? local.max.x : local.min.x,
                                                     corner & 2 ? local.max.y : local.min.y,
                                                     corner & 4 ? local.max.z : local.min.z});
                if (!box)
                    box = BoundingBox{p, p};
                box->min = {std::min(box->min.x, p.x), std::min(box->min.y, p.y), std::min(box->min.z, p.z)};
                box->max = {std::max(box->max.x, p.x), std::max(box->max.y, p.y), std::max(box->max.z, p.z)};
            }
        }
        int used = 0;
        for (LightItem& light : lights_) {
            if (!light.light->castsShadow || !box || used == maximumShadows)
                continue;
            // The softness is one filtered lookup of a map whose texels are as wide as the light's softness asks:
            // its edge spreads over two of them, as the radius and the filter spread it over that many texels of a
            // map of the light's size.
            const float radius = std::max(0.0f, light.light->shadowRadius);
            // A map size of 2048 with a radius of 6 gives 2048 * 2 / 8 = 512 texels. A radius of 0
            // keeps the light's own size, within 64 to 4096.
            const int size = std::clamp(
                static_cast<int>(std::lround(static_cast<float>(light.light->shadowMapSize) * 2 / (radius + 2))), 64,
                4096);
            Shadow& shadow = shadowSlot(used, size);
            // The sphere around the box looks the same from all sides, so the extent of the map
            // does not depend on the light's direction.
            const BoundingSphere bounds{(box->min + box->max) * 0.5f, length(box->max - box->min) / 2};
            shadow.viewProjection = shadowViewProjection(light.direction, bounds);
            // The width of about one texel in world units: a radius of 5 on 512 texels gives 10 /
            // 512 = 0.0195, and so an offset of 0.039. A coarser map thus gets a larger offset.
            const float texel = 2 * bounds.radius / static_cast<float>(shadow.size);
            shadow.normalOffset = texel * 2;
            shadow.color = light.light->shadowColor;
            glBindFramebuffer(GL_FRAMEBUFFER, shadow.framebuffer);
            glViewport(0, 0, shadow.size, shadow.size);
            glClear(GL_DEPTH_BUFFER_BIT);
            glEnable(GL_DEPTH_TEST);
            glDepthMask(GL_TRUE);
            // Both faces are written, so a one-sided surface casts its shadow whichever way it
            // faces the light.
            glDisable(GL_CULL_FACE);
            glEnable(GL_POLYGON_OFFSET_FILL);
            // Moves the stored depths away from the light, more so on steep slopes, so that a lit
            // surface does not shadow itself through rounding.
            glPolygonOffset(2, 4);
            depth_.use();
            depth_.set("uViewProjection", shadow.viewProjection);
            for (const DrawItem& item : items_) {
                if (!item.node->castsShadow)
                    continue;
                GpuMesh& mesh = meshFor(*item.node);
                depth_.set("uModel", modelMatrix(item));
                // Draws whole elements and not the visible lists: a triangle that the camera
                // cannot see may still throw a shadow into the picture.
                drawElements(mesh, *item.node->geometry, [](size_t) { return true; });
            }
            glDisable(GL_POLYGON_OFFSET_FILL);
            light.shadow = used++;
        }
    }

    // Adds a slot when needed and rebuilds its texture only when the size changes. Growing the
    // list may move the slots, so a returned reference is good until the next call.
    Shadow& shadowSlot(int index, int size)
    {
        if (static_cast<int>(shadows_.size()) <= index)
            shadows_.resize(static_cast<size_t>(index) + 1);
        Shadow& shadow = shadows_[static_cast<size_t>(index)];
        if (shadow.size != size) {
            glDeleteFramebuffers(1, &shadow.framebuffer);
            glDeleteTextures(1, &shadow.texture);
            shadow.texture = makeShadowTexture(size);
            glGenFramebuffers(1, &shadow.framebuffer);
            glBindFramebuffer(GL_FRAMEBUFFER, shadow.framebuffer);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, shadow.texture, 0);
            // OpenGL 3.3 counts a frame buffer without a colour attachment as incomplete unless
            // its draw and read buffers are set to none.
            glDrawBuffer(GL_NONE);
            glReadBuffer(GL_NONE);
            if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
                failOpenGl("the shadow frame buffer is incomplete");
            shadow.size = size;
        }
        return shadow;
    }

    // Materials repeat over the elements: with two of them, element 3 takes number 3 % 2 = 1. An
    // empty list or a null entry gives the fallback, which the caller has to keep alive as long as
    // the result.
    static const Material& materialOf(const Geometry& geometry, size_t element, const Material& fallback)
    {
        const auto& material =
            geometry.materials.empty() ? nullptr : geometry.materials[element % geometry.materials.size()];
        return material ? *material : fallback;
    }

    /// Whether an element hides what lies behind it and shows wherever it is nearest; then those of its triangles
    /// that are nowhere nearest change nothing in the frame.
    static bool hidesWhatIsBehind(const DrawItem& item, const GeometryElement& element, const Material& material)
    {
        // A modifier with a discard can cut holes. The number pass does not run modifiers, so it
        // would fill the holes, and the triangles that show through them would be dropped.
        return !item.blended && material.blendMode != BlendMode::add && material.readsFromDepthBuffer &&
               material.writesToDepthBuffer && element.type == PrimitiveType::triangles &&
               material.shaderModifier.find("discard") == std::string::npos;
    }

    /// The triangles of one element, numbered from `first` on in the triangle-number pass.
    struct NumberedRange {
        GpuMesh* mesh;
        size_t element;
        std::uint32_t first;
    };

    /// The pixels, lower left inclusive and upper right exclusive, that the numbered triangles may cover.
    struct PixelBox {
        int left, right, bottom, top;

        bool empty() const { return left >= right || bottom >= top; }
    };

    /// Grows the box by the frame's part that the model's bounding box takes; all of the frame when a corner lies
    /// behind the camera.
    static void coverBox(PixelBox& box, const Mat4& model, const Mat4& viewProjection, const BoundingBox& bounds,
                         int width, int height)
    {
        for (int corner = 0; corner < 8; ++corner) {
            const Vec3 p{corner & 1 ? bounds.max.x : bounds.min.x, corner & 2 ? bounds.max.y : bounds.min.y,
                         corner & 4 ? bounds.max.z : bounds.min.z};
            const Vec4 clip = (model * viewProjection).transform({p.x, p.y, p.z, 1});
            // A corner at or behind the eye has no usable projection, as dividing by its w would
            // mirror it to the other side. Written as a negation, the test catches NaN as well.
            if (!(clip.w > 0)) {
                box.left = box.bottom = 0, box.right = width, box.top = height;
                return;
            }
            // From -1 to 1 onto pixels: x / w = -0.75 in a frame 800 wide gives 0.125 * 800 = 100.
            // The edges below are rounded outwards and moved out by one more pixel.
            const float x = (clip.x / clip.w * 0.5f + 0.5f) * static_cast<float>(width);
            const float y = (clip.y / clip.w * 0.5f + 0.5f) * static_cast<float>(height);
            box.left = std::min(box.left, static_cast<int>(std::floor(std::max(x, -1.0f))) - 1);
            box.right = std::max(box.right, static_cast<int>(std::ceil(std::min(x, width + 1.0f))) + 1);
            box.bottom = std::min(box.bottom, static_cast<int>(std::floor(std::max(y, -1.0f))) - 1);
            box.top = std::max(box.top, static_cast<int>(std::ceil(std::min(y, height + 1.0f))) + 1);
        }
    }

    /// Draws the opaque triangles as the frame draws them, each writing its number (from 1 on) into the samples;
    /// returns their ranges. `next` receives the first number not given, `box` the pixels they may cover.
    std::vector<NumberedRange> numberTriangles(const Mat4& viewProjection, int width, int height, std::uint32_t& next,
                                               PixelBox& box)
    {
        // The viewport, the full colour mask and the disabled blending set here serve
        // gatherSeenTriangles() too, which does not set them itself.
        glBindFramebuffer(GL_FRAMEBUFFER, triangleSamples_.framebuffer);
        glViewport(0, 0, width, height);
        const GLfloat none[4] = {};
        const GLfloat farthest = 1;
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glDepthMask(GL_TRUE);
        // A colour of 0 stands for no triangle, which is why the numbers begin at 1. The depth
        // cleared next is the frame's own.
        glClearBufferfv(GL_COLOR, 0, none);
        glClearBufferfv(GL_DEPTH, 0, &farthest);
        glDisable(GL_BLEND);
        glEnable(GL_DEPTH_TEST);
        // Must match the frame's depth function and winding. With surfaces at equal depth the last
        // one drawn wins, and it has to be the same triangle in both passes.
        glDepthFunc(GL_LEQUAL);
        // The upside-down projection turns the winding round, so front faces run clockwise here.
        glFrontFace(GL_CW);
        glEnable(GL_CULL_FACE);
        triangleIds_.use();
        triangleIds_.set("uViewProjection", viewProjection);
        std::vector<NumberedRange> ranges;
        const Material fallback;
        next = 1;
        // Starts inside out, so that the first corner sets all four sides. When nothing is
        // numbered it stays that way and counts as empty.
        box = {width, 0, height, 0};
        for (const DrawItem& item : items_) {
            GpuMesh& mesh = meshFor(*item.node);
            const Geometry& geometry = *item.node->geometry;
            for (size_t e = 0; e < geometry.elements.size(); ++e) {
                const GeometryElement& element = geometry.elements[e];
                const Material& material = materialOf(geometry, e, fallback);
                const size_t triangles = element.indices.size() / 3;
                // An element whose numbers would run past 32 bits is left out as well. Its count
                // stays -1, so the frame draws it whole.
                if (!hidesWhatIsBehind(item, element, material) || triangles == 0 ||
                    triangles > std::numeric_limits<std::uint32_t>::max() - next)
                    continue;
                coverBox(box, modelMatrix(item), viewProjection, mesh.box, width, height);
                triangleIds_.set("uModel", modelMatrix(item));
                // After an element of 12 triangles with the numbers 1 to 12, the next one starts
                // at 13.
                triangleIds_.set("uFirst", next);
                glBindVertexArray(mesh.vertexArray);
                glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.indexBuffers[e]);
                // Both faces of a double-sided surface in one draw, as the frame draws the triangles that show.
                if (material.doubleSided)
                    glDisable(GL_CULL_FACE);
                glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(triangles * 3), GL_UNSIGNED_INT, nullptr);
                glEnable(GL_CULL_FACE);
                glBindVertexArray(0);
                ranges.push_back({&mesh, e, next});
                next += static_cast<std::uint32_t>(triangles);
            }
        }
        glFrontFace(GL_CCW);
        // Corners outside the view and the extra pixel can reach past the frame, while the scissor
        // and the read-back need a box within it.
        box.left = std::clamp(box.left, 0, width), box.right = std::clamp(box.right, 0, width);
        box.bottom = std::clamp(box.bottom, 0, height), box.top = std::clamp(box.top, 0, height);
        return ranges;
    }

    /// Gathers, per pixel of the box, the numbers that its samples kept, and marks those triangles seen.
    void gatherSeenTriangles(const PixelBox& box, std::uint32_t count)
    {
        glBindFramebuffer(GL_FRAMEBUFFER, triangleTable_.framebuffer);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        triangleGather_.use();
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, triangleSamples_.color);
        triangleGather_.set("uTriangles", 0);
        triangleGather_.set("uSamples", tableSamples_);
        glEnable(GL_SCISSOR_TEST);
        // Confines the full-frame triangle to the box, so that gathering costs no more than the
        // pixels read back afterwards.
        glScissor(box.left, box.bottom, box.right - box.left, box.top - box.bottom);
        glBindVertexArray(emptyArray_);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glBindVertexArray(0);
        glDisable(GL_SCISSOR_TEST);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
        // Four numbers a pixel: a box of 100 x 50 pixels gives 20000.
        pixelTriangles_.resize(static_cast<size_t>(box.right - box.left) * static_cast<size_t>(box.top - box.bottom) *
                               4);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(box.left, box.bottom, box.right - box.left, box.top - box.bottom, GL_RGBA_INTEGER, GL_UNSIGNED_INT,
                     pixelTriangles_.data());
        // Indexed by triangle number. Entry 0 collects the samples without a triangle and belongs
        // to no range; the bound in the loop drops values that were never given out.
        seen_.assign(count, 0);
        for (const std::uint32_t triangle : pixelTriangles_)
            if (triangle < count)
                seen_[triangle] = 1;
    }

    /// Uploads, per numbered element, the seen triangles as the list that the frame draws of it.
    void uploadVisibleTriangles(const std::vector<NumberedRange>& ranges)
    {
        for (const NumberedRange& range : ranges) {
            GpuMesh& mesh = *range.mesh;
            const std::vector<std::uint32_t>& indices = mesh.geometry->elements[range.element].indices;
            const size_t triangles = indices.size() / 3;
            chosen_.clear();
            // With 13 as the first number, triangle 2 is looked up as number 15. The triangles
            // keep their given order, which decides between equal depths.
            for (size_t t = 0; t < triangles; ++t)
                if (seen_[range.first + t])
                    chosen_.insert(chosen_.end(), &indices[t * 3], &indices[t * 3] + 3);
            // This target is no part of a vertex array's state, so the upload changes no mesh's
            // index buffer binding.
            glBindBuffer(GL_COPY_WRITE_BUFFER, mesh.visibleBuffers[range.element]);
            glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(chosen_.size() * sizeof(std::uint32_t)),
                         chosen_.data(), GL_STREAM_DRAW);
            mesh.visibleCounts[range.element] = static_cast<GLsizei>(chosen_.size());
        }
        glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    }

    /// A software rasteriser that multisamples shades every fragment that a triangle covers, hidden or not. So the
    /// opaque triangles are first drawn as the frame draws them but with a shader that only writes each one's
    /// number, which costs little per fragment. The triangles whose number some sample keeps are then all that the
    /// frame draws of them. Returns whether the frame's depth then holds the nearest of those triangles, which lets
    /// the depth test reject the hidden fragments of the triangles that show in part before they are shaded.
    bool findVisibleTriangles(const Mat4& viewProjection, int width, int height)
    {
        // Sets all elements back to being drawn whole, so that last frame's lists cannot hide
        // triangles. Only elements numbered below get a new list.
        for (const DrawItem& item : items_) {
            GpuMesh& mesh = meshFor(*item.node);
            std::fill(mesh.visibleCounts.begin(), mesh.visibleCounts.end(), -1);
        }
        if (!skipsHiddenTriangles_ || tableSamples_ == 0)
            return false;
        std::uint32_t next = 1;
        PixelBox box{};
        const std::vector<NumberedRange> ranges = numberTriangles(viewProjection, width, height, next, box);
        // Either nothing was numbered or all of it lies outside the frame, and then its elements
        // need no draw. The shared depth buffer has been cleared by now, so the frame must not
        // expect to clear it: the answer is still true.
        if (ranges.empty() || box.empty()) {
            for (const NumberedRange& range : ranges)
                range.mesh->visibleCounts[range.element] = 0;
            return true;
        }
        gatherSeenTriangles(box, next);
        uploadVisibleTriangles(ranges);
        return true;
    }

    // Draws the elements whose index the filter accepts, from their full index buffers.
    template <typename Filter>
    void drawElements(GpuMesh& mesh, const Geometry& geometry, const Filter& wanted)
    {
        glBindVertexArray(mesh.vertexArray);
        for (size_t e = 0; e < geometry.elements.size(); ++e) {
            if (!wanted(e) || geometry.elements[e].indices.empty())
                continue;
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.indexBuffers[e]);
            glDrawElements(glPrimitive(geometry.elements[e].type),
                           static_cast<GLsizei>(geometry.elements[e].indices.size()), GL_UNSIGNED_INT, nullptr);
        }
        glBindVertexArray(0);
    }

    // Leaves the texture bound on the active unit, so a caller chooses the unit beforehand or
    // binds again afterwards. The sRGB format converts the colour channels at each lookup, while
    // alpha is taken as stored in both formats.
    GLuint makeTexture(const Image& image, bool colour)
    {
        GLuint id = 0;
        glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, colour ? GL_SRGB8_ALPHA8 : GL_RGBA8, image.width, image.height, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, image.rgba.data());
        glGenerateMipmap(GL_TEXTURE_2D);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        return id;
    }

    /// Colour pictures are stored in sRGB and sampled as linear values; data pictures are taken as they are.
    GLuint texture(const std::shared_ptr<const Image>& image, bool colour)
    {
        // Bytes that do not match the stated size would make the upload read past the data, so
        // such a picture is replaced by the white texel.
        if (!image || image->width <= 0 || image->height <= 0 ||
            image->rgba.size() != static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 4)
            return whiteTexture_;
        // The colour flag is part of the key, as one picture may serve as colour and as data and
        // then needs a texture in each format.
        std::unique_ptr<GpuTexture>& slot = textures_[{image.get(), colour}];
        if (slot && slot->image.lock() != image)
            slot.reset();
        if (!slot) {
            slot = std::make_unique<GpuTexture>();
            slot->image = image;
            slot->id = makeTexture(*image, colour);
        }
        slot->used = true;
        return slot->id;
    }

    static bool hasEnvironment(const Scene& scene)
    {
        return scene.lightingEnvironment.image != nullptr && scene.lightingEnvironment.intensity > 0;
    }

    /// The last mipmap level of the environment picture, which holds one texel.
    static int environmentLevels(const Image& image)
    {
        if (image.width <= 0 && image.height <= 0)
            return 0;
        // 1024 x 512 gives level 10. A side of 1000 gives 9, since its logarithm of 9.97 is
        // rounded down as OpenGL does for its levels.
        return static_cast<int>(std::floor(std::log2(static_cast<float>(std::max(image.width, image.height)))));
    }

    /// The light that a surface takes from all of the environment alike: its picture's mean, as a lookup of the
    /// last mipmap level's single texel gives it.
    Vec3 environmentMean(const std::shared_ptr<const Image>& image, int lastLevel)
    {
        // Creates the texture when needed; the entry is then looked up to reach its cached mean. A
        // picture that texture() turned down has no entry and counts as white.
        const GLuint id = texture(image, true);
        const auto found = textures_.find({image.get(), true});
        if (found == textures_.end() || !found->second)
            return {1, 1, 1};
        std::optional<Vec3>& mean = found->second->mean;
        if (mean)
            return *mean;
        GLuint framebuffer = 0, color = 0;
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glGenRenderbuffers(1, &color);
        glBindRenderbuffer(GL_RENDERBUFFER, color);
        // A float target keeps the sampled linear value, where 8 bits would round a dark mean
        // coarsely.
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA32F, 1, 1);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color);
        glViewport(0, 0, 1, 1);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        glDisable(GL_CULL_FACE);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        textureLevel_.use();
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, id);
        glBindSampler(0, samplers_[0][0]);
        textureLevel_.set("uImage", 0);
        textureLevel_.set("uLevel", static_cast<float>(lastLevel));
        glBindVertexArray(emptyArray_);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glBindVertexArray(0);
        float texel[4] = {1, 1, 1, 1};
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, texel);
        glDeleteFramebuffers(1, &framebuffer);
        glDeleteRenderbuffers(1, &color);
        // Kept with the texture, so the draw and the wait for its result happen once, until the
        // texture itself is released.
        mean = Vec3{texel[0], texel[1], texel[2]};
        return *mean;
    }

    static Vec4 encodeColor(const Vec4& linear, float saturation)
    {
        // The weights give the luminance of linear sRGB. A saturation of 0 moves all channels to
        // it: pure red becomes 0.2126, which encodes to about 0.50. A saturation above 1 moves
        // channels away from grey and can make them negative, hence the floor of 0.
        const float luma = 0.2126f * linear.x + 0.7152f * linear.y + 0.0722f * linear.z;
        const auto encode = [&](float c) {
            c = std::max(0.0f, luma + (c - luma) * saturation);
            return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
        };
        return {encode(linear.x), encode(linear.y), encode(linear.z), linear.w};
    }

    // Paints the whole target with the picture and without a depth test. Frame buffer, viewport
    // and colour mask are the caller's to set, and prepareBackdrop() clears to the background's
    // colour first.
    void drawBackground(const Background& background, float saturation)
    {
        glDisable(GL_DEPTH_TEST);
        glDepthMask(GL_FALSE);
        glDisable(GL_BLEND);
        glDisable(GL_CULL_FACE);
        background_.use();
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texture(background.image, true));
        glBindSampler(0, samplers_[0][0]);
        background_.set("uImage", 0);
        background_.set("uTransform", background.contentsTransform);
        background_.set("uSaturation", saturation);
        glBindVertexArray(emptyArray_);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glBindVertexArray(0);
        glDepthMask(GL_TRUE);
    }

    /// Whether the roughness map rides in the diffuse picture's alpha: both are pictures of one size laid on alike,
    /// and the diffuse picture is opaque on a surface whose alpha is not used. One lookup then gives both, exactly
    /// as the two lookups would.
    bool packsRoughness(const Material& material, bool usesAlpha)
    {
        // mapOf() gives null for a picture of one value. Such a picture needs no lookup, so there
        // is nothing to save by packing it.
        const Image* diffuse = mapOf(material.diffuse);
        const Image* roughness = mapOf(material.roughness);
        const MaterialProperty &d = material.diffuse, &r = material.roughness;
        return !usesAlpha && diffuse != nullptr && roughness != nullptr && !translucent(d.image) &&
               diffuse->width == roughness->width && diffuse->height == roughness->height && d.wrapS == r.wrapS &&
               d.wrapT == r.wrapT && d.mappingChannel == r.mappingChannel &&
               d.contentsTransform.m == r.contentsTransform.m;
    }

    /// The diffuse picture (sRGB) with the roughness map's red channel as its alpha.
    GLuint packedTexture(const std::shared_ptr<const Image>& diffuse, const std::shared_ptr<const Image>& roughness)
    {
        // One diffuse picture may be packed with several roughness maps, so the pair is the key.
        // Either address may have been used again, so both weak pointers are checked.
        std::unique_ptr<GpuTexture>& slot = packedTextures_[{diffuse.get(), roughness.get()}];
        if (slot && (slot->image.lock() != diffuse || slot->partner.lock() != roughness))
            slot.reset();
        if (!slot) {
            // Made on the diffuse property's unit, which is bound right after, so that no other binding changes.
            glActiveTexture(GL_TEXTURE0);
            Image packed = *diffuse;
            for (size_t i = 0; i + 3 < packed.rgba.size(); i += 4)
                packed.rgba[i + 3] = roughness->rgba[i];
            slot = std::make_unique<GpuTexture>();
            slot->image = diffuse;
            slot->partner = roughness;
            // The sRGB conversion leaves alpha alone, so the roughness comes out of the lookup as
            // it was stored.
            slot->id = makeTexture(packed, true);
        }
        slot->used = true;
        return slot->id;
    }

    /// The value that a property without a picture, or with a picture of one value, gives every lookup.
    Vec4 propertyValue(const MaterialProperty& property, bool colour)
    {
        // A property with a real map passes on its own colour. The picture's single value replaces
        // that colour in the remaining case.
        if (!property.image || mapOf(property) != nullptr)
            return property.color;
        // Every filtered lookup of such a picture gives its one value.
        const std::array<std::uint8_t, 4>& single = *factsOf(property.image).single;
        // Does by hand what a texture lookup would: as a colour, byte 188 gives about 0.50 through
        // the sRGB curve, and as data it gives 0.74. Alpha takes no curve in either case.
        const auto decode = [colour](std::uint8_t byte) {
            const float c = static_cast<float>(byte) / 255;
            return !colour ? c : c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
        };
        return {decode(single[0]), decode(single[1]), decode(single[2]), static_cast<float>(single[3]) / 255};
    }

    void bindProperty(int unit, const std::string& name, const MaterialProperty& property, bool colour,
                      GLuint replacement = 0)
    {
        const bool hasMap = mapOf(property) != nullptr;
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
        // Some texture is bound in all cases, so the unit does not keep the picture of an earlier
        // draw. A replacement goes before the property's own map.
        glBindTexture(GL_TEXTURE_2D, replacement != 0 ? replacement
                                     : hasMap         ? texture(property.image, colour)
                                                      : whiteTexture_);
        glBindSampler(static_cast<GLuint>(unit),
                      samplers_[static_cast<int>(property.wrapS)][static_cast<int>(property.wrapT)]);
        surface_->set(name + "Map", unit);
        surface_->set(name + "Color", propertyValue(property, colour));
        surface_->set(name + "Transform", property.contentsTransform);
        surface_->set(name + "Intensity", property.intensity);
    }

    // Sets what may differ between two draws with one program: textures, uniforms, depth and blend
    // state. The uniforms go to surface_, so useSurfaceProgram() has to come first.
    void bindMaterial(const Material& material, float opacity, bool blended)
    {
        // surfaceProgram() asks the same question for the same draw and compiles the answer in.
        // Both have to agree, or the shader would look for the roughness in the wrong texture.
        const bool packed = packsRoughness(material, usesAlpha(material, blended));
        bindProperty(0, "diffuse", material.diffuse, true,
                     packed ? packedTexture(material.diffuse.image, material.roughness.image) : 0);
        bindProperty(1, "specular", material.specular, true);
        bindProperty(2, "normal", material.normal, false);
        bindProperty(3, "occlusion", material.ambientOcclusion, false);
        bindProperty(4, "emission", material.emission, true);
        bindProperty(5, "transparent", material.transparent, false);
        bindProperty(6, "metalness", material.metalness, false);
        bindProperty(7, "roughness", material.roughness, false, packed ? whiteTexture_ : 0);
        // Vertices read the roughness from the level of its picture that is about 128 texels across.
        const Image* roughness = mapOf(material.roughness);
        const float largest =
            roughness != nullptr ? static_cast<float>(std::max(roughness->width, roughness->height)) : 1;
        // A map 1024 across has a logarithm of 10 and gives level 3, where it is 128 across. Maps
        // smaller than 128, or none, would come out negative and are raised to level 0.
        surface_->set("uVertexLevel", std::max(0.0f, std::log2(largest) - 7));
        surface_->set("uShininess", material.shininess);
        surface_->set("uDiffuseHoldsSheen", material.diffuseHoldsSheen ? 1 : 0);
        // The custom values are declared to the program along with a modifier only, under these
        // same keys.
        if (!material.shaderModifier.empty())
            for (const auto& [key, value] : material.values())
                surface_->set(key, value);
        surface_->set("uAlpha", material.transparency * opacity);
        glEnable(GL_CULL_FACE);
        glCullFace(GL_BACK);
        // With the depth test off, OpenGL writes no depth either, whatever the mask below says.
        if (material.readsFromDepthBuffer)
            glEnable(GL_DEPTH_TEST);
        else
            glDisable(GL_DEPTH_TEST);
        glDepthMask(material.writesToDepthBuffer ? GL_TRUE : GL_FALSE);
        // Blending an opaque surface over others changes nothing but keeps a software rasteriser from skipping the
        // pixels that the depth test hides.
        if (blended || material.blendMode == BlendMode::add)
            glEnable(GL_BLEND);
        else
            glDisable(GL_BLEND);
        // Adding keeps what lies behind at full strength, where alpha dims it by the share that
        // the surface covers. Replacing switches blending off again even for a blended item.
        switch (material.blendMode) {
        case BlendMode::alpha: glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA); break;
        case BlendMode::add: glBlendFunc(GL_SRC_ALPHA, GL_ONE); break;
        case BlendMode::replace: glDisable(GL_BLEND); break;
        }
    }

    /// Without blending the alpha is neither kept nor used.
    static bool usesAlpha(const Material& material, bool blended)
    {
        return blended || material.blendMode == BlendMode::add;
    }

    /// The program for a draw of this material on this geometry, compiled on first use.
    Program& surfaceProgram(const Material& material, const Geometry& geometry, bool hasEnvironment, bool blended)
    {
        // The features make up the key under which a program is cached. Whatever changes the
        // generated source has to be part of them, or two different materials would share one
        // program.
        SurfaceFeatures features;
        features.lightingModel = static_cast<int>(material.lightingModel);
        const MaterialProperty* properties[] = {&material.diffuse,          &material.specular, &material.normal,
                                                &material.ambientOcclusion, &material.emission, &material.transparent,
                                                &material.metalness,        &material.roughness};
        // Bit i stands for entry i of the list, so the bit 7 cleared below is the roughness.
        for (size_t i = 0; i < std::size(properties); ++i)
            if (mapOf(*properties[i]))
                features.maps |= 1u << i;
        features.usesAlpha = usesAlpha(material, blended);
        if (packsRoughness(material, features.usesAlpha)) {
            features.roughnessInDiffuseAlpha = true;
            features.maps &= ~(1u << 7);
        }
        features.tangents = !geometry.tangents.empty();
        features.colors = !geometry.colors.empty();
        features.environment = hasEnvironment;
        // The number of lights and the shadow slot of each are compiled in, so adding a light or
        // switching on a shadow leads to another program.
        features.lightCount = static_cast<int>(std::min<size_t>(lights_.size(), 4));
        features.modifier = material.shaderModifier;
        if (!features.modifier.empty())
            for (const auto& entry : material.values())
                features.valueKeys.push_back(entry.first);
        for (size_t i = 0; i < static_cast<size_t>(features.lightCount); ++i)
            features.shadowIndex[i] = lights_[i].shadow;
        // The environment is taken at the vertices only where neither a normal map nor a metalness
        // map varies inside a triangle and the metalness is 0. Other lighting models are left out.
        features.environmentPerVertex = material.lightingModel == LightingModel::physicallyBased &&
                                        mapOf(material.normal) == nullptr && mapOf(material.metalness) == nullptr &&
                                        propertyValue(material.metalness, false).x == 0;
        std::unique_ptr<Program>& program = surfaces_[features.key()];
        // Programs stay cached until the renderer goes; releaseUnused() does not touch them.
        if (!program)
            program = std::make_unique<Program>(surfaceVertexSource(features), surfaceFragmentSource(features));
        return *program;
    }

    struct SceneUniforms {
        Mat4 viewProjection;
        Vec3 eye;
        float saturation = 1;
        const LightingEnvironment* environment = nullptr;
        bool hasEnvironment = false;
    };

    /// Makes the program current with the values that every draw of the scene shares.
    void useSurfaceProgram(Program& program, const SceneUniforms& values)
    {
        // Uniform values belong to a program, so each one gets the shared values again when it
        // becomes current. Otherwise it would still hold the camera and lights of its last use.
        surface_ = &program;
        surface_->use();
        surface_->set("uViewProjection", values.viewProjection);
        surface_->set("uCameraPosition", values.eye);
        surface_->set("uAmbient", ambient_);
        surface_->set("uSaturation", values.saturation);
        for (size_t i = 0; i < lights_.size(); ++i) {
            const std::string at = "[" + std::to_string(i) + "]";
            surface_->set("uLightDirection" + at, lights_[i].direction);
            surface_->set("uLightColor" + at, lights_[i].color);
        }
        for (int s = 0; s < maximumShadows; ++s) {
            const std::string at = "[" + std::to_string(s) + "]";
            const bool present = s < static_cast<int>(shadows_.size()) && shadows_[static_cast<size_t>(s)].size > 0;
            glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(shadowUnit + s));
            // Both units get a depth texture even when the frame has fewer shadows. Sampler 0
            // means none, since a sampler object would override the comparison set on the texture.
            glBindTexture(GL_TEXTURE_2D, present ? shadows_[static_cast<size_t>(s)].texture : dummyShadow_[s]);
            glBindSampler(static_cast<GLuint>(shadowUnit + s), 0);
            surface_->set("uShadowMap" + std::to_string(s), shadowUnit + s);
            if (present) {
                const Shadow& shadow = shadows_[static_cast<size_t>(s)];
                surface_->set("uShadowMatrix" + at, shadow.viewProjection);
                surface_->set("uShadowNormalOffset" + at, shadow.normalOffset);
                surface_->set("uShadowColor" + at, shadow.color);
            }
        }
        glActiveTexture(GL_TEXTURE0 + environmentUnit);
        glBindTexture(GL_TEXTURE_2D, values.hasEnvironment ? texture(values.environment->image, true) : whiteTexture_);
        // Repeats sideways, so that the left and right edges of the environment picture join, and
        // clamps at the top and bottom.
        glBindSampler(environmentUnit,
                      samplers_[static_cast<int>(WrapMode::repeat)][static_cast<int>(WrapMode::clamp)]);
        surface_->set("uEnvironment", environmentUnit);
        surface_->set("uEnvironmentIntensity", values.environment->intensity);
        if (values.hasEnvironment) {
            surface_->set("uEnvironmentLevels", static_cast<float>(environmentLevels(*values.environment->image)));
            // Without lightsSurfaces the even light is zero, while uEnvironmentMean still carries
            // the picture's mean.
            surface_->set("uIrradiance", values.environment->lightsSurfaces ? irradiance_ : Vec3{});
            surface_->set("uEnvironmentMean", irradiance_);
        }
    }

    /// Fills the samples that no opaque surface took with a prepared background picture.
    void drawBackdrop(const Backdrop& backdrop)
    {
        // Depends on the depths of the opaque surfaces and so comes after them. It writes no depth
        // itself, so a variant's backdrop later finds the same samples free.
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glDepthMask(GL_FALSE);
        glDisable(GL_BLEND);
        glDisable(GL_CULL_FACE);
        backdropProgram_.use();
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, backdrop.texture);
        // Without a sampler object the texture's own nearest filter applies.
        glBindSampler(0, 0);
        backdropProgram_.set("uImage", 0);
        glBindVertexArray(emptyArray_);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glBindVertexArray(0);
        glDepthMask(GL_TRUE);
        // Another program is current now, so the next surface has to go through
        // useSurfaceProgram() again.
        surface_ = nullptr;
    }

    /// Draws the opaque items, then the background picture behind them (when there is one), then the blended items.
    void drawSurfaces(const Scene& scene, const Mat4& viewProjection, const Vec3& eye, float saturation,
                      bool withBackdrop)
    {
        glFrontFace(GL_CW);
        glDepthFunc(GL_LEQUAL);
        SceneUniforms values;
        values.viewProjection = viewProjection;
        values.eye = eye;
        values.saturation = saturation;
        values.environment = &scene.lightingEnvironment;
        values.hasEnvironment = hasEnvironment(scene);

        const Material fallback;
        // Forces the first draw to set the shared values, even if its program was the last one
        // used in the frame before.
        surface_ = nullptr;
        bool backdropDrawn = !withBackdrop;
        for (const DrawItem& item : items_) {
            // Thanks to the sort in collect(), the first blended item marks the end of the opaque
            // ones. The background has to be there before anything blends with it.
            if (item.blended && !backdropDrawn) {
                drawBackdrop(backdrops_[0]);
                glFrontFace(GL_CW);
                backdropDrawn = true;
            }
            GpuMesh& mesh = meshFor(*item.node);
            const Geometry& geometry = *item.node->geometry;
            const Mat4 model = modelMatrix(item);
            // Under uneven scale normals need the inverse transpose to stay at right angles to the
            // surface: stretching by 2 in x halves their x part.
            const Mat4 normalMatrix = transpose(inverse(model));
            // The upper left 3 x 3 part, row by row. Row vectors stored by rows have the same
            // memory layout as GLSL's column vectors stored by columns, so nothing is transposed
            // on the way.
            const float normal3[9] = {normalMatrix.m[0], normalMatrix.m[1], normalMatrix.m[2],
                                      normalMatrix.m[4], normalMatrix.m[5], normalMatrix.m[6],
                                      normalMatrix.m[8], normalMatrix.m[9], normalMatrix.m[10]};
            for (size_t e = 0; e < geometry.elements.size(); ++e) {
                const Material& material = materialOf(geometry, e, fallback);
                const GLsizei visible = mesh.visibleCounts[e];
                // The visibility pass found none of the element's triangles nearest at any sample,
                // so it costs no program or material change.
                if (visible == 0)
                    continue;
                Program& program = surfaceProgram(material, geometry, values.hasEnvironment, item.blended);
                if (&program != surface_)
                    useSurfaceProgram(program, values);
                surface_->set("uModel", model);
                glUniformMatrix3fv(surface_->at("uNormalMatrix"), 1, GL_FALSE, normal3);
                bindMaterial(material, item.opacity, item.blended);
                const auto thisElement = [e](size_t index) { return index == e; };
                // Draws the whole element or just the triangles that were seen. The short list can
                // be drawn as plain triangles, because hidesWhatIsBehind() admits no other type.
                const auto draw = [&] {
                    if (visible < 0)
                        return drawElements(mesh, geometry, thisElement);
                    glBindVertexArray(mesh.vertexArray);
                    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.visibleBuffers[e]);
                    glDrawElements(GL_TRIANGLES, visible, GL_UNSIGNED_INT, nullptr);
                    glBindVertexArray(0);
                };
                if (!material.doubleSided) {
                    draw();
                    continue;
                }
                // An opaque surface's faces meet at the depth test alone: one draw takes both.
                if (!item.blended) {
                    // Culling is switched on again after the draw, as bindMaterial() does for its
                    // own draws.
                    glDisable(GL_CULL_FACE);
                    draw();
                    glEnable(GL_CULL_FACE);
                    continue;
                }
                // Both sides, one at a time: an opaque surface draws its front first, so that the depth test
                // rejects the hidden back before it is shaded; a blended one draws its back first, to show through.
                const bool blendedFirst = item.blended;
                glCullFace(blendedFirst ? GL_FRONT : GL_BACK);
                draw();
                glCullFace(blendedFirst ? GL_BACK : GL_FRONT);
                draw();
                glCullFace(GL_BACK);
            }
        }
        // No blended item came up, so the picture is still to be drawn.
        if (!backdropDrawn)
            drawBackdrop(backdrops_[0]);
        glDisable(GL_BLEND);
        glFrontFace(GL_CCW);
    }

    // Closes the frame for the caches. Entries that this frame did not use, or whose source is
    // gone, are freed, and the others lose their mark. A node hidden for one frame is therefore
    // uploaded again when it returns. The context has to be current, since freeing deletes OpenGL
    // names.
    void releaseUnused()
    {
        std::erase_if(meshes_, [](auto& entry) {
            const bool keep = entry.second && entry.second->used && !entry.second->node.expired();
            if (keep)
                entry.second->used = false;
            return !keep;
        });
        // Facts stay as long as the picture lives, used or not, since finding them again means
        // another scan of its pixels.
        std::erase_if(pictureFacts_, [](auto& entry) { return entry.second.image.expired(); });
        std::erase_if(textures_, [](auto& entry) {
            const bool keep = entry.second && entry.second->used && !entry.second->image.expired();
            if (keep)
                entry.second->used = false;
            return !keep;
        });
        // A packed texture goes as soon as either of its two pictures does.
        std::erase_if(packedTextures_, [](auto& entry) {
            const bool keep = entry.second && entry.second->used && !entry.second->image.expired() &&
                              !entry.second->partner.expired();
            if (keep)
                entry.second->used = false;
            return !keep;
        });
    }

    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    int samples_ = 1;
    std::unordered_map<std::string, std::unique_ptr<Program>> surfaces_;
    Program* surface_ = nullptr; ///< The program of the current draw.
    Program depth_, triangleIds_, triangleGather_, textureLevel_, background_, backdropProgram_;
    // The core profile refuses to draw without a vertex array, even when the shader reads no
    // attribute, as in the full-frame passes.
    GLuint emptyArray_ = 0;
    GLuint samplers_[3][3] = {};
    GLuint whiteTexture_ = 0;
    GLuint dummyShadow_[maximumShadows] = {};
    Target multisampled_, resolved_;
    /// The frame's background picture alone, and a variant's.
    std::array<Backdrop, 2> backdrops_;
    /// The number of the nearest opaque triangle at each sample, and the same gathered four to a pixel.
    Target triangleSamples_, triangleTable_;
    int tableSamples_ = 0; ///< The samples a pixel of the table holds; 0 when the frame's do not fit in.
    bool skipsHiddenTriangles_ = true;
    // Working memory that keeps its capacity from frame to frame.
    std::vector<std::uint32_t> pixelTriangles_, chosen_;
    std::vector<std::uint8_t> seen_;
    int width_ = 0, height_ = 0;
    std::vector<Shadow> shadows_;
    std::vector<DrawItem> items_;
    std::vector<LightItem> lights_;
    Vec3 ambient_;
    // Keeps an earlier frame's value while the scene has no environment; useSurfaceProgram()
    // passes it on only when there is one.
    Vec3 irradiance_;
    DeformedMesh scratch_;
    std::unordered_map<const Node*, std::unique_ptr<GpuMesh>> meshes_;
    // An ordered map, because std::hash does not cover pairs.
    std::map<std::pair<const Image*, bool>, std::unique_ptr<GpuTexture>> textures_;
    std::map<std::pair<const Image*, const Image*>, std::unique_ptr<GpuTexture>> packedTextures_;
    std::unordered_map<const Image*, PictureFacts> pictureFacts_;
};

// Takes half the cores, between 2 and 8: 6 cores give 3, 16 give 8, and an unknown count, reported
// as 0, gives 2. Mesa's software rasteriser reads the variable when it starts, so this has to run
// before the first renderer is made.
void preferRasteriserThreads()
{
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // The final 0 keeps a value that the environment already holds.
    setenv("LP_NUM_THREADS", std::to_string(std::clamp(cores / 2, 2, 8)).c_str(), 0);
}

Renderer::Renderer(int requestedSamples) : impl_(std::make_unique<Impl>(requestedSamples)) {}

// Defined here because destroying impl_ needs the complete Impl.
Renderer::~Renderer() = default;

int Renderer::samples() const
{
    return impl_->samples();
}

void Renderer::setSkipsHiddenTriangles(bool skips)
{
    impl_->setSkipsHiddenTriangles(skips);
}

void Renderer::render(const Scene& scene, const Node* pointOfView, int width, int height, PixelLayout layout,
                      std::uint8_t* pixels, size_t bytesPerRow, BackgroundVariant* variant)
{
    impl_->render(scene, pointOfView, width, height, layout, pixels, bytesPerRow, variant);
}

Image Renderer::render(const Scene& scene, const Node* pointOfView, int width, int height)
{
    Image image;
    image.width = width;
    image.height = height;
    // A negative size counts as 0 here, which keeps the resize from asking for a huge buffer. The
    // call below then throws for any size that is not positive.
    image.rgba.resize(static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0)) * 4);
    render(scene, pointOfView, width, height, PixelLayout::rgba, image.rgba.data(), static_cast<size_t>(width) * 4);
    return image;
}

} // namespace plumora::scene
