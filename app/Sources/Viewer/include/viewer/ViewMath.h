#pragma once

#include "scene/Math.h"

#include <array>

namespace plumora {

/// A 4 x 4 matrix of doubles for row vectors (a point p becomes p x M, so A x B applies A first), fields m11 to m44
/// in memory order: the translation is m41, m42, m43.
struct SceneMatrix {
    std::array<double, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    double operator()(int row, int column) const { return m[static_cast<size_t>(row * 4 + column)]; }
    double& operator()(int row, int column) { return m[static_cast<size_t>(row * 4 + column)]; }
    /// The same matrix in the scene graph's single precision.
    scene::Mat4 toScene() const;
};

/// Applies a first, then b.
SceneMatrix operator*(const SceneMatrix& a, const SceneMatrix& b);

/// The rotation by `radians` about `axis`, counter-clockwise when the axis points at the viewer.
SceneMatrix axisAngleRotation(double x, double y, double z, double radians);

/// Rotates about x first, then about y, then about z; angles in radians.
SceneMatrix eulerRotationMatrix(float x, float y, float z);

/// The right-handed perspective for a vertical field of view in degrees, near 0.001 and far 10, clip depth -1 to 1.
SceneMatrix perspectiveMatrix(float fov, double width, double height);

/// Widens 16 floats in memory order.
SceneMatrix scnMatrix(const std::array<float, 16>& matrix);

} // namespace plumora
