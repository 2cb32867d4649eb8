/*
 * Builds and multiplies the viewer's 4x4 matrices in double precision and converts them to and
 * from single precision. Rotations hold the image of axis i in row i, so in a product the left
 * factor acts first.
 */
#include "viewer/ViewMath.h"

#include <cmath>

namespace plumora {

scene::Mat4 SceneMatrix::toScene() const
{
    scene::Mat4 result;
    for (size_t i = 0; i < 16; ++i)
        result.m[i] = static_cast<float>(m[i]);
    return result;
}

SceneMatrix operator*(const SceneMatrix& a, const SceneMatrix& b)
{
    SceneMatrix r;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a(row, k) * b(k, column);
            r(row, column) = sum;
        }
    return r;
}

SceneMatrix axisAngleRotation(double x, double y, double z, double radians)
{
    const double size = std::sqrt(x * x + y * y + z * z);
    SceneMatrix r;
    // A zero axis has no direction, and dividing by its length would fill the matrix with NaN.
    if (size == 0)
        return r;
    x /= size, y /= size, z /= size;
    // For a quarter turn about z, c = 0, s = 1 and t = 1, so row 0 becomes (0, 1, 0): x turns into
    // y.
    const double c = std::cos(radians), s = std::sin(radians), t = 1 - c;
    // Row i is the image of axis i.
    r(0, 0) = t * x * x + c, r(0, 1) = t * x * y + s * z, r(0, 2) = t * x * z - s * y;
    r(1, 0) = t * x * y - s * z, r(1, 1) = t * y * y + c, r(1, 2) = t * y * z + s * x;
    r(2, 0) = t * x * z + s * y, r(2, 1) = t * y * z - s * x, r(2, 2) = t * z * z + c;
    return r;
}

SceneMatrix eulerRotationMatrix(float x, float y, float z)
{
    const SceneMatrix rx = axisAngleRotation(1, 0, 0, static_cast<double>(x));
    const SceneMatrix ry = axisAngleRotation(0, 1, 0, static_cast<double>(y));
    const SceneMatrix rz = axisAngleRotation(0, 0, 1, static_cast<double>(z));
    // Turns about x first, then y, then z; another order gives another rotation.
    return (rx * ry) * rz;
}

SceneMatrix perspectiveMatrix(float fov, double width, double height)
{
    // fov is in degrees and spans the height: 60 gives c = 1.732, and a picture twice as wide as
    // high halves that for a.
    const float halfAngle = fov * 0.017453292f * 0.5f;
    const float c = std::cos(halfAngle) / std::sin(halfAngle);
    const float a = (static_cast<float>(height) * c) / static_cast<float>(width);
    std::array<float, 16> single{};
    single[0] = a;
    single[5] = c;
    single[10] = -1.0002001523971558f;
    single[11] = -1;
    single[14] = -0.002000200329348445f;
    return scnMatrix(single);
}

SceneMatrix scnMatrix(const std::array<float, 16>& matrix)
{
    SceneMatrix r;
    for (size_t i = 0; i < 16; ++i)
        r.m[i] = static_cast<double>(matrix[i]);
    return r;
}

} // namespace plumora
