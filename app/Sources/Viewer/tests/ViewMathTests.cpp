/*
 * Checks the rotation and projection matrices against independently computed values. Points are
 * row vectors multiplied from the left, so a matrix's last row holds what is added to a point and
 * its last column yields w. The rotation test compares a combined matrix with three single turns
 * done one after another; the projection test checks single entries, then sends points through the
 * whole matrix.
 */
#include "viewer/ViewMath.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace plumora;

namespace {

std::array<double, 4> rowTimes(const std::array<double, 4>& p, const SceneMatrix& m)
{
    std::array<double, 4> r{};
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k)
            r[static_cast<size_t>(c)] += p[static_cast<size_t>(k)] * m(k, c);
    return r;
}

} // namespace

TEST(ViewMath, EulerRotationTurnsAboutXThenYThenZ)
{
    const SceneMatrix identity = eulerRotationMatrix(0, 0, 0);
    EXPECT_EQ(identity.m, SceneMatrix().m);

    // A quarter turn about y carries +z onto +x, which fixes the sign of the angle.
    const auto turned = rowTimes({0, 0, 1, 1}, eulerRotationMatrix(0, float(M_PI / 2), 0));
    EXPECT_NEAR(turned[0], 1, 1e-7);
    EXPECT_NEAR(turned[2], 0, 1e-7);

    // With three angles, the point is rotated about x, then y, then z, each by the elementary rotation.
    const float x = 0.4f, y = -0.9f, z = 1.3f;
    const std::array<double, 4> p{0.3, -0.5, 0.8, 1};
    const auto step = [](const std::array<double, 4>& q, int axis, double angle) {
        const double c = std::cos(angle), s = std::sin(angle);
        std::array<double, 4> r = q;
        // The two axes that turn follow the given one cyclically: for y (1) they are z (2) and x
        // (0). Index 3 is never reached, so w stays as it was.
        const size_t a = static_cast<size_t>((axis + 1) % 3), b = static_cast<size_t>((axis + 2) % 3);
        r[a] = q[a] * c - q[b] * s;
        r[b] = q[a] * s + q[b] * c;
        return r;
    };
    const auto expected = step(step(step(p, 0, x), 1, y), 2, z);
    const auto actual = rowTimes(p, eulerRotationMatrix(x, y, z));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-6) << i;

    const auto yFirst = rowTimes(p, eulerRotationMatrix(0, y, 0) * eulerRotationMatrix(x, 0, 0));
    EXPECT_GT(std::abs(yFirst[0] - expected[0]) + std::abs(yFirst[1] - expected[1]), 0.1);
}

TEST(ViewMath, PerspectiveHasTheFixedDepthRange)
{
    const SceneMatrix p = perspectiveMatrix(45, 720, 480);
    // This is 1 / tan(22.5°), so the 45 degrees span the height; the x scale is that divided by
    // the aspect 720 / 480 = 1.5.
    EXPECT_FLOAT_EQ(float(p(1, 1)), 2.4142134f);
    EXPECT_FLOAT_EQ(float(p(0, 0)), 1.6094756f);
    // With near 0.001 and far 10 this is -(10.001 / 9.999). The literals are floats widened to
    // double, because the comparison is exact.
    EXPECT_EQ(p(2, 2), double(-1.0002001523971558f));
    EXPECT_EQ(p(2, 3), -1.0);
    EXPECT_EQ(p(3, 2), double(-0.002000200329348445f));
    EXPECT_EQ(p(3, 3), 0.0);
    const SceneMatrix square = perspectiveMatrix(45, 300, 300);
    EXPECT_EQ(square(0, 0), square(1, 1));

    // A point on the near plane lands at clip depth -1, one on the far plane at +1.
    for (const auto& [distance, depth] : {std::pair{0.001, -1.0}, std::pair{10.0, 1.0}}) {
        // The point lies on negative z, so w becomes the distance. At 10, z is 10.002 - 0.002 =
        // 10, and dividing by w gives 1.
        const auto clip = rowTimes({0, 0, -distance, 1}, p);
        EXPECT_NEAR(clip[2] / clip[3], depth, 1e-4);
    }
}
