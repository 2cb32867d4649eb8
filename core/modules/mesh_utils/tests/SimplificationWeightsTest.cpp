/*
 * Checks how face detections raise the simplification weights of the vertices they cover. Each
 * frame pairs a camera pose with a list of detections, and the weights are changed in place. The
 * expected values show the effect of visibility, confidence, the cap and the order of detections.
 */
#include "mesh_utils/SimplificationWeights.h"

#include "utils/PinholeCamera.h"
#include "utils/Pose.h"
#include "utils/PoseRT.h"

#include <gtest/gtest.h>

namespace {

/// A 640 x 480 camera; the processing scales it by a half.
PinholeCamera camera()
{
    cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
    return PinholeCamera(K, cv::Mat(), PoseRT(), cv::Size(640, 480));
}

DetectedFace face(cv::Rect rect, float confidence)
{
    DetectedFace detected;
    detected.rect = rect;
    detected.confidence = confidence;
    return detected;
}

TEST(SimplificationWeights, RaisesSeenVerticesOnlyAndCapsTheFactor)
{
    // On the axis at depth 1 (image centre), off to the side (x = 0.5 m: column 570), and hidden right behind the
    // first.
    const std::vector<cv::Point3f> vertices{{0, 0, 1}, {0.5f, 0, 1}, {0, 0, 1.2f}};
    // The rectangle spans columns 280 to 360 and rows 200 to 280, around the image centre (320,
    // 240) where the first vertex projects.
    const std::vector<std::vector<DetectedFace>> once{{face({280, 200, 80, 80}, 1.f)}};
    std::vector<float> weights{1, 1, 1};
    computeSimplificationWeights(vertices, camera(), {Pose(PoseRT())}, once, weights);
    EXPECT_EQ(weights, (std::vector<float>{2, 1, 1}));

    const std::vector<std::vector<DetectedFace>> often(6, once[0]);
    weights = {3, 1, 1};
    computeSimplificationWeights(vertices, camera(), std::vector<Pose>(6, Pose(PoseRT())), often, weights);
    // One such frame doubles the weight, but six give 3 * 10 = 30 and not 3 * 64 = 192: the factor
    // stops at ten.
    EXPECT_EQ(weights, (std::vector<float>{30, 1, 1}));
}

TEST(SimplificationWeights, TakesTheFirstOverlappingFaceAndSkipsFacesOffTheImage)
{
    const std::vector<cv::Point3f> vertices{{0, 0, 1}};
    const std::vector<std::vector<DetectedFace>> frames{
        {face({2000, 2000, 50, 50}, 1.f), face({300, 220, 40, 40}, 0.25f), face({200, 100, 300, 300}, 1.f)}};
    std::vector<float> weights{1};
    computeSimplificationWeights(vertices, camera(), {Pose(PoseRT())}, frames, weights);
    // The second detection covers the vertex first, and its confidence of 0.25 does not raise the
    // weight. Using the third, with confidence 1, would have given 2.
    EXPECT_FLOAT_EQ(weights[0], 1.f);
    std::vector<float> none{1};
    computeSimplificationWeights(vertices, camera(), {}, {}, none);
    EXPECT_EQ(none[0], 1.f);
    std::vector<float> wrong{1, 2};
    EXPECT_THROW(computeSimplificationWeights(vertices, camera(), {}, {}, wrong), std::exception);
}

} // namespace
