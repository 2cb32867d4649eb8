#include "face_analysis/TrackingLandmarks.h"

#include "face_analysis/DANInference.h"
#include "io/TextData.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using vendrill::TrackingLandmarks;

class CropTest : public testing::Test {
protected:
    void SetUp() override
    {
        manager = vendrill::initializeResources(FACE_RESOURCES);
        network = std::make_unique<TrackingLandmarks>();
        const auto resource = vendrill::ResourceManager::getInstance()->getResource("face_analysis/initLandmarks.csv");
        const cv::Mat values = loadFloatMatFromStream(resource->getStream(), 68, 2);
        for (int k = 0; k < 68; ++k)
            mean.emplace_back(values.at<float>(k, 0), values.at<float>(k, 1));
    }
    void TearDown() override { vendrill::ResourceManager::cleanResourceManager(manager.get()); }

    /// The mean face put into a frame: turned by `roll` about its eyes' middle, squeezed across (x) and along (y)
    /// its upright axes, scaled by 3 and moved.
    std::vector<cv::Point2f> placed(double roll, double across, double along) const
    {
        cv::Point2f eyes(0, 0);
        for (int k = 36; k < 48; ++k)
            eyes += mean[k] / 12;
        std::vector<cv::Point2f> points;
        for (const cv::Point2f& m : mean) {
            const double x = across * (m.x - eyes.x), y = along * (m.y - eyes.y);
            points.emplace_back(float(300 + 3 * (std::cos(roll) * x - std::sin(roll) * y)),
                                float(200 + 3 * (std::sin(roll) * x + std::cos(roll) * y)));
        }
        return points;
    }

    std::shared_ptr<vendrill::ResourceManager> manager;
    std::unique_ptr<TrackingLandmarks> network;
    std::vector<cv::Point2f> mean;
};

float scaleOf(const float* t)
{
    return std::hypot(t[0], t[2]);
}

// A face seen as the network's mean face goes back onto the mean face, whatever its roll; a face narrowed by a turn
// out of the picture keeps its size in the crop, where a fit of the points' spread would zoom in on it.
TEST_F(CropTest, cropStandsTheFaceUprightAndKeepsItsSizeThroughTurns)
{
    for (const double roll : {0.0, 0.4, -1.2}) {
        float t[6];
        const std::vector<cv::Point2f> frame = placed(roll, 1, 1);
        ASSERT_TRUE(network->cropTransform(frame, t));
        std::vector<cv::Point2f> back(68);
        vendrill::transform_landmarks(t, reinterpret_cast<const float*>(frame.data()),
                                      reinterpret_cast<float*>(back.data()), 68);
        for (size_t k = 0; k < 68; ++k)
            EXPECT_LT(cv::norm(back[k] - mean[k]), 0.01) << "roll " << roll << ", point " << k;
    }
    float level[6], turnedAside[6], turnedDown[6];
    ASSERT_TRUE(network->cropTransform(placed(0.3, 1, 1), level));
    ASSERT_TRUE(network->cropTransform(placed(0.3, std::cos(0.5), 1), turnedAside));
    ASSERT_TRUE(network->cropTransform(placed(0.3, 1, std::cos(0.5)), turnedDown));
    EXPECT_NEAR(scaleOf(turnedAside) / scaleOf(level), 1, 0.05);
    EXPECT_NEAR(scaleOf(turnedDown) / scaleOf(level), 1, 0.05);
    EXPECT_NEAR(std::atan2(turnedAside[2], turnedAside[0]), -0.3, 1e-3) << "upright";
}

TEST_F(CropTest, aGuideWithoutExtentMakesNoCrop)
{
    float t[6];
    EXPECT_FALSE(network->cropTransform(std::vector<cv::Point2f>(68, cv::Point2f(10, 10)), t));
    std::vector<cv::Point2f> points;
    cv::Mat crop;
    EXPECT_FALSE(network->find(cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90)),
                               std::vector<cv::Point2f>(68, cv::Point2f(10, 10)), points, crop));
    EXPECT_TRUE(points.empty());
}

// Points seen by known poses come back where they are; a single view leaves their depth open.
TEST(LandmarkTriangulation, findsThePointsThatTheViewsSee)
{
    const cv::Matx33d K(800, 0, 320, 0, 800, 240, 0, 0, 1);
    std::vector<cv::Point3f> model;
    for (int k = 0; k < 68; ++k)
        model.emplace_back(0.001f * float(k % 9 - 4), 0.002f * float(k % 7 - 3), 0.0005f * float(k % 5));
    vendrill::LandmarkTriangulation triangulation(K), once(K);
    for (const double yaw : {-0.5, 0.0, 0.5}) {
        const cv::Matx33d R(std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw));
        const cv::Vec3d t(0.01, -0.02, 0.5);
        const cv::Matx34d P(R(0, 0), R(0, 1), R(0, 2), t[0], R(1, 0), R(1, 1), R(1, 2), t[1], R(2, 0), R(2, 1), R(2, 2),
                            t[2]);
        std::vector<cv::Point2f> seen;
        for (const cv::Point3f& X : model) {
            const cv::Vec3d c = K * (P * cv::Vec4d(X.x, X.y, X.z, 1));
            seen.emplace_back(float(c[0] / c[2]), float(c[1] / c[2]));
        }
        triangulation.add(P, seen);
        if (yaw == 0.0)
            once.add(P, seen);
    }
    for (size_t k = 0; k < 68; ++k) {
        EXPECT_LT(cv::norm(triangulation.point(k) - model[k]), 1e-5) << k;
        EXPECT_TRUE(std::isnan(once.point(k).x)) << k;
    }
}

} // namespace
