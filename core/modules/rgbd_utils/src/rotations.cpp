/*
 * Converts between rotation matrices, yaw/pitch/roll angles and quaternions, and derives errors,
 * corrections and angular rates from quaternion pairs. Quaternions are stored x, y, z, w with the
 * scalar last, and their products go through multiply. Matrices built from angles apply yaw about
 * z, then pitch about x, then roll about y, turning the axes rather than the vector. That
 * convention fixes the signs in _mat_quat and rot0.
 */
#include "rgbd_utils/rotations.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

using Vec3 = std::array<double, 3>;
using Quat = std::array<double, 4>;

/// The float value of 2 pi that stored yaw angles were raised by.
constexpr double yawTurn = 6.283185005187988;
constexpr double fullTurn = 6.283185307179586;
/// Below this, relative to |a| |b|, two directions count as parallel.
constexpr double parallelTolerance = 1e-12;

Vec3 load3(const double* v)
{
    return {v[0], v[1], v[2]};
}

Quat load4(const double* q)
{
    return {q[0], q[1], q[2], q[3]};
}

void store(double* out, const Quat& q)
{
    std::copy(q.begin(), q.end(), out);
}

double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Quat multiply(const Quat& p, const Quat& q)
{
    // Hamilton product with the scalar last: the unit x times the unit y gives +z. Swapping the
    // factors flips the cross product terms, so the order in the callers matters.
    return {
        p[3] * q[0] + q[3] * p[0] + p[1] * q[2] - p[2] * q[1], p[3] * q[1] + q[3] * p[1] + p[2] * q[0] - p[0] * q[2],
        p[3] * q[2] + q[3] * p[2] + p[0] * q[1] - p[1] * q[0], p[3] * q[3] - p[0] * q[0] - p[1] * q[1] - p[2] * q[2]};
}

Quat conj(const Quat& q)
{
    return {-q[0], -q[1], -q[2], q[3]};
}

double vectorLength(const Quat& q)
{
    return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
}

/// A unit vector perpendicular to v (which is not zero).
Vec3 perpendicular(const Vec3& v)
{
    // The axis of v's smallest component cannot be parallel to v, so the cross product does not
    // vanish: (0, 0, 2) picks x and gives (0, 1, 0).
    const double ax = std::abs(v[0]), ay = std::abs(v[1]), az = std::abs(v[2]);
    const Vec3 axis = ax <= ay && ax <= az ? Vec3{1, 0, 0} : ay <= az ? Vec3{0, 1, 0} : Vec3{0, 0, 1};
    Vec3 n = cross(v, axis);
    const double length = std::sqrt(dot(n, n));
    return {n[0] / length, n[1] / length, n[2] / length};
}

struct Angles {
    double cy, sy, cp, sp, cr, sr;
    Angles(double yaw, double pitch, double roll)
        : cy(std::cos(yaw)), sy(std::sin(yaw)), cp(std::cos(pitch)), sp(std::sin(pitch)), cr(std::cos(roll)),
          sr(std::sin(roll))
    {}
};

} // namespace

// Writes the matrix M for which M q equals the quaternion product (w, 0) q, with w on the left.
// Its upper 3 x 3 part is the cross product matrix of w.
void cross_mat4(double* out, const double* w, uint64_t stride)
{
    stride = stride ? stride : 4;
    const double rows[4][4] = {
        {0, -w[2], w[1], w[0]}, {w[2], 0, -w[0], w[1]}, {-w[1], w[0], 0, w[2]}, {-w[0], -w[1], -w[2], 0}};
    for (int i = 0; i < 4; ++i)
        std::copy(rows[i], rows[i] + 4, out + i * stride);
}

// Gives the rate of change q (w, 0) / 2 for angular rate w. The rate stands on the right, matching
// quat_w with world == 0.
void rot_quat(double* out, const double* w, const double* q)
{
    Quat product = multiply(load4(q), {w[0], w[1], w[2], 0});
    for (double& value : product)
        value *= 0.5;
    store(out, product);
}

void rot_quat(double* out, const double* v, double t)
{
    const Vec3 axis = load3(v);
    const double theta = std::sqrt(dot(axis, axis));
    const double half = theta * t / 2;
    // sin(theta * t / 2) / theta tends to t / 2 as theta goes to 0, and that limit replaces 0 / 0
    // here.
    const double s = theta == 0 ? t / 2 : std::sin(half) / theta;
    store(out, {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(half)});
}

template <typename T>
void _mat_quat(const T* m, T* q, uint64_t stride)
{
    stride = stride ? stride : 3;
    const auto at = [&](int i, int j) { return m[i * stride + j]; };
    const T t = at(0, 0) + at(1, 1) + at(2, 2);
    T x, y, z, w;
    // The branches solve first for the component of largest magnitude, which keeps the divisor
    // well away from 0. The trace exceeds the diagonal entries exactly when w is that component. A
    // half turn about z, diag(-1, -1, 1), has t = -1 and takes the second branch with z = 1.
    if (t > std::max({at(0, 0), at(1, 1), at(2, 2)})) {
        w = T(0.5) * std::sqrt(std::max(T(1) + t, T(0)));
        x = (at(1, 2) - at(2, 1)) / (4 * w);
        y = (at(2, 0) - at(0, 2)) / (4 * w);
        z = (at(0, 1) - at(1, 0)) / (4 * w);
    } else if (at(2, 2) > std::max(at(0, 0), at(1, 1))) {
        z = T(0.5) * std::sqrt(2 * at(2, 2) + 1 - t);
        x = (at(0, 2) + at(2, 0)) / (4 * z);
        y = (at(1, 2) + at(2, 1)) / (4 * z);
        w = (at(0, 1) - at(1, 0)) / (4 * z);
    } else if (at(0, 0) < at(1, 1)) {
        y = T(0.5) * std::sqrt(2 * at(1, 1) + 1 - t);
        x = (at(0, 1) + at(1, 0)) / (4 * y);
        z = (at(1, 2) + at(2, 1)) / (4 * y);
        w = (at(2, 0) - at(0, 2)) / (4 * y);
    } else {
        x = T(0.5) * std::sqrt(2 * at(0, 0) + 1 - t);
        y = (at(0, 1) + at(1, 0)) / (4 * x);
        z = (at(0, 2) + at(2, 0)) / (4 * x);
        w = (at(1, 2) - at(2, 1)) / (4 * x);
    }
    const T norm = std::sqrt(x * x + y * y + z * z + w * w);
    q[0] = x / norm;
    q[1] = y / norm;
    q[2] = z / norm;
    q[3] = w / norm;
}

template void _mat_quat<double>(const double*, double*, uint64_t);
template void _mat_quat<float>(const float*, float*, uint64_t);

void mat_quat(const double* m, double* q, uint64_t stride)
{
    _mat_quat(m, q, stride);
}

void ypr2mat(double* out, double yaw, double pitch, double roll, uint64_t stride)
{
    stride = stride ? stride : 3;
    const Angles a(yaw, pitch, roll);
    const double rows[3][3] = {
        {a.sy * a.sp * a.sr + a.cy * a.cr, a.sy * a.cr - a.cy * a.sp * a.sr, a.cp * a.sr},
        {-a.cp * a.sy, a.cp * a.cy, a.sp},
        {a.sy * a.sp * a.cr - a.cy * a.sr, -a.sy * a.sr - a.cy * a.sp * a.cr, a.cp * a.cr},
    };
    for (int i = 0; i < 3; ++i)
        std::copy(rows[i], rows[i] + 3, out + i * stride);
}

void mat2ypr(const double* m, double& yaw, double& pitch, double& roll, uint64_t stride)
{
    stride = stride ? stride : 3;
    const auto at = [&](int i, int j) { return m[i * stride + j]; };
    // The entries read are sp, -cp * sy, cp * cy, cp * sr and cp * cr of ypr2mat, so for cp > 0
    // the factor cp drops out of both atan2 calls. The clamp keeps an entry rounded past 1 from
    // turning asin into NaN.
    pitch = std::asin(std::clamp(at(1, 2), -1.0, 1.0));
    yaw = std::atan2(-at(1, 0), at(1, 1));
    roll = std::atan2(at(0, 2), at(2, 2));
    if (yaw < 0)
        yaw += yawTurn;
}

void ypr_apply(double* out, double yaw, double pitch, double roll, const double* v)
{
    const Angles a(yaw, pitch, roll);
    // Same result as multiplying by ypr2mat's matrix, done as three plane turns. Reading v first
    // lets out be the same array.
    const double x = v[0], y = v[1], z = v[2];
    const double x1 = a.cy * x + a.sy * y, y1 = -a.sy * x + a.cy * y;
    const double y2 = a.cp * y1 + a.sp * z, z2 = -a.sp * y1 + a.cp * z;
    const double x3 = a.cr * x1 + a.sr * z2, z3 = -a.sr * x1 + a.cr * z2;
    out[0] = x3;
    out[1] = y2;
    out[2] = z3;
}

void ypr2quat(double* out, double yaw, double pitch, double roll)
{
    double m[9];
    ypr2mat(m, yaw, pitch, roll, 3);
    mat_quat(m, out, 3);
}

double quat_norm(const double* q)
{
    return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
}

void quat_corr(double* out, const double* q, const double* d)
{
    const Vec3 h = {d[0] / 2, d[1] / 2, d[2] / 2};
    const double n = dot(h, h);
    Quat c;
    // h is the vector part of the correction, and the scalar follows from unit length. Past length
    // 1 that root does not exist, so (h, 1) is normalised instead: d = (4, 0, 0) gives n = 4 and c
    // = (0.894, 0, 0, 0.447).
    if (n <= 1) {
        c = {h[0], h[1], h[2], std::sqrt(1 - n)};
    } else {
        const double scale = 1 / std::sqrt(1 + n);
        c = {h[0] * scale, h[1] * scale, h[2] * scale, scale};
    }
    Quat result = multiply(c, load4(q));
    const double norm = quat_norm(result.data());
    for (double& value : result)
        value /= norm;
    store(out, result);
}

void quat_err(const double* a, const double* b, double* e)
{
    // For unit quaternions, passing e to quat_corr together with a leads back to b as long as p[3]
    // is not negative.
    const Quat p = multiply(load4(b), conj(load4(a)));
    for (int i = 0; i < 3; ++i)
        e[i] = 2 * p[i];
}

double qangle(const double* a, const double* b)
{
    const Quat p = multiply(load4(b), conj(load4(a)));
    // min guards asin against a length rounded above 1. The angle lies between 0 and pi and is the
    // same for b and -b.
    return 2 * std::asin(std::min(vectorLength(p), 1.0));
}

void quat_w(double* out, const double* a, const double* b, double dt, int world)
{
    const Quat p = world ? multiply(load4(b), conj(load4(a))) : multiply(conj(load4(a)), load4(b));
    const double s = vectorLength(p);
    double theta = 2 * std::asin(std::min(s, 1.0));
    // A negative scalar means more than half a turn: a vector part of length 0.7071 with p[3] =
    // -0.7071 gives 3 pi / 2, not pi / 2.
    if (p[3] < 0)
        theta = fullTurn - theta;
    const double scale = s != 0 ? theta / (s * dt) : 0.5 / dt;
    for (int i = 0; i < 3; ++i)
        out[i] = p[i] * scale;
}

void rot0(double* out, const double* a, const double* b)
{
    const Vec3 va = load3(a), vb = load3(b);
    const double lengths = std::sqrt(dot(va, va)) * std::sqrt(dot(vb, vb));
    // A zero vector has no direction, so the result is the identity; the negated test sends NaN
    // lengths the same way.
    if (!(lengths > 0)) {
        store(out, {0, 0, 0, 1});
        return;
    }
    const double cosine = std::clamp(dot(va, vb) / lengths, -1.0, 1.0);
    Vec3 n = cross(va, vb);
    const double crossLength = std::sqrt(dot(n, n));
    if (crossLength <= parallelTolerance * lengths) {
        if (cosine > 0) {
            store(out, {0, 0, 0, 1});
        } else {
            // Opposite vectors leave the axis undetermined, so a half turn about a perpendicular
            // is used, whose scalar cos(pi / 2) is 0.
            const Vec3 axis = perpendicular(va);
            store(out, {axis[0], axis[1], axis[2], 0});
        }
        return;
    }
    for (double& value : n)
        value /= crossLength;
    const double theta = std::acos(cosine);
    const double s = std::sin(theta / 2);
    // The minus signs follow the matrix convention of _mat_quat: a = (1, 0, 0) and b = (0, 1, 0)
    // give (0, 0, -0.7071, 0.7071).
    store(out, {-n[0] * s, -n[1] * s, -n[2] * s, std::cos(theta / 2)});
}
