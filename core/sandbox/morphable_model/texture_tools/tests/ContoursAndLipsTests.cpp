#include "core/Mesh.h"
#include "texture_tools/Contours.h"
#include "texture_tools/LipsInfo.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <numbers>

namespace {

std::vector<cv::Point2f> ellipse(cv::Point2f centre, cv::Size2f axes, size_t count)
{
    std::vector<cv::Point2f> points;
    for (size_t i = 0; i < count; ++i) {
        const double angle = 2 * std::numbers::pi * double(i) / double(count);
        points.emplace_back(centre.x + axes.width * float(std::cos(angle)),
                            centre.y + axes.height * float(std::sin(angle)));
    }
    return points;
}

/// 68 landmarks with the lips and eyes as ellipses; the other points sit on the face outline.
std::vector<cv::Point2f> faceLandmarks(float scale)
{
    std::vector<cv::Point2f> landmarks = ellipse({100 * scale, 100 * scale}, {70 * scale, 90 * scale}, 36);
    for (const cv::Point2f centre : {cv::Point2f(70, 80), cv::Point2f(130, 80)})
        for (const cv::Point2f& p : ellipse(centre * scale, {14 * scale, 6 * scale}, 6))
            landmarks.push_back(p);
    for (const cv::Point2f& p : ellipse(cv::Point2f(100, 150) * scale, {30 * scale, 14 * scale}, 12))
        landmarks.push_back(p);
    for (const cv::Point2f& p : ellipse(cv::Point2f(100, 150) * scale, {18 * scale, 4 * scale}, 8))
        landmarks.push_back(p);
    return landmarks;
}

TEST(Contours, SplinesPassThroughThePointsAndOrderOneIsPiecewiseLinear)
{
    const std::vector<cv::Point2f> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    for (int r : {1, 2, 5}) {
        std::vector<cv::Point2f> points = square;
        interpolateContour(points, r, 4);
        ASSERT_EQ(points.size(), 16u);
        for (size_t k = 0; k < square.size(); ++k) {
            EXPECT_NEAR(points[k * 4].x, square[k].x, 1e-3) << r;
            EXPECT_NEAR(points[k * 4].y, square[k].y, 1e-3) << r;
        }
        if (r == 1) {
            EXPECT_NEAR(points[1].x, 2.5f, 1e-4);
            EXPECT_NEAR(points[15].y, 2.5f, 1e-4);
        } else {
            EXPECT_LT(points[2].y, -0.1f) << "a smooth curve bulges outside the square";
        }
    }
    std::vector<cv::Point3f> line = {{0, 0, 0}, {4, 2, 8}};
    interpolateContour(line, 1, 2);
    ASSERT_EQ(line.size(), 4u);
    EXPECT_NEAR(line[1].z, 4.f, 1e-4);

    std::vector<cv::Point2f> one = {{1, 1}};
    EXPECT_ANY_THROW(interpolateContour(one, 1, 2));
    std::vector<cv::Point2f> two = square;
    EXPECT_ANY_THROW(interpolateContour(two, 0, 2));
    EXPECT_ANY_THROW(interpolateContour(two, 1, 1));

    std::vector<cv::Point2f> scaled;
    scaleContour(square, scaled, 1.f);
    EXPECT_EQ(scaled, square);
    scaleContour(square, scaled, 2.f);
    const cv::Rect box = cv::boundingRect(scaled);
    EXPECT_EQ(box, cv::Rect(-5, -5, 21, 21));
}

TEST(Contours, LipsAndEyesMasksPaintTheirRegions)
{
    const std::vector<cv::Point2f> landmarks = faceLandmarks(1.f);
    cv::Mat lips = cv::Mat::zeros(200, 200, CV_8UC1);
    fillLipsMask(lips, landmarks);
    EXPECT_EQ(lips.at<uchar>(150, 100), 127);
    EXPECT_EQ(lips.at<uchar>(140, 100), 255);
    EXPECT_EQ(lips.at<uchar>(120, 100), 0);
    EXPECT_EQ(cv::countNonZero((lips != 0) & (lips != 127) & (lips != 255)), 0);

    cv::Mat eyes(200, 200, CV_8UC1, cv::Scalar(9));
    fillEyesMask(eyes, landmarks);
    EXPECT_EQ(eyes.at<uchar>(80, 70), 0);
    EXPECT_EQ(eyes.at<uchar>(80, 88), 255);
    EXPECT_EQ(eyes.at<uchar>(40, 100), 9);

    const std::vector<cv::Point2f> tooFew(40);
    EXPECT_ANY_THROW(fillLipsMask(lips, tooFew));
    EXPECT_ANY_THROW(fillEyesMask(eyes, tooFew));
}

struct TextureOverImage {
    cv::Size size{200, 200};
    std::vector<cv::Point2f> projected;
    std::vector<int> slots;
};

/// Every texel looks at the image pixel it sits on.
TextureOverImage identityProjection()
{
    TextureOverImage t;
    for (int y = 0; y < t.size.height; ++y)
        for (int x = 0; x < t.size.width; ++x) {
            t.slots.push_back(int(t.projected.size()));
            t.projected.emplace_back(float(x) + 0.5f, float(y) + 0.5f);
        }
    return t;
}

TEST(LipsMask, FeathersTheLipsIntoTextureSpaceAndMeasuresTheirColour)
{
    cv::Mat image(200, 200, CV_8UC3, cv::Scalar(150, 170, 200));
    const std::vector<cv::Point2f> landmarks = faceLandmarks(1.f);
    cv::Mat lipsOnly = cv::Mat::zeros(200, 200, CV_8UC1);
    fillLipsMask(lipsOnly, landmarks);
    image.setTo(cv::Scalar(60, 50, 180), lipsOnly == 255);
    const TextureOverImage t = identityProjection();

    for (const bool legacy : {false, true}) {
        cv::Mat mask;
        cv::Scalar colour;
        (legacy ? computeLipsMaskLegacy : computeLipsMask)(image, landmarks, t.size, t.projected, t.slots, mask,
                                                           colour);
        ASSERT_EQ(mask.type(), CV_8UC1);
        EXPECT_NEAR(colour[0], 60, 1e-6);
        EXPECT_NEAR(colour[2], 180, 1e-6);
        EXPECT_EQ(colour[3], 0);
        EXPECT_EQ(mask.at<uchar>(60, 100), 0) << legacy;
        EXPECT_GT(mask.at<uchar>(140, 100), 90) << legacy;
        // The edge of the lips is soft: it rises from the outside inwards.
        EXPECT_LT(mask.at<uchar>(164, 100), mask.at<uchar>(160, 100)) << legacy;
    }

    // No texel looks at the lips.
    std::vector<int> none(t.slots.size(), -1);
    cv::Mat mask;
    cv::Scalar colour;
    computeLipsMask(image, landmarks, t.size, t.projected, none, mask, colour);
    EXPECT_EQ(cv::countNonZero(mask), 0);
    EXPECT_NEAR(colour[1], 50, 1e-6);
}

// A layout that holds the lips in two charts far apart (the inner lips away from the face): each is filled in
// within its own box, and the texture between them stays out of the mask.
TEST(LipsMask, LipsInTwoChartsStayTwoRegions)
{
    cv::Mat image(200, 200, CV_8UC3, cv::Scalar(150, 170, 200));
    const std::vector<cv::Point2f> landmarks = faceLandmarks(1.f);
    TextureOverImage t;
    t.size = cv::Size(400, 200);
    for (int y = 0; y < t.size.height; ++y)
        for (int x = 0; x < t.size.width; ++x) {
            // The face chart looks at the image as it lies; the second chart looks at the lips again.
            const bool face = x < 200, inner = x >= 320 && x < 380 && y >= 136 && y <= 164;
            t.slots.push_back(face || inner ? int(t.projected.size()) : -1);
            if (face || inner)
                t.projected.emplace_back(float(face ? x : x - 250) + 0.5f, float(y) + 0.5f);
        }
    for (const bool legacy : {false, true}) {
        cv::Mat mask;
        cv::Scalar colour;
        (legacy ? computeLipsMaskLegacy : computeLipsMask)(image, landmarks, t.size, t.projected, t.slots, mask,
                                                           colour);
        EXPECT_GT(mask.at<uchar>(140, 100), 90) << legacy;
        EXPECT_GT(mask.at<uchar>(140, 350), 90) << legacy;
        EXPECT_EQ(cv::countNonZero(mask.colRange(230, 300)), 0) << legacy;
    }
}

// A surface behind the lips, such as the back of the neck, projects onto them as well, but is not seen there.
TEST(LipsInfoComputer, MarksOnlyTheLipsTheCameraSees)
{
    vendrill::Mesh mesh;
    // A square at 1 m in front of one twice as large at 2 m: both fill the picture. The front one has the left half
    // of the texture, the back one the right half.
    mesh.vertices = {{-0.5f, -0.5f, 1}, {0.5f, -0.5f, 1}, {0.5f, 0.5f, 1}, {-0.5f, 0.5f, 1},
                     {-1, -1, 2},       {1, -1, 2},       {1, 1, 2},       {-1, 1, 2}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}, {4, 5, 6}, {4, 6, 7}};
    mesh.parametrization.uvMapping = {{{0, 0}, {32, 0}, {32, 32}},
                                      {{0, 0}, {32, 32}, {0, 32}},
                                      {{32, 0}, {64, 0}, {64, 32}},
                                      {{32, 0}, {64, 32}, {32, 32}}};
    LipsInfoComputer lips;
    lips.camera =
        PinholeCamera(cv::Mat(cv::Matx33d(100, 0, 50, 0, 100, 50, 0, 0, 1)), cv::Mat(), PoseRT(), cv::Size(100, 100));
    lips.renderRect = cv::Rect(0, 0, 100, 100);
    lips.renderedImage = cv::Mat(100, 100, CV_8UC3, cv::Scalar(90, 90, 200));
    lips.landmarks2d = faceLandmarks(0.5f);
    lips.compute(mesh, cv::Mat(32, 64, CV_8UC1, cv::Scalar(255)));
    ASSERT_TRUE(lips.isValid);
    ASSERT_EQ(lips.lipsMask.size(), cv::Size(64, 32));
    EXPECT_GT(cv::countNonZero(lips.lipsMask(cv::Rect(0, 0, 32, 32))), 10);
    EXPECT_EQ(cv::countNonZero(lips.lipsMask(cv::Rect(32, 0, 32, 32))), 0);
}

TEST(LipsInfoComputer, StaysValidWithoutTexelsAndTurnsInvalidForGood)
{
    vendrill::Mesh mesh;
    mesh.vertices = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
    mesh.faces = {{0, 1, 2}};
    mesh.parametrization.uvMapping = {{{0, 0}, {16, 0}, {0, 16}}};
    LipsInfoComputer lips;
    lips.camera.setIntrinsicParameters(100, 100, 50, 50);
    lips.renderedImage = cv::Mat(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    lips.landmarks2d = faceLandmarks(0.5f);
    lips.compute(mesh, cv::Mat(16, 16, CV_8UC1, cv::Scalar(85)));
    EXPECT_TRUE(lips.isValid);
    EXPECT_EQ(lips.lipsMask.size(), cv::Size(16, 16));
    EXPECT_EQ(cv::countNonZero(lips.lipsMask), 0);
    EXPECT_TRUE(lips.landmarks2d.empty());

    // The rendering and its landmarks were consumed: a second call fails and the object stays invalid.
    lips.compute(mesh, cv::Mat(16, 16, CV_8UC1, cv::Scalar(255)));
    EXPECT_FALSE(lips.isValid);
    lips.renderedImage = cv::Mat(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    lips.landmarks2d = faceLandmarks(0.5f);
    lips.lipsColor = cv::Scalar(1, 2, 3, 0);
    lips.compute(mesh, cv::Mat(16, 16, CV_8UC1, cv::Scalar(255)));
    EXPECT_EQ(lips.lipsColor, cv::Scalar(1, 2, 3, 0));
}

} // namespace
