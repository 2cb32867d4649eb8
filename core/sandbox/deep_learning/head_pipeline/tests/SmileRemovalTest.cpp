// Smile removal on both portraits, with the built networks: the smiling one loses its teeth, the other is left as
// it was.
#include "head_pipeline/SmileRemoval.h"

#include "config/HeadPipelineParameters.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "head_pipeline/CachedResources.h"
#include "resource_system/InstalledResources.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace vendrill {
namespace {

struct Crop {
    cv::Mat image;
    cv::Mat landmarks; ///< 68 x 1 two-channel floats, in the crop's pixels
};

/// The head crop that the pipeline cuts from a portrait, with its landmarks.
Crop headCrop(const std::string& path, CachedResources& cache)
{
    cache.faceNetworks.wait();
    // The pipeline brings every photo to a shorter side of 960 pixels first.
    cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
    const double scale = 960.0 / std::min(photo.rows, photo.cols);
    cv::resize(photo, photo, cv::Size(), scale, scale, cv::INTER_CUBIC);
    std::vector<cv::Point2f> points;
    rawImage2landmarksForAvatar(photo, cache.faceDetector, cache.landmarksDetector, points, nullptr, nullptr, 1.0f);
    EXPECT_EQ(points.size(), 68u) << path;
    Crop crop;
    cv::Mat transform;
    crop.image =
        image2roi(photo, points, getCanonicLandmarks_head({512, 512}), nullptr, nullptr, &transform, {512, 512});
    cv::transform(cv::Mat(points).reshape(2), crop.landmarks, transform);
    crop.landmarks.convertTo(crop.landmarks, CV_32FC2);
    return crop;
}

/// Pixels that look like teeth (light and nearly grey) inside the smile's parted lips, as `smiling`'s landmarks
/// draw them.
int teethPixels(const cv::Mat& image, const cv::Mat& smilingLandmarks)
{
    const cv::Mat points = smilingLandmarks.reshape(2, 68);
    std::vector<cv::Point> lips;
    for (int i = 60; i < 68; ++i)
        lips.push_back(points.at<cv::Point2f>(i));
    cv::Mat inside(image.size(), CV_8U, cv::Scalar(0));
    cv::fillPoly(inside, std::vector<std::vector<cv::Point>>{lips}, cv::Scalar(255));
    cv::Mat hsv, teeth;
    cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
    cv::inRange(hsv, cv::Scalar(0, 0, 180), cv::Scalar(180, 30, 255), teeth);
    return cv::countNonZero(teeth & inside);
}

TEST(SmileRemoval, ClosesTheSmilingPortraitsLipsAndLeavesTheOtherPortraitAsItWas)
{
    const auto served = vendrill::InstalledResources::enciphered(FACE_RESOURCES);
    HeadPipelineParameters parameters;
    CachedResources cache(parameters);
    cache.loadPipelineResources();

    // Not smiling: nothing changes, and the network stays for a later smile.
    const Crop hopper = headCrop(test_support::hopperPortrait, cache);
    cv::Mat unchanged = hopper.image.clone();
    EXPECT_FALSE(imageSmileRemove(unchanged, hopper.landmarks, cache));
    EXPECT_EQ(cv::norm(unchanged, hopper.image, cv::NORM_INF), 0);
    EXPECT_FALSE(cache.smileRemovalNet.empty());

    const Crop smiling = headCrop(test_support::astronautPortrait, cache);
    Crop relaxed{smiling.image.clone(), smiling.landmarks};
    ASSERT_TRUE(imageSmileRemove(relaxed.image, smiling.landmarks, cache));
    EXPECT_TRUE(cache.smileRemovalNet.empty());
    const int before = teethPixels(smiling.image, smiling.landmarks);
    const int after = teethPixels(relaxed.image, smiling.landmarks);
    EXPECT_GT(before, 60);
    EXPECT_LT(after, before / 4) << before << " teeth pixels before";
    // Above the nose the crop changes only by going into the smile frame and back; beyond the frame not at all.
    const cv::Rect upper(0, 0, 512, cvRound(smiling.landmarks.at<cv::Point2f>(30).y) - 10);
    cv::Mat difference;
    cv::absdiff(relaxed.image(upper), smiling.image(upper), difference);
    EXPECT_LT(cv::mean(difference)[0], 0.5);
    const cv::Rect below(0, 480, 512, 32);
    EXPECT_EQ(cv::norm(relaxed.image(below), smiling.image(below), cv::NORM_INF), 0);
    // What the warp leaves of the teeth is painted over from the lips; nothing outside the lips' outline changes.
    cv::Mat painted = relaxed.image.clone();
    EXPECT_GT(removeTeethBetweenLips(painted, smiling.landmarks), 0);
    EXPECT_LE(teethPixels(painted, smiling.landmarks), 2);
    EXPECT_EQ(cv::norm(painted(upper), relaxed.image(upper), cv::NORM_INF), 0);
    if (const char* renders = std::getenv("PLUMORA_AVATAR_RENDERS")) {
        cv::Mat both;
        cv::hconcat(smiling.image, relaxed.image, both);
        cv::imwrite(std::string(renders) + "/smile_removal.png", both);
    }
}

/// A crop of skin with lips in the middle, their outline the landmarks 48 to 59 (the rest far off), and optionally
/// a band of teeth between them.
Crop paintedMouth(bool teeth)
{
    Crop crop{cv::Mat(160, 200, CV_8UC3, cv::Scalar(120, 150, 200)), cv::Mat(68, 1, CV_32FC2, cv::Scalar(5, 5))};
    const cv::Point centre(100, 100);
    cv::ellipse(crop.image, centre, cv::Size(40, 14), 0, 0, 360, cv::Scalar(80, 70, 170), cv::FILLED);
    // The lips' outline runs along their edge.
    for (int i = 48; i < 60; ++i) {
        const double angle = CV_PI * (1 - (i - 48) / 6.0);
        crop.landmarks.at<cv::Point2f>(i) = {static_cast<float>(centre.x + 40 * std::cos(angle)),
                                             static_cast<float>(centre.y - 14 * std::sin(angle))};
    }
    if (teeth)
        cv::rectangle(crop.image, cv::Rect(72, 96, 56, 8), cv::Scalar(215, 225, 232), cv::FILLED);
    return crop;
}

TEST(SmileRemoval, TeethBetweenTheLipsArePaintedOverFromTheLips)
{
    Crop open = paintedMouth(true);
    const cv::Mat before = open.image.clone();
    EXPECT_GE(removeTeethBetweenLips(open.image, open.landmarks), 56 * 8);
    // The band takes the lips' colour; the skin around the lips is as it was.
    cv::Mat lab;
    open.image.convertTo(lab, CV_32FC3, 1.0 / 255);
    cv::cvtColor(lab, lab, cv::COLOR_BGR2Lab);
    cv::Mat lips(1, 1, CV_32FC3, cv::Scalar(80 / 255.0, 70 / 255.0, 170 / 255.0));
    cv::cvtColor(lips, lips, cv::COLOR_BGR2Lab);
    float worst = 0;
    for (int y = 96; y < 104; ++y)
        for (int x = 72; x < 128; ++x)
            worst = std::max(worst, static_cast<float>(cv::norm(lab.at<cv::Vec3f>(y, x) - lips.at<cv::Vec3f>(0, 0))));
    EXPECT_LT(worst, 3);
    cv::Mat outside(before.size(), CV_8UC1, cv::Scalar(255));
    cv::ellipse(outside, cv::Point(100, 100), cv::Size(42, 16), 0, 0, 360, cv::Scalar(0), cv::FILLED);
    EXPECT_EQ(cv::norm(open.image, before, cv::NORM_INF, outside), 0);

    // Closed lips, or lips whose outline was lost: nothing changes.
    Crop closed = paintedMouth(false);
    const cv::Mat shut = closed.image.clone();
    EXPECT_EQ(removeTeethBetweenLips(closed.image, closed.landmarks), 0);
    EXPECT_EQ(cv::norm(closed.image, shut, cv::NORM_INF), 0);
    Crop lost = paintedMouth(true);
    lost.landmarks.at<cv::Point2f>(51) = {NAN, NAN};
    EXPECT_EQ(removeTeethBetweenLips(lost.image, lost.landmarks), 0);
    EXPECT_EQ(cv::norm(lost.image, before, cv::NORM_INF), 0);
}

} // namespace
} // namespace vendrill
