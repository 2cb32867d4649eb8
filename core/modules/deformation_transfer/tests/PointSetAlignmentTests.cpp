/*
 * Checks two ways of fitting one point set to another, a scale with a pose and a general affine
 * matrix, by building targets from a known map and recovering it. Each fit is then applied to the
 * points, which must land on their targets. Degenerate input is treated differently by the two:
 * the pose fit throws, while the affine fit yields a matrix of zeros.
 */
#include "deformation_transfer/PointSetAlignment.h"

#include "base/Check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();

std::vector<cv::Point3f> tetrahedron()
{
    // Five points that do not share a plane, so they fix a full affine map in space.
    return {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {1, 1, 1}};
}

TEST(PointSetAlignment, RecoversScaleAndShiftAndIgnoresNaNPairs)
{
    std::vector<cv::Point3f> current = tetrahedron();
    std::vector<cv::Point3f> target;
    for (const cv::Point3f& p : current)
        target.push_back(p * 2.0f + cv::Point3f(0.5f, -1.0f, 2.0f));
    // If this pair were counted, its NaN would spoil the sums and its distant target would drag
    // the shift.
    current.emplace_back(nan, 0, 0);
    target.emplace_back(100, 100, 100);
    double scale = 0;
    PoseRT pose;
    computePoseAndScale(current, target, scale, pose);
    EXPECT_NEAR(scale, 2.0, 1e-6);
    EXPECT_LT(cv::norm(pose.getRvec()), 1e-6);
    EXPECT_NEAR(pose.getTvec().at<double>(0), 0.5, 1e-5);
    EXPECT_NEAR(pose.getTvec().at<double>(2), 2.0, 1e-5);

    // Starts with seven entries against six points, so the output must be resized as well as
    // overwritten.
    std::vector<cv::Point3f> moved(7, cv::Point3f(9, 9, 9));
    applyTransform(current, moved, float(scale), pose);
    ASSERT_EQ(moved.size(), current.size());
    // The bound leaves out the last point, whose source is NaN and has no meaningful image.
    for (size_t i = 0; i + 1 < moved.size(); ++i)
        EXPECT_LT(cv::norm(moved[i] - target[i]), 1e-5);
}

TEST(PointSetAlignment, RefusesSetsWithoutFiniteSpread)
{
    const std::vector<cv::Point3f> same(4, cv::Point3f(1, 2, 3));
    const std::vector<cv::Point3f> infinite = {cv::Point3f(0, 0, 0), cv::Point3f(1, 0, 0),
                                               cv::Point3f(std::numeric_limits<float>::infinity(), 0, 0)};
    const std::vector<cv::Point3f> line = {cv::Point3f(0, 0, 0), cv::Point3f(1, 0, 0), cv::Point3f(2, 0, 0)};
    const std::vector<cv::Point3f> withNaN = {cv::Point3f(nan, 0, 0)};
    const std::vector<cv::Point3f> origin = {cv::Point3f(0, 0, 0)};
    double scale = 0;
    PoseRT pose;
    std::vector<cv::Point3f> spread = tetrahedron();
    // Cut to the four points of `same`, so that unequal lengths cannot be what causes the throws
    // below.
    spread.resize(4);
    EXPECT_THROW(computePoseAndScale(same, spread, scale, pose), vendrill::CheckFailure);
    EXPECT_THROW(computePoseAndScale(infinite, line, scale, pose), vendrill::CheckFailure);
    // Dropping the NaN pair leaves nothing to fit.
    EXPECT_THROW(computePoseAndScale(withNaN, origin, scale, pose), vendrill::CheckFailure);
    // Here the targets coincide, which would shrink the source to scale 0.
    EXPECT_THROW(computePoseAndScale(spread, same, scale, pose), vendrill::CheckFailure);
}

TEST(PointSetAlignment, AffineTransformFitsAndKeepsDeltasRelative)
{
    const std::vector<cv::Point3f> current = tetrahedron();
    std::vector<cv::Point3f> target;
    for (const cv::Point3f& p : current)
        target.emplace_back(p.x + 0.1f * p.y + 1, 1.5f * p.y, p.z - 0.2f * p.x);
    cv::Mat transform;
    computeTransform(current, target, transform);
    ASSERT_EQ(transform.type(), CV_32F);
    std::vector<cv::Point3f> moved = current;
    applyTransform(moved, transform);
    for (size_t i = 0; i < moved.size(); ++i)
        EXPECT_LT(cv::norm(moved[i] - target[i]), 1e-4);

    std::vector<cv::Point3f> cloud = current;
    // A delta is a difference between positions, so the linear part applies but the shift does
    // not: (0, 1, 0) becomes (0.1, 1.5, 0), where adding the shift would give 1.1 on x.
    std::vector<std::vector<cv::Point3f>> deltas(1, std::vector<cv::Point3f>(cloud.size(), cv::Point3f(0, 1, 0)));
    applyTransform(cloud, deltas, transform);
    EXPECT_NEAR(deltas[0][0].x, 0.1f, 1e-5);
    EXPECT_NEAR(deltas[0][0].y, 1.5f, 1e-5);

    cv::Mat singular;
    // Two pairs, one of them NaN, cannot determine an affine map in space, which takes four points
    // outside one plane.
    computeTransform({{nan, 0, 0}, {1, 0, 0}}, {{0, 0, 0}, {2, 0, 0}}, singular);
    EXPECT_EQ(cv::countNonZero(singular), 0);
    // The second delta set has 2 entries for a cloud of 5 points and must be refused.
    deltas.emplace_back(2);
    EXPECT_THROW(applyTransform(cloud, deltas, transform), vendrill::CheckFailure);
}

} // namespace
