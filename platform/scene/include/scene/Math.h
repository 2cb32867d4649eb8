#pragma once

// Small vector and matrix types of the scene graph.
//
// Matrices are for row vectors: a point p becomes p x M, so the product A x B applies A first, and the translation
// sits in the last row (m[12], m[13], m[14]). The sixteen floats are stored row by row, which is the same memory as
// OpenGL's column-major matrices for column vectors, so a matrix goes to a shader as it is.

#include <array>
#include <cmath>

namespace plumora::scene {

struct Vec2 {
    float x = 0, y = 0;
    friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct Vec3 {
    float x = 0, y = 0, z = 0;

    Vec3& operator+=(const Vec3& o) { return x += o.x, y += o.y, z += o.z, *this; }
    friend Vec3 operator+(Vec3 a, const Vec3& b) { return a += b; }
    friend Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    friend Vec3 operator*(const Vec3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
    friend Vec3 operator-(const Vec3& a) { return {-a.x, -a.y, -a.z}; }
    friend bool operator==(const Vec3&, const Vec3&) = default;
};

struct Vec4 {
    float x = 0, y = 0, z = 0, w = 0;
    friend bool operator==(const Vec4&, const Vec4&) = default;
};

inline float dot(const Vec3& a, const Vec3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

inline Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline float length(const Vec3& v)
{
    return std::sqrt(dot(v, v));
}

/// The unit vector of v; zero for a zero vector.
Vec3 normalized(const Vec3& v);

/// A rotation as a unit quaternion (x, y, z imaginary, w real).
struct Quat {
    float x = 0, y = 0, z = 0, w = 1;

    static Quat fromAxisAngle(const Vec3& axis, float radians);
    friend bool operator==(const Quat&, const Quat&) = default;
};

/// q x r applies q first, like the matrices.
Quat operator*(const Quat& q, const Quat& r);

struct Mat4 {
    std::array<float, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    static Mat4 identity() { return {}; }
    static Mat4 translation(const Vec3& t);
    static Mat4 scaling(const Vec3& s);
    static Mat4 rotation(const Quat& q);
    /// The rotation by `radians` about `axis`, counter-clockwise when the axis points at the viewer.
    static Mat4 rotation(const Vec3& axis, float radians);
    /// Scales first, then rotates, then moves.
    static Mat4 compose(const Vec3& position, const Quat& orientation, const Vec3& scale);

    float& operator()(int row, int column) { return m[static_cast<size_t>(row * 4 + column)]; }
    float operator()(int row, int column) const { return m[static_cast<size_t>(row * 4 + column)]; }

    Vec3 transformPoint(const Vec3& p) const;
    Vec3 transformVector(const Vec3& v) const;
    Vec4 transform(const Vec4& v) const;
    Vec3 translationPart() const { return {m[12], m[13], m[14]}; }

    friend bool operator==(const Mat4&, const Mat4&) = default;
};

/// Applies a first, then b.
Mat4 operator*(const Mat4& a, const Mat4& b);

/// The inverse of a general matrix; the identity when it is singular.
Mat4 inverse(const Mat4& matrix);

Mat4 transpose(const Mat4& matrix);

/// Splits a matrix without shear into position, orientation and scale (a mirroring puts a negative x scale).
void decompose(const Mat4& matrix, Vec3& position, Quat& orientation, Vec3& scale);

} // namespace plumora::scene
