#pragma once

#include "scene/Image.h"
#include "scene/Math.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace plumora::scene {

class Node;
class Scene;

/// Byte order of the pixels that a render writes, top row first.
enum class PixelLayout {
    rgba, ///< R, G, B, A with A = 255.
    xrgb, ///< X, R, G, B with X = 255.
};

/// A node's vertices after morphing and skinning, in world space.
struct DeformedMesh {
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;
};

/// The morphed and skinned positions and normals of a node's geometry, as the renderer draws them.
/// Throws `std::runtime_error` when the node has no geometry or a deformer does not fit it.
DeformedMesh deformedMesh(const Node& node);

/// Asks the software rasteriser, where it is what draws, for half the cores (2 to 8) as threads of its own, unless
/// the user chose a count. Every context of a process shares that one set of threads, and the count is read when the
/// process first opens OpenGL, so call it before. On a loaded machine a frame waits for the last of its threads to
/// finish its tiles: fewer threads than cores cost less processor time a frame and often less wall time too.
void preferRasteriserThreads();

/// A second picture of a frame over another background, for a view that shows part of the frame with a background
/// of its own: the surfaces are drawn once, and only the background behind them is drawn again.
struct BackgroundVariant {
    /// The other background's contents transform, in terms of the frame (as `Background::contentsTransform`).
    Mat4 contentsTransform;
    /// Width x height pixels R, G, B, A with A = 255, rows of width x 4 bytes, top first.
    std::uint8_t* pixels = nullptr;
    /// Set by the render: false, and the pixels untouched, where a blended surface lies over the background.
    bool drawn = false;
};

/// Draws scenes off screen with OpenGL 3.3 on a display-less EGL device, and reads the pixels back.
/// One renderer owns one context; use it from one thread at a time.
class Renderer {
public:
    /// Multisampling uses the most samples the driver offers up to `requestedSamples`. Throws `std::runtime_error`
    /// when there is no usable OpenGL.
    explicit Renderer(int requestedSamples = 4);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    int samples() const;

    /// With several samples per pixel, first finds which opaque triangles show at all and draws only those
    /// (on by default). The frame is the same either way; off, every triangle is shaded where it lies.
    void setSkipsHiddenTriangles(bool skips);

    /// Renders the scene as seen by `pointOfView`, a node with a camera (null: the first camera node of the tree,
    /// else a camera at the origin), into `pixels`: width x height pixels of 4 bytes, rows `bytesPerRow` apart, the
    /// top row first, not mirrored; and the variant, when one is asked for.
    void render(const Scene& scene, const Node* pointOfView, int width, int height, PixelLayout layout,
                std::uint8_t* pixels, size_t bytesPerRow, BackgroundVariant* variant = nullptr);

    /// The same into a new RGBA picture.
    Image render(const Scene& scene, const Node* pointOfView, int width, int height);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plumora::scene
