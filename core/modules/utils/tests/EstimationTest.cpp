/*
 * Checks the geometric estimators: rigid poses, rotations, affine fits, the geometric median, the
 * test for poses behind the camera, and pose recovery from projections. Most inputs are made by
 * applying a known transform to points and asking the estimator to find it again. With noise,
 * Eigen's umeyama serves as an independent reference.
 */
#include "base/Check.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core/eigen.hpp>

#include <cmath>
#include <random>

namespace {

// The generator is taken by reference, so successive calls continue its sequence and give
// different clouds.
std::vector<cv::Point3f> randomCloud(std::mt19937& random, size_t count, float spread)
{
    std::uniform_real_distribution<float> coordinate(-spread, spread);
    std::vector<cv::Point3f> points(count);
    for (cv::Point3f& p : points)
        p = {coordinate(random), coordinate(random), coordinate(random)};
    return points;
}

TEST(Estimation, RigidPoseAgreesWithUmeyamaUnderNoise)
{
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0, 0.01f);
    for (int trial = 0; trial < 20; ++trial) {
        const std::vector<cv::Point3f> source = randomCloud(random, 50, 1);
        std::srand(trial);
        // The first argument grows with the trial from 0.3 to 2.96, just below pi.
        const PoseRT truth = PoseRT::generateRandomPose(0.3 + 0.14 * trial, 2);
        std::vector<cv::Point3f> target;
        project3dPoints(source, truth, target);
        // Noise moves the best fit away from the true pose, which is why the estimate is compared
        // with umeyama and not with truth.
        for (cv::Point3f& p : target)
            p += cv::Point3f(noise(random), noise(random), noise(random));

        PoseRT estimated;
        double before = -1, after = -1;
        estimatePose(source, target, estimated, &before, &after);

        Eigen::Matrix3Xd src(3, source.size()), dst(3, target.size());
        for (size_t i = 0; i < source.size(); ++i) {
            src.col(i) << source[i].x, source[i].y, source[i].z;
            dst.col(i) << target[i].x, target[i].y, target[i].z;
        }
        // Passing false turns off scale estimation, leaving the least-squares rotation and
        // translation.
        const Eigen::Matrix4d expected = Eigen::umeyama(src, dst, false);
        Eigen::Matrix4d actual;
        cv::cv2eigen(estimated.getProjectiveMatrix(CV_64FC1), actual);
        EXPECT_LT((actual - expected).norm(), 1e-5) << trial;

        // The reported error is the mean distance between moved source and target points, not a
        // mean of squares, so it is recomputed here from the reference pose.
        double expectedAfter = 0;
        for (Eigen::Index i = 0; i < src.cols(); ++i)
            expectedAfter +=
                ((expected.topLeftCorner<3, 3>() * src.col(i) + expected.topRightCorner<3, 1>()) - dst.col(i)).norm();
        EXPECT_NEAR(after, expectedAfter / src.cols(), 1e-5);
        EXPECT_GT(before, after);
    }
}

// A least-squares fit to a mirrored set can end in a reflection with determinant -1. These points
// lie in z = 0, where a half turn about y also takes (x, y, 0) to (-x, y, 0), so a proper rotation
// exists.
TEST(Estimation, RotationOfAPlanarSetAndItsMirrorIsProper)
{
    const std::vector<cv::Point3f> planar{{1, 0, 0}, {0, 2, 0}, {-1, 0.5f, 0}, {0.3f, -1, 0}};
    std::vector<cv::Point3f> mirrored = planar;
    for (cv::Point3f& p : mirrored)
        p.x = -p.x;
    EXPECT_NEAR(cv::determinant(estimateRotation(planar, mirrored)), 1, 1e-9);
    EXPECT_THROW(estimateRotation(planar, {{1, 1, 1}}), cv::Exception);
}

TEST(Estimation, ShiftAndErrorOutputs)
{
    const std::vector<cv::Point3f> source{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<cv::Point3f> target = source;
    for (cv::Point3f& p : target)
        p += cv::Point3f(1, 2, 3);
    PoseRT pose;
    double before = -1;
    estimatePose(source, target, pose, &before, nullptr);
    EXPECT_LT(cv::norm(pose.rvec), 1e-6);
    EXPECT_LT(cv::norm(pose.tvec, cv::Mat(cv::Vec3d(1, 2, 3))), 1e-6);
    // All points are shifted by (1, 2, 3), so their mean distance before fitting is sqrt(1 + 4 +
    // 9). The null pointer above leaves out the error after fitting.
    EXPECT_NEAR(before, std::sqrt(14.0), 1e-6);
}

TEST(Estimation, AffineAndSimilarity)
{
    const std::vector<cv::Point2f> source{{0, 0}, {1, 0}, {0, 1}, {3, 2}};
    std::vector<cv::Point2f> scaled;
    for (const cv::Point2f& p : source)
        scaled.push_back(p * 2 + cv::Point2f(5, 7));
    // Uniform scale plus shift belongs to both models, so both must return x' = 2x + 5 and y' = 2y
    // + 7.
    for (bool fullAffine : {false, true}) {
        const cv::Mat M = estimateAffineTransform(source, scaled, fullAffine);
        EXPECT_LT(cv::norm(M, cv::Mat(cv::Matx23d(2, 0, 5, 0, 2, 7))), 1e-9) << fullAffine;
    }
    // A rotated similarity, and a shear that only the full affine fit reproduces.
    const cv::Matx23d similarity(0.6, -0.8, 1, 0.8, 0.6, -2);
    const cv::Matx23d shear(1, 0.5, 0, 0, 1, 0);
    std::vector<cv::Point2f> rotated, sheared;
    for (const cv::Point2f& p : source) {
        rotated.push_back(cv::Point2f(similarity * cv::Vec3d(p.x, p.y, 1)));
        sheared.push_back(cv::Point2f(shear * cv::Vec3d(p.x, p.y, 1)));
    }
    EXPECT_LT(cv::norm(estimateAffineTransform(source, rotated, false), cv::Mat(similarity)), 1e-6);
    EXPECT_LT(cv::norm(estimateAffineTransform(source, sheared, true), cv::Mat(shear)), 1e-6);

    const std::vector<cv::Point2d> doubles{{0, 0}, {1, 0}};
    EXPECT_THROW(estimateAffineTransform(doubles, doubles, false), vendrill::CheckFailure);
    EXPECT_THROW(estimateAffineTransform(source, std::vector<cv::Point2f>(2), false), vendrill::CheckFailure);
}

TEST(Estimation, RotationBetweenDirections)
{
    struct Case {
        cv::Point3f from, to;
    };
    // Parallel and opposite directions are the hard cases: their cross product is zero and gives
    // no rotation axis. For opposite vectors any perpendicular axis will do, so the test checks
    // the turned direction and not the axis.
    for (const Case& c : {Case{{1, 0, 0}, {0, 1, 0}}, Case{{1, 0, 0}, {1, 0, 0}}, Case{{1, 0, 0}, {3, 0, 0}},
                          Case{{0, 2, 0}, {0, -1, 0}}, Case{{1, 1, 1}, {-1, -1, -1}}, Case{{0.3f, -2, 1}, {1, 1, 0}}}) {
        const PoseRT pose = getPoseFromCorrespondingVectors(c.from, c.to);
        ASSERT_FALSE(std::isnan(cv::norm(pose.rvec))) << c.from << c.to;
        cv::Point3f turned;
        project3dPoints(c.from, pose, turned);
        // Comparing the cosine ignores length, because a rotation cannot stretch (1, 0, 0) to (3,
        // 0, 0).
        const double cosine = turned.dot(c.to) / (cv::norm(turned) * cv::norm(c.to));
        EXPECT_NEAR(cosine, 1, 1e-6) << c.from << " -> " << c.to;
    }
    // A quarter turn from x to y is about +z, which also pins down the sign of the rotation
    // vector.
    EXPECT_LT(cv::norm(getPoseFromCorrespondingVectors({1, 0, 0}, {0, 1, 0}).rvec, cv::Mat(cv::Vec3d(0, 0, CV_PI / 2))),
              1e-6);
}

TEST(Estimation, GeometricMedian)
{
    // Without points the result is NaN. For two points the whole segment between them minimises
    // the distance sum, and the midpoint is expected.
    EXPECT_TRUE(std::isnan(computeGeometricMedian({}, 1000, 1e-6f).x));
    EXPECT_EQ(computeGeometricMedian({{0, 0, 0}, {2, 0, 0}}, 1000, 1e-6f), cv::Point3f(1, 0, 0));
    // The median falls on a data point: the distances from x = 1 sum to 1 + 0 + 4 = 5, while the
    // mean, x = 2, gives 2 + 1 + 3 = 6.
    EXPECT_EQ(computeGeometricMedian({{0, 0, 0}, {1, 0, 0}, {5, 0, 0}}, 1000, 1e-6f), cv::Point3f(1, 0, 0));
    // The corners of a square and a far outlier: the median stays near the square's centre.
    const cv::Point3f median =
        computeGeometricMedian({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {100, 100, 0}}, 1000, 1e-6f);
    // The outlier pulls the median only slightly past the centre, whereas the mean would lie at x
    // = 102 / 5 = 20.4.
    EXPECT_LT(cv::norm(median - cv::Point3f(0.5f, 0.5f, 0)), 0.5);
    EXPECT_GT(median.x, 0.5f);
}

TEST(Estimation, BehindCamera)
{
    // More than half of the points must be behind: two of three suffice although their mean z is
    // 1, while one of two does not.
    EXPECT_TRUE(isPoseBehindCamera({{0, 0, -1}, {0, 0, -1}, {0, 0, 5}}, PoseRT()));
    EXPECT_FALSE(isPoseBehindCamera({{0, 0, -1}, {0, 0, 5}}, PoseRT()));
}

TEST(Estimation, FindPoseRecoversACameraPose)
{
    const PinholeCamera camera(50.f, cv::Size(640, 480));
    std::mt19937 random(5);
    const std::vector<cv::Point3f> points = randomCloud(random, 12, 0.5f);
    PoseRT truth;
    truth.setRvec(0.1, -0.3, 0.2);
    // The cloud lies within 0.87 of its origin, so a shift of 4 along z keeps all points in front
    // of the camera.
    truth.setTvec(0.1, 0, 4);
    std::vector<cv::Point2f> projections;
    camera.projectPoints(points, truth, projections);
    PoseRT pose;
    // The projections carry no noise, so the true pose should be recovered closely. ASSERT stops
    // here on failure, before an unset pose is compared.
    ASSERT_TRUE(findPose(points, projections, camera, pose, 10));
    EXPECT_LT(cv::norm(pose.rvec, truth.rvec), 1e-4);
    EXPECT_LT(cv::norm(pose.tvec, truth.tvec), 1e-4);
    // Twelve points without any projections break the rule that both lists have equal length.
    EXPECT_THROW(findPose(points, {}, camera, pose, 10), vendrill::CheckFailure);
}

} // namespace
