/*
 * Checks how skin, eye and lip colours are measured, first on drawn images with known colours and
 * then on two portraits. The portraits pass through the face detector and the landmarker, and the
 * resulting 68 points feed all the measurements. Since their true colours are unknown, the
 * portrait test asserts mainly how the colours relate to each other, and it saves a sheet with
 * swatches for viewing. An eye colour that could not be measured is recognised by NaN channels.
 */
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"
#include "texture_tools/FaceColors.h"
#include "texture_tools/LipsInfo.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

// NaN in one of the three colour channels is enough to count as unmeasured; the fourth channel is
// ignored. Callers need this test first, because an ordered comparison with NaN is false.
bool isMeasured(const cv::Scalar& colour)
{
    return !std::isnan(colour[0]) && !std::isnan(colour[1]) && !std::isnan(colour[2]);
}

/// Square eye regions of a plain photo: corners bright, centre dark.
struct EyePhoto {
    cv::Mat image{120, 200, CV_8UC3, cv::Scalar(90, 110, 160)};
    std::vector<cv::Point2f> landmarks = std::vector<cv::Point2f>(68, cv::Point2f(100, 100));
};

// For a half width of 18 the left eye covers x 42 to 77 and y 41 to 59, and its dark centre x 54
// to 66. The dark box is drawn second, so it replaces the bright one there.
EyePhoto eyePhoto(float halfWidth)
{
    EyePhoto photo;
    // 36 and 42 are the first indices of the two eyes, six points each, so the last eye point is
    // landmark 47. The other landmarks keep their default position.
    for (const auto& [b, centre] : {std::pair{36, cv::Point2f(60, 50)}, std::pair{42, cv::Point2f(140, 50)}}) {
        const float w = halfWidth, h = halfWidth / 2;
        const cv::Point2f outline[6] = {{-w, 0}, {-w / 3, -h}, {w / 3, -h}, {w, 0}, {w / 3, h}, {-w / 3, h}};
        for (int i = 0; i < 6; ++i)
            photo.landmarks[size_t(b + i)] = centre + outline[i];
        cv::rectangle(photo.image, cv::Rect(int(centre.x - w), int(centre.y - h), int(2 * w), int(2 * h + 1)),
                      cv::Scalar(230, 235, 240), cv::FILLED);
        cv::rectangle(photo.image,
                      cv::Rect(int(centre.x - w / 3), int(centre.y - h), int(2 * w / 3) + 1, int(2 * h + 1)),
                      cv::Scalar(40, 60, 90), cv::FILLED);
    }
    return photo;
}

TEST(FaceColors, EyeColoursComeFromTheCornersAndTheCentre)
{
    const EyePhoto photo = eyePhoto(18);
    cv::Scalar iris, sclera;
    computeEyeColors(photo.image, photo.landmarks, &iris, &sclera);
    // Equality can be exact because both regions are painted in one flat colour.
    EXPECT_EQ(iris, cv::Scalar(40, 60, 90, 0));
    EXPECT_EQ(sclera, cv::Scalar(230, 235, 240, 0));

    // Eyes too small for a twentieth of their corners to count: the sclera is not measured.
    const EyePhoto tiny = eyePhoto(1.2f);
    computeEyeColors(tiny.image, tiny.landmarks, nullptr, &sclera);
    EXPECT_FALSE(isMeasured(sclera));

    // 47 points end at index 46, one short of the last eye point.
    EXPECT_ANY_THROW(computeEyeColors(photo.image, std::vector<cv::Point2f>(47), &iris, nullptr));
    cv::Mat grey(10, 10, CV_8UC1);
    EXPECT_ANY_THROW(computeEyeColors(grey, photo.landmarks, &iris, nullptr));
    EXPECT_ANY_THROW(computeSkinColor(grey, nullptr, grey));
}

TEST(FaceColors, SkinColourIsTheMedianOfSkinPixelsOrNothing)
{
    cv::Mat blue(40, 40, CV_8UC3, cv::Scalar(255, 0, 0));
    cv::Mat mask;
    // Missing skin gives a zero colour, not NaN as an unmeasured sclera does.
    EXPECT_EQ(computeSkinColor(blue, nullptr, mask), cv::Scalar(0, 0, 0, 0));
    EXPECT_EQ(cv::countNonZero(mask), 0);

    // Skin with a few outliers: the median stays on the skin where the mean would not.
    cv::Mat skin(40, 40, CV_8UC3, cv::Scalar(120, 150, 200));
    // The outliers fill 4 of 40 rows, which leaves 1440 pixels of the main colour. The mean blue
    // would be 118, outside the tolerance of 1 around 120.
    skin(cv::Rect(0, 0, 40, 4)).setTo(cv::Scalar(100, 130, 210));
    const cv::Scalar colour = computeSkinColor(skin, nullptr, mask);
    EXPECT_GE(cv::countNonZero(mask), 1440);
    EXPECT_NEAR(colour[0], 120, 1.0);
    EXPECT_NEAR(colour[2], 200, 1.0);
    // Landmarks too few for the inner face: the whole photo's skin, as without landmarks.
    for (const size_t count : {size_t(0), size_t(20)}) {
        const std::vector<cv::Point2f> tooFew(count, cv::Point2f(20, 20));
        cv::Mat maskWithLandmarks;
        EXPECT_EQ(computeSkinColor(skin, &tooFew, maskWithLandmarks), colour) << count;
        EXPECT_EQ(cv::norm(maskWithLandmarks, mask, cv::NORM_INF), 0) << count;
    }
}

class PortraitColors : public ::testing::Test {
protected:
    // The function returns a value, so it can't use the fatal ASSERT macros. After a failed
    // detection it goes on with whatever rectangle it has, and the caller checks the number of
    // landmarks.
    std::vector<cv::Point2f> findLandmarks(const cv::Mat& photo)
    {
        vendrill::FaceDetectorCNN detector(true);
        cv::Rect face;
        EXPECT_TRUE(detector.detectConfidentFace(photo, face, nullptr));
        vendrill::DANV2Inference landmarker(true);
        std::vector<cv::Point2f> landmarks;
        landmarker.infer(photo, face, landmarks, false, true, true, true);
        return landmarks;
    }

    // A member rather than a local, so that it exists before findLandmarks builds the detector and
    // the landmarker.
    const vendrill::InstalledResources resources_ = vendrill::InstalledResources::enciphered(FACE_RESOURCES);
};

/// Distance in the BGR cube.
double distance(const cv::Scalar& a, const cv::Scalar& b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST_F(PortraitColors, SkinIrisAndLipsOfBothPortraitsArePlausible)
{
    std::vector<cv::Mat> sheets;
    for (const char* path : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        SCOPED_TRACE(path);
        const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_FALSE(photo.empty());
        const std::vector<cv::Point2f> landmarks = findLandmarks(photo);
        ASSERT_EQ(landmarks.size(), 68u);
        cv::Mat skinMask;
        const cv::Scalar skin = computeSkinColor(photo, &landmarks, skinMask);
        cv::Scalar iris, sclera;
        computeEyeColors(photo, landmarks, &iris, &sclera);
        cv::Mat lipsMask;
        cv::Scalar lips;
        // Only the colour is wanted here: the 16 slots of the 4 x 4 texture are all -1, so no
        // texel looks at the photo and the projected points can be empty.
        computeLipsMask(photo, landmarks, cv::Size(4, 4), {}, std::vector<int>(16, -1), lipsMask, lips);

        // Skin: red over green over blue, neither dark nor white.
        EXPECT_GT(skin[2], skin[1]);
        EXPECT_GT(skin[1], skin[0]);
        EXPECT_GT(skin[2], 90);
        EXPECT_LT(skin[0], 220);
        // Lips: redder than the skin around them.
        EXPECT_GT(lips[2] - lips[1], skin[2] - skin[1]);
        // Iris: darker than the skin and than the sclera.
        ASSERT_TRUE(isMeasured(iris));
        EXPECT_LT(iris[0] + iris[1] + iris[2], skin[0] + skin[1] + skin[2]);
        // The sclera may be NaN when the eyes are small in the photo, and the comparison would
        // then fail.
        if (isMeasured(sclera)) {
            EXPECT_GT(sclera[0] + sclera[1] + sclera[2], iris[0] + iris[1] + iris[2]);
        }
        EXPECT_GT(distance(lips, iris), 20);

        // Swatches beside the photo: skin, iris, sclera, lips from the top.
        cv::Mat sheet(photo.rows, photo.cols + photo.rows / 4, CV_8UC3, cv::Scalar(255, 255, 255));
        photo.copyTo(sheet(cv::Rect(0, 0, photo.cols, photo.rows)));
        // An unmeasured sclera shows as black.
        const cv::Scalar swatches[4] = {skin, iris, isMeasured(sclera) ? sclera : cv::Scalar(), lips};
        // Integer division keeps the squares inside the sheet: with 510 rows the side is 127, the
        // tops are 0, 127, 255 and 382, and the last square ends before row 509.
        for (int i = 0; i < 4; ++i)
            sheet(cv::Rect(photo.cols, i * photo.rows / 4, photo.rows / 4, photo.rows / 4)).setTo(swatches[i]);
        for (const cv::Point2f& p : landmarks)
            cv::circle(sheet, p, 2, cv::Scalar(0, 255, 0), cv::FILLED);
        sheets.push_back(sheet);
    }
    cv::Mat both;
    // hconcat needs equal heights, so the second sheet is scaled to the first, by one factor in
    // both directions. Both sheets exist here, since a failed ASSERT in the loop would have left
    // the test.
    cv::resize(sheets[1], sheets[1], cv::Size(), double(sheets[0].rows) / sheets[1].rows,
               double(sheets[0].rows) / sheets[1].rows);
    cv::hconcat(sheets[0], sheets[1], both);
    cv::imwrite(test_support::buildPath("tests/portrait_colours.png"), both);
}

} // namespace
