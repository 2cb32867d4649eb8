#pragma once

#include "scene/Image.h"
#include "scene/Math.h"
#include "scene/Node.h"

#include <cstdint>
#include <memory>

namespace plumora::scene {

/// What is seen behind the scene: a colour, or a picture stretched over the frame.
struct Background {
    Vec4 color{0, 0, 0, 1}; ///< Linear RGBA; used without a picture.
    std::shared_ptr<const Image> image;
    /// Applied to the frame's (u, v, 0, 1), u to the right and v downwards from 0 to 1, before the picture is sampled.
    Mat4 contentsTransform;
};

/// Image-based light: a picture taken as a panorama around the scene (longitude across, latitude down).
struct LightingEnvironment {
    std::shared_ptr<const Image> image;
    float intensity = 1;
    /// Whether the picture's light falls on the surfaces as well as being reflected by them. A scene whose lights
    /// already give a surface its full colour reflects the picture only.
    bool lightsSurfaces = true;
};

class Scene {
public:
    Scene() : root_(Node::make("root")) {}

    const std::shared_ptr<Node>& rootNode() const { return root_; }
    /// A number that changes whenever something that a frame of the scene shows changes: the tree, the nodes'
    /// transforms and flags, geometries (by their revision), morph weights, skinning bones, materials and their
    /// values, lights, cameras, the background and the lighting environment. Pictures count by identity.
    std::uint64_t digest() const;
    Background background;
    LightingEnvironment lightingEnvironment;

private:
    std::shared_ptr<Node> root_;
};

} // namespace plumora::scene
