/*
 * Checks the conversions between quaternions, 3 x 3 matrices and yaw, pitch and roll, and the
 * functions that correct, compare and differentiate rotations. The helpers build the expected
 * results from textbook formulas, apart from the norm, which comes from quat_norm. Quaternions are
 * stored as x, y, z, w and matrices row by row. The matrices that mat_quat reads and ypr2mat
 * writes are the transposes of what rotationOf gives, so the tests pass through transposed()
 * wherever the two meet.
 */
#include "rgbd_utils/rotations.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>

namespace {

using Vec3 = std::array<double, 3>;
using Quat = std::array<double, 4>;
using Mat3 = std::array<double, 9>;

/// R(q) written out independently, row by row.
Mat3 rotationOf(const Quat& q)
{
    // The scalar part comes last, so {0, 0, 0, 1} is the identity.
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
            2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
            2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

Mat3 transposed(const Mat3& m)
{
    return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

Vec3 rotate(const Mat3& m, const Vec3& v)
{
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Four independent normal values, once divided by their length, give a direction spread evenly
// over the unit sphere. Each test seeds its own generator, so its rotations repeat from run to
// run.
Quat randomUnit(std::mt19937& random)
{
    std::normal_distribution<double> normal;
    Quat q = {normal(random), normal(random), normal(random), normal(random)};
    const double n = quat_norm(q.data());
    for (double& v : q)
        v /= n;
    return q;
}

// Divides by the length, so the vector must not be zero; the zero vector below is passed to rot0
// directly and never comes through here.
Vec3 unit(const Vec3& v)
{
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / n, v[1] / n, v[2] / n};
}

void expectNear(const double* a, const double* b, int n, double tolerance, const char* what)
{
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(a[i], b[i], tolerance) << what << " entry " << i;
}

TEST(Rotations, MatrixToQuaternionInvertsTheRotationMatrix)
{
    Quat q;
    const Mat3 identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // A stride of 0 reads the nine values as packed, just as 3 does for the next matrix.
    mat_quat(identity.data(), q.data(), 0);
    EXPECT_EQ(q, (Quat{0, 0, 0, 1}));
    // The trace is 1 - 1 - 1 = -1, which makes w zero, so the quaternion cannot be found by
    // dividing by w.
    const Mat3 halfTurnX = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    mat_quat(halfTurnX.data(), q.data(), 3);
    EXPECT_EQ(q, (Quat{1, 0, 0, 0}));

    // Quaternions led by each component in turn reach every case of the conversion.
    std::mt19937 random(5);
    for (int lead = 0; lead < 4; ++lead)
        for (int trial = 0; trial < 5; ++trial) {
            Quat expected = randomUnit(random);
            // The other components are at most 1 in size, while this one moves at least 3 away
            // from zero and keeps its sign: -0.2 becomes -3.2. It is therefore still the largest
            // after the division below.
            expected[lead] = 3 * (expected[lead] >= 0 ? 1 : -1) + expected[lead];
            const double n = quat_norm(expected.data());
            for (double& v : expected)
                v /= n;
            const Mat3 m = transposed(rotationOf(expected));
            // A stride of 4 reads rows four elements apart.
            double wide[12];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    wide[i * 4 + j] = m[i * 3 + j];
            mat_quat(wide, q.data(), 4);
            // q and -q are the same rotation, so the result may come back negated. The leading
            // component is far from zero and settles the sign reliably.
            const double sign = q[lead] * expected[lead] < 0 ? -1 : 1;
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR(q[i], sign * expected[i], 1e-12) << "lead " << lead;
        }
}

TEST(Rotations, YawPitchRollRoundTrip)
{
    Mat3 m;
    ypr2mat(m.data(), 0, 0, 0, 0);
    EXPECT_EQ(m, (Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1}));

    struct Case {
        double yaw, pitch, roll;
    };
    // The pitches stay inside a quarter turn and the rolls inside a half turn, where the three
    // angles are unique and can be recovered.
    for (const Case& c : {Case{0.3, -0.4, 1.2}, Case{-2.0, 1.2, -3.0}, Case{std::numbers::pi, 0.1, 0.5}}) {
        ypr2mat(m.data(), c.yaw, c.pitch, c.roll, 3);
        double yaw, pitch, roll;
        mat2ypr(m.data(), yaw, pitch, roll, 0);
        // A negative yaw comes back one turn higher: -2.0 returns as 4.283185005187988. The
        // constant is the turn the conversion adds; it differs from 2 * pi in the seventh decimal,
        // far more than the tolerance of 1e-12, so the two cannot be exchanged.
        EXPECT_NEAR(yaw, c.yaw < 0 ? c.yaw + 6.283185005187988 : c.yaw, 1e-12);
        EXPECT_NEAR(pitch, c.pitch, 1e-12);
        EXPECT_NEAR(roll, c.roll, 1e-12);

        // The three plane rotations give the same vector as the matrix, also in place.
        Vec3 v = {0.2, -1.5, 0.7};
        // Taken before ypr_apply, which overwrites v because it is given as both input and output.
        const Vec3 expected = rotate(m, v);
        ypr_apply(v.data(), c.yaw, c.pitch, c.roll, v.data());
        expectNear(v.data(), expected.data(), 3, 1e-12, "ypr_apply");

        // The quaternion's matrix is the transpose.
        Quat q;
        ypr2quat(q.data(), c.yaw, c.pitch, c.roll);
        const Mat3 r = rotationOf(q);
        const Mat3 mt = transposed(m);
        expectNear(r.data(), mt.data(), 9, 1e-12, "ypr2quat");
    }
}

TEST(Rotations, CorrectionAndErrorAreInverse)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<double> component(-1, 1);
    for (int trial = 0; trial < 20; ++trial) {
        const Quat a = randomUnit(random);
        const Vec3 d = {component(random), component(random), component(random)};
        // b starts as a copy and is corrected in place, while a stays as it was for quat_err to
        // measure from.
        Quat b = a;
        quat_corr(b.data(), b.data(), d.data());
        EXPECT_NEAR(quat_norm(b.data()), 1, 1e-15);
        Vec3 e;
        quat_err(a.data(), b.data(), e.data());
        expectNear(e.data(), d.data(), 3, 1e-12, "quat_err");
    }
}

TEST(Rotations, AnglesAndVelocities)
{
    std::mt19937 random(3);
    const Quat a = randomUnit(random);
    const Quat minusA = {-a[0], -a[1], -a[2], -a[3]};
    EXPECT_NEAR(qangle(a.data(), a.data()), 0, 1e-7);
    // Negating all four components leaves the rotation unchanged, so the angle between the two
    // must be zero, not a full turn.
    EXPECT_NEAR(qangle(a.data(), minusA.data()), 0, 1e-7);

    Vec3 w;
    quat_w(w.data(), a.data(), a.data(), 0.1, 1);
    // Equal orientations must give exactly zero, not merely a small rate.
    EXPECT_EQ(w, (Vec3{0, 0, 0}));

    // A known turn: 0.3 rad about z in 0.5 s is 0.6 rad/s, in either frame for a turn about the same axis.
    const Quat start = {0, 0, 0, 1};
    Quat turned;
    const Vec3 axis = {0, 0, 1};
    // With a number as last argument rot_quat turns a vector times that number into a unit
    // quaternion; with a quaternion there, as further down, it gives a derivative.
    rot_quat(turned.data(), axis.data(), 0.3);
    EXPECT_NEAR(qangle(start.data(), turned.data()), 0.3, 1e-12);
    for (int world : {0, 1}) {
        quat_w(w.data(), start.data(), turned.data(), 0.5, world);
        EXPECT_NEAR(w[2], 0.6, 1e-12);
    }

    Quat q;
    const Vec3 zero = {0, 0, 0};
    // A zero vector has no axis, yet the result must be the exact identity and not a division by
    // zero.
    rot_quat(q.data(), zero.data(), 2.0);
    EXPECT_EQ(q, (Quat{0, 0, 0, 1}));

    // M(w) q = w * q, and rot_quat is half of q * w; the two differ only in the sign of w x q_v.
    const Vec3 rate = {0.3, -0.2, 0.9};
    double m[16];
    cross_mat4(m, rate.data(), 0);
    Quat left;
    for (int i = 0; i < 4; ++i)
        left[i] = m[i * 4] * a[0] + m[i * 4 + 1] * a[1] + m[i * 4 + 2] * a[2] + m[i * 4 + 3] * a[3];
    // The cross product of rate and the vector part of a. Swapping the factors of a quaternion
    // product flips the sign of this term alone, so the product in the other order is the first
    // one minus 2 * c.
    const Vec3 c = {rate[1] * a[2] - rate[2] * a[1], rate[2] * a[0] - rate[0] * a[2], rate[0] * a[1] - rate[1] * a[0]};
    const Quat expectedLeft = {a[3] * rate[0] + c[0], a[3] * rate[1] + c[1], a[3] * rate[2] + c[2],
                               -(rate[0] * a[0] + rate[1] * a[1] + rate[2] * a[2])};
    expectNear(left.data(), expectedLeft.data(), 4, 1e-15, "cross_mat4");
    Quat derivative;
    rot_quat(derivative.data(), rate.data(), a.data());
    const Quat expectedRight = {(expectedLeft[0] - 2 * c[0]) / 2, (expectedLeft[1] - 2 * c[1]) / 2,
                                (expectedLeft[2] - 2 * c[2]) / 2, expectedLeft[3] / 2};
    expectNear(derivative.data(), expectedRight.data(), 4, 1e-15, "rot_quat");
}

TEST(Rotations, ShortestRotationBetweenDirections)
{
    struct Case {
        Vec3 a, b;
    };
    // Three of the pairs are exactly opposite, where infinitely many axes give a half turn. That
    // is why the test checks where the rotation sends b and not the quaternion itself. The last
    // pair is almost parallel, where the cross product nearly vanishes.
    for (const Case& c : {Case{{1, 2, 3}, {-3, 0.5, 1}}, Case{{0, 0, 2}, {0, 0, -5}}, Case{{1, 0, 0}, {-1, 0, 0}},
                          Case{{1, 1, 0}, {-2, -2, 0}}, Case{{1, 2, 3}, {2, 4, 6}}, Case{{0, 1, 0}, {0, 1, 1e-9}}}) {
        Quat q;
        rot0(q.data(), c.a.data(), c.b.data());
        EXPECT_NEAR(quat_norm(q.data()), 1, 1e-12);
        // The direction matters: rot0(q, a, b) turns b onto a.
        const Vec3 turned = rotate(rotationOf(q), unit(c.b));
        const Vec3 target = unit(c.a);
        expectNear(turned.data(), target.data(), 3, 1e-9, "rot0");
    }
    Quat q;
    const Vec3 a = {1, 2, 3}, zero = {0, 0, 0};
    // Equal directions and a zero vector both give the exact identity.
    rot0(q.data(), a.data(), a.data());
    EXPECT_EQ(q, (Quat{0, 0, 0, 1}));
    rot0(q.data(), a.data(), zero.data());
    EXPECT_EQ(q, (Quat{0, 0, 0, 1}));
}

} // namespace
