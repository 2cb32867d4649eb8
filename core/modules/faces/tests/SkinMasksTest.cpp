/*
 * Pins the limits of the per-pixel skin rules in three colour spaces, then the two steps that work
 * on an 8-bit mask. fillInternalFaceMask draws a region from the 68 landmarks, and updateSkinMask
 * narrows a mask to the skin-coloured pixels of an image. The inputs are synthetic, so the
 * expected counts follow by hand.
 */
#include "faces/SkinMasks.h"
#include "base/Check.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace vendrill {
namespace {

TEST(SkinChecks, holdAtTheirBounds)
{
    // The lower limits are exclusive: 95, 40 and 20 each fail alone, while 96, 41, 21 passes.
    EXPECT_FALSE(skinCheckRGB(95, 41, 21));
    EXPECT_TRUE(skinCheckRGB(96, 41, 21));
    EXPECT_FALSE(skinCheckRGB(96, 40, 21));
    EXPECT_FALSE(skinCheckRGB(96, 41, 20));
    EXPECT_TRUE(skinCheckRGB(230, 215, 175)) << "flash";
    EXPECT_TRUE(skinCheckRGB(200, 120, 90));
    EXPECT_FALSE(skinCheckRGB(120, 120, 120));
    EXPECT_TRUE(skinCheckYCrCb(0, 150, 110));
    EXPECT_TRUE(skinCheckYCrCb(255, 150, 110));
    EXPECT_FALSE(skinCheckYCrCb(0, 110, 150));
    // Hues from 25 to 230 are rejected, both ends included; skin lies on either side.
    EXPECT_FALSE(skinCheckHSV(25, 0, 0));
    EXPECT_FALSE(skinCheckHSV(230, 0, 0));
    EXPECT_TRUE(skinCheckHSV(24.9f, 0, 0));
    EXPECT_TRUE(skinCheckHSV(230.1f, 0, 0));
}

/// 68 points whose inner ones (17 to 47) span the square from (40, 40) to (60, 60).
std::vector<cv::Point> squareFace()
{
    std::vector<cv::Point> points(68, cv::Point(50, 50));
    points[17] = {40, 40};
    points[18] = {60, 40};
    points[19] = {60, 60};
    points[20] = {40, 60};
    points[0] = {0, 0}; // the jaw line plays no part
    return points;
}

TEST(InternalFaceMask, fillsTheInnerHullAndGrowsIt)
{
    cv::Mat mask = cv::Mat::zeros(100, 100, CV_8UC1);
    fillInternalFaceMask(mask, squareFace(), 0);
    // Both ends count, so 40 to 60 is 21 pixels.
    EXPECT_EQ(cv::countNonZero(mask), 21 * 21);
    EXPECT_EQ(cv::boundingRect(mask), cv::Rect(40, 40, 21, 21));
    cv::Mat grown = cv::Mat::zeros(100, 100, CV_8UC1);
    fillInternalFaceMask(grown, squareFace(), 8);
    // 40 - 8 = 32 and 60 + 8 = 68, so 37 pixels a side.
    EXPECT_EQ(cv::boundingRect(grown), cv::Rect(32, 32, 37, 37));

    cv::Mat untouched = cv::Mat::zeros(100, 100, CV_8UC1);
    const auto points = squareFace();
    // 47 points end at index 46, one short of the last inner point, and nothing is drawn.
    fillInternalFaceMask(untouched, std::vector<cv::Point>(points.begin(), points.begin() + 47), 0);
    EXPECT_EQ(cv::countNonZero(untouched), 0);
}

TEST(SkinMask, keepsSkinColouredPixelsOnly)
{
    cv::Mat image(20, 20, CV_8UC3, cv::Scalar(120, 120, 120));     // grey
    image(cv::Rect(0, 0, 10, 20)).setTo(cv::Scalar(90, 120, 200)); // skin-like, in BGR
    cv::Mat mask(20, 20, CV_8UC1, cv::Scalar(255));
    updateSkinMask(image, mask);
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(0, 0, 10, 20))), 200);
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(10, 0, 10, 20))), 0);

    cv::Mat allGrey(20, 20, CV_8UC3, cv::Scalar(120, 120, 120)), full(20, 20, CV_8UC1, cv::Scalar(255));
    updateSkinMask(allGrey, full);
    EXPECT_EQ(cv::countNonZero(full), 400) << "no skin: the mask stays";
    cv::Mat empty = cv::Mat::zeros(20, 20, CV_8UC1);
    // The left half is skin, yet a mask that starts empty gains no pixels from it.
    updateSkinMask(image, empty);
    EXPECT_EQ(cv::countNonZero(empty), 0);
    cv::Mat wrongSize = cv::Mat::zeros(10, 20, CV_8UC1);
    EXPECT_THROW(updateSkinMask(image, wrongSize), CheckFailure);
}

} // namespace
} // namespace vendrill
