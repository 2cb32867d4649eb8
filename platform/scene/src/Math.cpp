/*
 * Holds the vector, quaternion and 4 x 4 matrix arithmetic that places things in the scene. Points
 * are row vectors that stand left of the matrix, so in a product the left factor acts first, and
 * the translation sits in the bottom row, m[12] to m[14]. compose() builds a transform as scale,
 * then rotation, then translation, and decompose() takes one apart in the same convention.
 */
#include "scene/Math.h"

namespace plumora::scene {

Vec3 normalized(const Vec3& v)
{
    // The squares are summed in double, where very large or tiny float components neither overflow
    // nor vanish. A zero vector has no direction and gives a default Vec3 instead of a division by
    // zero.
    const double size = std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
    if (size == 0)
        return {};
    return {static_cast<float>(v.x / size), static_cast<float>(v.y / size), static_cast<float>(v.z / size)};
}

Quat Quat::fromAxisAngle(const Vec3& axis, float radians)
{
    const Vec3 unit = normalized(axis);
    // A quaternion holds half the angle: a quarter turn about z gives z = w = 0.7071.
    const float s = std::sin(radians / 2);
    return {unit.x * s, unit.y * s, unit.z * s, std::cos(radians / 2)};
}

Quat operator*(const Quat& q, const Quat& r)
{
    // Hamilton product r q: rotating by q first, then by r.
    return {r.w * q.x + r.x * q.w + r.y * q.z - r.z * q.y, r.w * q.y - r.x * q.z + r.y * q.w + r.z * q.x,
            r.w * q.z + r.x * q.y - r.y * q.x + r.z * q.w, r.w * q.w - r.x * q.x - r.y * q.y - r.z * q.z};
}

Mat4 Mat4::translation(const Vec3& t)
{
    // Writes the bottom row alone, which relies on a new Mat4 being the identity.
    Mat4 result;
    result.m[12] = t.x, result.m[13] = t.y, result.m[14] = t.z;
    return result;
}

Mat4 Mat4::scaling(const Vec3& s)
{
    Mat4 result;
    result.m[0] = s.x, result.m[5] = s.y, result.m[10] = s.z;
    return result;
}

Mat4 Mat4::rotation(const Quat& q)
{
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    Mat4 r;
    // Row i is the image of axis i.
    r(0, 0) = 1 - 2 * (y * y + z * z), r(0, 1) = 2 * (x * y + z * w), r(0, 2) = 2 * (x * z - y * w);
    r(1, 0) = 2 * (x * y - z * w), r(1, 1) = 1 - 2 * (x * x + z * z), r(1, 2) = 2 * (y * z + x * w);
    r(2, 0) = 2 * (x * z + y * w), r(2, 1) = 2 * (y * z - x * w), r(2, 2) = 1 - 2 * (x * x + y * y);
    return r;
}

Mat4 Mat4::rotation(const Vec3& axis, float radians)
{
    return rotation(Quat::fromAxisAngle(axis, radians));
}

Mat4 Mat4::compose(const Vec3& position, const Quat& orientation, const Vec3& scale)
{
    Mat4 r = rotation(orientation);
    for (int column = 0; column < 3; ++column) {
        // Scaling the rows equals multiplying by the scale from the left, so it acts before the
        // rotation, along the object's own axes.
        r(0, column) *= scale.x;
        r(1, column) *= scale.y;
        r(2, column) *= scale.z;
    }
    r(3, 0) = position.x, r(3, 1) = position.y, r(3, 2) = position.z;
    return r;
}

Vec3 Mat4::transformPoint(const Vec3& p) const
{
    return {p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12], p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13],
            p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14]};
}

Vec3 Mat4::transformVector(const Vec3& v) const
{
    // Leaves out the bottom row: directions turn and scale but do not move.
    return {v.x * m[0] + v.y * m[4] + v.z * m[8], v.x * m[1] + v.y * m[5] + v.z * m[9],
            v.x * m[2] + v.y * m[6] + v.z * m[10]};
}

Vec4 Mat4::transform(const Vec4& v) const
{
    return {v.x * m[0] + v.y * m[4] + v.z * m[8] + v.w * m[12], v.x * m[1] + v.y * m[5] + v.z * m[9] + v.w * m[13],
            v.x * m[2] + v.y * m[6] + v.z * m[10] + v.w * m[14], v.x * m[3] + v.y * m[7] + v.z * m[11] + v.w * m[15]};
}

Mat4 operator*(const Mat4& a, const Mat4& b)
{
    Mat4 r;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column) {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a(row, k) * b(k, column);
            r(row, column) = sum;
        }
    return r;
}

Mat4 transpose(const Mat4& matrix)
{
    Mat4 r;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            r(row, column) = matrix(column, row);
    return r;
}

Mat4 inverse(const Mat4& matrix)
{
    // Gauss-Jordan elimination with partial pivoting, in double precision.
    double a[4][8];
    // The right half starts as the identity and takes the same row steps as the left. Once the
    // left half has become the identity, the right half is the inverse.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column) {
            a[row][column] = matrix(row, column);
            a[row][column + 4] = row == column ? 1 : 0;
        }
    for (int column = 0; column < 4; ++column) {
        int pivot = column;
        for (int row = column + 1; row < 4; ++row)
            if (std::abs(a[row][column]) > std::abs(a[pivot][column]))
                pivot = row;
        // No usable pivot means a singular matrix, such as one with a zero scale. Callers then get
        // the identity, not an error.
        if (std::abs(a[pivot][column]) < 1e-30)
            return Mat4::identity();
        for (int k = 0; k < 8; ++k)
            std::swap(a[column][k], a[pivot][k]);
        const double scale = 1 / a[column][column];
        for (int k = 0; k < 8; ++k)
            a[column][k] *= scale;
        for (int row = 0; row < 4; ++row) {
            if (row == column)
                continue;
            // Copied first, because the loop below turns a[row][column] into 0 while the factor is
            // still needed.
            const double factor = a[row][column];
            for (int k = 0; k < 8; ++k)
                a[row][k] -= factor * a[column][k];
        }
    }
    Mat4 r;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            r(row, column) = static_cast<float>(a[row][column + 4]);
    return r;
}

void decompose(const Mat4& matrix, Vec3& position, Quat& orientation, Vec3& scale)
{
    position = matrix.translationPart();
    Vec3 rows[3];
    for (int row = 0; row < 3; ++row)
        rows[row] = {matrix(row, 0), matrix(row, 1), matrix(row, 2)};
    scale = {length(rows[0]), length(rows[1]), length(rows[2])};
    // A negative triple product means a mirrored matrix, which no rotation can express. The mirror
    // is put into x wherever it came from: a scale of (1, -2, 1) comes back as (-1, 2, 1) with
    // half a turn about z.
    if (dot(cross(rows[0], rows[1]), rows[2]) < 0)
        scale.x = -scale.x;
    const float sizes[3] = {scale.x, scale.y, scale.z};
    float r[3][3];
    for (int row = 0; row < 3; ++row) {
        const Vec3 unit = sizes[row] == 0 ? Vec3{} : rows[row] * (1 / sizes[row]);
        r[row][0] = unit.x, r[row][1] = unit.y, r[row][2] = unit.z;
    }
    // The quaternion of a rotation matrix in the row convention (r[i] is the image of axis i).
    const float trace = r[0][0] + r[1][1] + r[2][2];
    Quat q;
    // Each branch finds one component from the diagonal and divides the others by it, so that
    // component must not be near 0. With a positive trace s is 4w and w exceeds 0.5; otherwise the
    // largest diagonal entry tells which of x, y and z is largest.
    if (trace > 0) {
        const float s = std::sqrt(trace + 1) * 2;
        q = {(r[1][2] - r[2][1]) / s, (r[2][0] - r[0][2]) / s, (r[0][1] - r[1][0]) / s, s / 4};
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        const float s = std::sqrt(1 + r[0][0] - r[1][1] - r[2][2]) * 2;
        q = {s / 4, (r[0][1] + r[1][0]) / s, (r[2][0] + r[0][2]) / s, (r[1][2] - r[2][1]) / s};
    } else if (r[1][1] > r[2][2]) {
        const float s = std::sqrt(1 + r[1][1] - r[0][0] - r[2][2]) * 2;
        q = {(r[0][1] + r[1][0]) / s, s / 4, (r[1][2] + r[2][1]) / s, (r[2][0] - r[0][2]) / s};
    } else {
        const float s = std::sqrt(1 + r[2][2] - r[0][0] - r[1][1]) * 2;
        q = {(r[2][0] + r[0][2]) / s, (r[1][2] + r[2][1]) / s, s / 4, (r[0][1] - r[1][0]) / s};
    }
    // Rounding, or rows that are not quite at right angles, leave the result off unit length.
    const float size = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    orientation = size == 0 ? Quat{} : Quat{q.x / size, q.y / size, q.z / size, q.w / size};
}

} // namespace plumora::scene
