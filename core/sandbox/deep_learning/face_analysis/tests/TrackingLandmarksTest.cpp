#include "face_analysis/TrackingLandmarks.h"

#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/DANInference.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "io/TextData.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <test_support/Files.h>

#include <cmath>
#include <cstdio>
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

/// A frame whose every pixel holds the position of its centre, (x + 0.5, y + 0.5), so a crop cut from it shows where
/// it sampled.
cv::Mat positions(cv::Size size)
{
    cv::Mat frame(size, CV_32FC2);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            frame.at<cv::Vec2f>(y, x) = cv::Vec2f(x + 0.5f, y + 0.5f);
    return frame;
}

// The centre of an input pixel comes from the frame position that the crop's map sends there, whatever the guide's
// roll.
TEST_F(CropTest, pointsAtInputPixelCentresGoBackToWhereTheCropSampled)
{
    const cv::Mat frame = positions({640, 480});
    for (const double roll : {0.0, 0.4, -1.2}) {
        float t[6], back[6];
        ASSERT_TRUE(network->cropTransform(placed(roll, 1, 1), t));
        vendrill::trans_inv(t, back);
        cv::Mat warped;
        cv::warpAffine(frame, warped, TrackingLandmarks::samplingMap(t), cv::Size(112, 112), cv::INTER_LINEAR);
        for (const cv::Point pixel : {cv::Point(0, 0), cv::Point(55, 60), cv::Point(100, 17), cv::Point(111, 111)}) {
            const float centre[2] = {pixel.x + 0.5f, pixel.y + 0.5f};
            float sent[2];
            vendrill::transform_landmarks(back, centre, sent, 1);
            // The warp rounds its positions to a 32nd of a pixel.
            EXPECT_NEAR(sent[0], warped.at<cv::Vec2f>(pixel)[0], 0.04) << "roll " << roll << " at " << pixel;
            EXPECT_NEAR(sent[1], warped.at<cv::Vec2f>(pixel)[1], 0.04) << "roll " << roll << " at " << pixel;
        }
    }
}

/// The mean over the points of a's x plus b's mirrored back into a's order: the line across which a read mirrored
/// puts the face, twice.
double mirrorSum(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b)
{
    cv::Mat back;
    vendrill::mirrorLandmarks(cv::Mat(b, true).reshape(1, 68), 0, back);
    double sum = 0;
    for (int k = 0; k < 68; ++k)
        sum += (a[k].x - back.at<float>(k, 0)) / 68;
    return sum;
}

/// A test portrait, its mirror and the photo network's 68 points on it.
struct MirroredPortrait {
    cv::Mat photo, flipped;
    std::vector<cv::Point2f> face;
};

MirroredPortrait mirroredPortrait(const char* path)
{
    static vendrill::DANV2Inference photoNetwork(true);
    static vendrill::FaceDetectorCNN detector(true);
    MirroredPortrait portrait;
    portrait.photo = cv::imread(path, cv::IMREAD_COLOR);
    if (portrait.photo.empty())
        return portrait;
    cv::flip(portrait.photo, portrait.flipped, 1);
    vendrill::rawImage2landmarksForAvatar(portrait.photo, detector, photoNetwork, portrait.face, nullptr, nullptr,
                                          1.0f);
    return portrait;
}

// The network puts a face read mirrored where the pixels' centres say: an input of side n and its mirror give points
// whose x add up to n, read directly and from a box twice the input's size, and a frame of width W and its mirror,
// each read through a crop cut about its own guide, give x that add up to W. The network's own asymmetry leaves them
// up to half an input pixel under that, about a quarter on the mean over crops moved about each portrait's face. A
// crop cut by the similarity of positions as if it mapped pixel indices puts the frames' mean 0.6 pixels over W.
TEST_F(CropTest, anInputAndItsMirrorGiveMirroredPoints)
{
    vendrill::DANInference first("face_analysis/dan1r.bin", "", "face_analysis/initLandmarks.csv", cv::Size(112, 112));
    double inputSums[2] = {}, frameSum = 0, crops = 0;
    for (const char* path : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        const auto [photo, flipped, face] = mirroredPortrait(path);
        ASSERT_EQ(face.size(), 68u) << path;
        for (const float shift : {0.f, 3.f, -4.f}) {
            std::vector<cv::Point2f> guide = face, points, mirroredPoints;
            for (cv::Point2f& p : guide)
                p += cv::Point2f(shift, -shift);
            cv::Mat mirroredGuide, crop, mirroredCrop;
            vendrill::mirrorLandmarks(cv::Mat(guide, true).reshape(1, 68), photo.cols, mirroredGuide);
            ASSERT_TRUE(network->find(photo, guide, points, crop));
            ASSERT_TRUE(network->find(flipped, mirroredGuide.reshape(2, 68), mirroredPoints, mirroredCrop));
            const double frame = mirrorSum(points, mirroredPoints);
            std::printf("%s moved %+.0f: the frame's and its mirror's x add up to %.2f\n", path, shift, frame);
            EXPECT_NEAR(frame, photo.cols - 0.25, 1) << path;
            frameSum += frame - photo.cols;
            for (const int side : {112, 224}) {
                cv::Mat input, mirrored;
                cv::resize(crop, input, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
                cv::flip(input, mirrored, 1);
                const cv::Rect whole(0, 0, side, side);
                std::vector<cv::Point2f> a(68), b(68);
                first.infer(input, whole, reinterpret_cast<float*>(a.data()), false, true);
                first.infer(mirrored, whole, reinterpret_cast<float*>(b.data()), false, true);
                const double sum = mirrorSum(a, b);
                std::printf("side %d: the input's and its mirror's x add up to %.2f\n", side, sum);
                EXPECT_NEAR(sum, side, 0.6 * side / 112) << path;
                inputSums[side / 224] += (sum - side) * 112 / side;
            }
            ++crops;
        }
    }
    EXPECT_NEAR(frameSum / crops, -0.25, 0.4) << "frames";
    EXPECT_NEAR(inputSums[0] / crops, -0.25, 0.25) << "input side 112";
    EXPECT_NEAR(inputSums[1] / crops, -0.25, 0.25) << "input side 224, in pixels of 112";
}

// Read with their mirrors, a frame and its mirror give mirrored points: 0.07 to 0.09 pixels apart on the mean and at
// most 0.8, from the warp's rounding, where read as cut they lie 0.2 and 1.8 pixels apart on the mean and up to 5.3.
// The network's lean left or right is gone, and so is what it reads of one side of a face and not of the other.
TEST_F(CropTest, readWithTheirMirrorsAFrameAndItsMirrorGiveMirroredPoints)
{
    TrackingLandmarks both(TrackingLandmarks::Reading::withMirror);
    for (const char* path : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        const auto [photo, flipped, guide] = mirroredPortrait(path);
        ASSERT_EQ(guide.size(), 68u) << path;
        cv::Mat mirroredGuide, crop;
        vendrill::mirrorLandmarks(cv::Mat(guide, true).reshape(1, 68), photo.cols, mirroredGuide);
        std::vector<cv::Point2f> points, mirroredPoints;
        ASSERT_TRUE(both.find(photo, guide, points, crop));
        ASSERT_TRUE(both.find(flipped, mirroredGuide.reshape(2, 68), mirroredPoints, crop));
        cv::Mat back;
        vendrill::mirrorLandmarks(cv::Mat(mirroredPoints, true).reshape(1, 68), photo.cols, back);
        double most = 0;
        cv::Point2d meanGap(0, 0);
        for (int k = 0; k < 68; ++k) {
            const cv::Point2d gap(points[size_t(k)].x - back.at<float>(k, 0),
                                  points[size_t(k)].y - back.at<float>(k, 1));
            most = std::max(most, cv::norm(gap));
            meanGap += gap / 68.0;
        }
        EXPECT_LT(most, 1) << path;
        EXPECT_LT(cv::norm(meanGap), 0.15) << path;
    }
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
