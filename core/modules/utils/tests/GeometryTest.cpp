/*
 * Checks the free geometry functions against `PoseRT` and against each other. `samplePose`
 * supplies one pose with both rotation and translation, so a result that drops either part or
 * swaps their order shows up. The matrix test runs as a chain: the matrix built first is split,
 * applied to a point and finally conjugated.
 */
#include "utils/geometry.h"

#include "utils/PoseRT.h"

#include <gtest/gtest.h>

namespace {

PoseRT samplePose()
{
    PoseRT pose;
    pose.setRvec(0.2, -0.4, 0.9);
    pose.setTvec(1, -2, 0.5);
    return pose;
}

TEST(Geometry, ProjectedPointsMayOverwriteTheirInput)
{
    const std::vector<cv::Point3f> points{{1, 2, 3}, {-1, 0.5f, 2}, {0, 0, 0}};
    std::vector<cv::Point3f> expected{{9, 9, 9}};
    project3dPoints(points, samplePose(), expected);
    ASSERT_EQ(expected.size(), points.size());
    EXPECT_LT(cv::norm(expected[2] - cv::Point3f(1, -2, 0.5f)), 1e-7);

    // The same vector is input and output here, so the function must not clear or overwrite a
    // point before it has read it.
    std::vector<cv::Point3f> inPlace = points;
    project3dPoints(inPlace, samplePose(), inPlace);
    EXPECT_EQ(inPlace, expected);

    // A scale of 0 collapses each point onto the origin before the pose acts, leaving just the
    // translation (1, -2, 0.5).
    std::vector<cv::Point3f> scaled;
    project3dPoints(points, 0.f, samplePose(), scaled);
    for (const cv::Point3f& p : scaled)
        EXPECT_EQ(p, cv::Point3f(1, -2, 0.5f));

    std::vector<cv::Point3f> none{{1, 1, 1}};
    project3dPoints({}, samplePose(), none);
    EXPECT_TRUE(none.empty());
}

TEST(Geometry, RotateVerticesTurnsByTheInverse)
{
    // A forward quarter turn about z would take (1, 0, 0) to (0, 1, 0); the expected (0, -1, 0)
    // pins the inverse.
    const cv::Mat quarterTurnZ = (cv::Mat_<double>(3, 1) << 0, 0, CV_PI / 2);
    cv::Point3f p(1, 0, 0);
    rotateVertex(p, quarterTurnZ);
    EXPECT_LT(cv::norm(p - cv::Point3f(0, -1, 0)), 1e-6);
    rotateVertex(p, -quarterTurnZ);
    EXPECT_LT(cv::norm(p - cv::Point3f(1, 0, 0)), 1e-6);
}

TEST(Geometry, HomogeneousMatrices)
{
    const PoseRT pose = samplePose();
    // Filled with 7 so that an element left unwritten would differ from the pose's own matrix.
    cv::Mat matrix = cv::Mat::ones(4, 4, CV_64FC1) * 7;
    createProjectiveMatrix(pose.rvec, pose.tvec, matrix);
    EXPECT_EQ(cv::norm(matrix, pose.getProjectiveMatrix(CV_64FC1)), 0);

    cv::Mat floatMatrix;
    matrix.convertTo(floatMatrix, CV_32F);
    cv::Mat rvec, tvec;
    getRvecTvec(floatMatrix, rvec, tvec);
    EXPECT_LT(cv::norm(rvec, pose.rvec), 1e-6);
    EXPECT_THROW(getRvecTvec(matrix.rowRange(0, 3), rvec, tvec), cv::Exception);

    EXPECT_TRUE(isRotationMatrixOrthogonal(cv::Mat::eye(3, 3, CV_64FC1)));
    // A reflection has determinant -1 and still passes: the check covers orthogonality, not
    // handedness.
    EXPECT_TRUE(isRotationMatrixOrthogonal(cv::Mat(cv::Matx33d(1, 0, 0, 0, 1, 0, 0, 0, -1))));
    EXPECT_FALSE(isRotationMatrixOrthogonal(pose.getRotationMatrix(CV_64FC1) * 1.001));
    EXPECT_THROW(isRotationMatrixOrthogonal(cv::Mat::eye(3, 3, CV_32FC1)), cv::Exception);

    cv::Point3_<double> moved;
    transformPoint(matrix, {1, 2, 3}, moved);
    cv::Point3f expected;
    project3dPoints(cv::Point3f(1, 2, 3), pose, expected);
    EXPECT_LT(cv::norm(cv::Point3d(expected) - moved), 1e-5);

    // T1 T2 T1^-1 moves T1(p) to T1(T2(p)).
    PoseRT second;
    second.setRvec(0, 0.5, 0);
    second.setTvec(0, 0, 1);
    cv::Mat conjugated;
    // `expected` already holds T1(p) from above, so the conjugated matrix is applied to that and
    // not to p.
    getTransformationMatrix(pose.rvec, pose.tvec, second.rvec, second.tvec, conjugated);
    cv::Point3f expectedImage;
    project3dPoints(cv::Point3f(1, 2, 3), pose * second, expectedImage);
    transformPoint(conjugated, cv::Point3d(expected), moved);
    EXPECT_LT(cv::norm(cv::Point3d(expectedImage) - moved), 1e-5);
}

} // namespace
