/*
 * Checks computeBodyPose on random points filling an upright thin box shifted 5 along x, and on an
 * empty set.
 */
#include "mesh_utils/BodyPose.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <random>

namespace {

TEST(BodyPose, TurnsAnUprightThinBoxAboutItsCentroid)
{
    // The fixed seed keeps the sample, and so the tolerances, repeatable.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> x(-0.3f, 0.3f), y(0.f, 1.8f), z(-0.1f, 0.1f);
    std::vector<cv::Point3f> box;
    for (int i = 0; i < 2000; ++i)
        box.emplace_back(x(random) + 5, y(random), z(random));
    const PoseRT pose = computeBodyPose(box, AlignBodyType::alongThinnestSide);
    const cv::Mat R = pose.getRotationMatrix(CV_64F);
    EXPECT_NEAR(std::abs(R.at<double>(0, 0)), 1, 0.02);
    EXPECT_NEAR(R.at<double>(1, 1), -1, 0.02);
    EXPECT_NEAR(R.at<double>(2, 2), -1, 0.02);
    cv::Point3d centre(0, 0, 0);
    for (const auto& p : box)
        centre += cv::Point3d(p);
    centre *= 1.0 / double(box.size());
    // Applies the pose as rotation, then translation; the centroid, near x = 5, must land on the
    // origin.
    const cv::Mat moved = R * cv::Mat(cv::Vec3d(centre.x, centre.y, centre.z)) + pose.getTvec();
    EXPECT_NEAR(cv::norm(moved), 0, 1e-4);
    // No points must yield a zero rotation.
    EXPECT_EQ(cv::norm(computeBodyPose({}, AlignBodyType::none).getRvec()), 0);
}

} // namespace
