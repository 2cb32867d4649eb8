#pragma once

#include "scene/Math.h"

#include <optional>

namespace plumora::scene {

enum class LightType { ambient, directional };

/// A light on a node. A directional light shines along its node's -z axis. An intensity of 1000 is full strength:
/// white light of that intensity on a white matte surface facing it gives white.
class Light {
public:
    LightType type = LightType::directional;
    Vec3 color{1, 1, 1};
    float intensity = 1000;
    bool castsShadow = false;
    Vec4 shadowColor{0, 0, 0, 1}; ///< Black takes the light away completely.
    float shadowRadius = 3;       ///< Softness, in shadow-map texels.
    int shadowMapSize = 1024;
};

/// A camera on a node; it looks along the node's -z axis with +y up.
class Camera {
public:
    /// Vertical field of view in degrees, used unless a projection is given.
    float fieldOfView = 60;
    float zNear = 1;
    float zFar = 100;
    /// Replaces the perspective made from the values above (row-vector convention, clip depth -1 to 1).
    std::optional<Mat4> projectionTransform;
    /// 1 leaves colours, 0 makes grey, above 1 strengthens them.
    float saturation = 1;
    /// Whether the saturation applies to the surfaces as well as to the background.
    bool saturatesSurfaces = true;

    Mat4 projection(float aspect) const;
};

} // namespace plumora::scene
