#include "facial_motion_capture/TrackingLandmarks.h"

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

} // namespace
