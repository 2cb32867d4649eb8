/*
 * Tracks single points between two synthetic pictures whose true shift is known, then checks how a
 * track keeps or replaces its key frame. Gradients are computed once per picture and travel with
 * it, because the tracker takes them as separate arguments. A track is first set up by
 * reset_tracking and then moved on by track_pt, which gets a fallback point for the case that
 * tracking fails. The last test checks the arithmetic helpers against values worked out by hand.
 */
#include "facial_motion_capture/LandmarkPointTracker.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace vendrill {
namespace {

/// A smooth, textured grey picture whose content is shifted by `shift` pixels (sub-pixel exact, drawn analytically).
cv::Mat blobs(cv::Size size, cv::Point2f shift)
{
    cv::Mat image(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            // Sampling the pattern at x - shift moves the content by +shift, the direction the
            // tracked point must follow.
            const double u = x - shift.x, v = y - shift.y;
            // The sum stays within 128 ± 90, so nothing saturates and the pattern keeps its shape.
            const double value = 128 + 50 * std::sin(u / 5.0) * std::cos(v / 7.0) + 40 * std::sin((u + 2 * v) / 11.0);
            image.at<uchar>(y, x) = cv::saturate_cast<uchar>(value);
        }
    return image;
}

struct Frame {
    cv::Mat image, gradX, gradY;
    // The gradients are taken from the member, since `picture` has been moved from by then.
    explicit Frame(cv::Mat picture) : image(std::move(picture)) { compute_grad(image, gradX, gradY); }
};

TEST(LandmarkPointTracker, FollowsASubPixelShiftAndChecksItBackwards)
{
    const cv::Point2f shift(1.3f, -0.7f);
    Frame first(blobs({120, 100}, {0, 0})), second(blobs({120, 100}, shift));
    cv::Point2f start(60, 50), guess = start;
    // The guess goes in as the starting position and comes out as the result.
    ASSERT_TRUE(track_point(first.image, second.image, first.gradX, first.gradY, start, guess, 15, 0.4f));
    EXPECT_NEAR(guess.x, start.x + shift.x, 0.1);
    EXPECT_NEAR(guess.y, start.y + shift.y, 0.1);

    // Starts with 70 entries to show that a reset shrinks the list to 68; the next test starts
    // from an empty one.
    std::vector<lm_track_data> tracks(70);
    std::vector<cv::Point2f> points(68, start);
    reset_tracking(tracks, first.image, first.gradX, first.gradY, points.data());
    ASSERT_EQ(tracks.size(), 68u);
    EXPECT_TRUE(tracks[0].wasReset);
    // Far from the true position, so a track that fell back would show up in the checks below.
    cv::Point2f fallback(10, 10);
    ASSERT_TRUE(track_pt(&tracks[0], second.image, second.gradX, second.gradY, &fallback));
    EXPECT_NEAR(tracks[0].currentPoint.x, start.x + shift.x, 0.1);
    EXPECT_EQ(tracks[0].keyPoint, start);
    // Comparing data pointers tells whether the track still shares the first picture's pixels, as
    // copying a cv::Mat header does not copy them.
    EXPECT_EQ(tracks[0].image.data, first.image.data) << "the key frame stays while the check passes";
    EXPECT_TRUE(tracks[0].wasReset);
}

TEST(LandmarkPointTracker, FailsNearTheBorderAndReanchorsAtTheFallback)
{
    Frame first(blobs({80, 80}, {0, 0})), second(blobs({80, 80}, {0.5f, 0.5f}));
    // The margin is 15 / 2 + 2 = 9 pixels.
    cv::Point2f nearBorder(8.5f, 40), guess = nearBorder;
    // Here x = 8.5 is just below the margin of 9, while y = 40 is well inside.
    EXPECT_FALSE(track_point(first.image, second.image, first.gradX, first.gradY, nearBorder, guess, 15, 0.4f));
    EXPECT_EQ(guess, nearBorder) << "a guess that starts outside is left unchanged";

    // A flat patch gives no gradient: the steps are not finite and the track fails.
    Frame flat(cv::Mat(80, 80, CV_8UC1, cv::Scalar(90)));
    std::vector<lm_track_data> tracks;
    std::vector<cv::Point2f> points(68, cv::Point2f(40, 40));
    reset_tracking(tracks, flat.image, flat.gradX, flat.gradY, points.data());
    ASSERT_EQ(tracks.size(), 68u);
    cv::Point2f fallback(30, 31);
    EXPECT_FALSE(track_pt(&tracks[5], second.image, second.gradX, second.gradY, &fallback));
    // After a failure the new picture and its gradients become the key frame, and both points move
    // to the fallback. All of them must change together, or later steps would compare a point with
    // the wrong picture.
    EXPECT_EQ(tracks[5].image.data, second.image.data);
    EXPECT_EQ(tracks[5].gradX.data, second.gradX.data);
    EXPECT_EQ(tracks[5].keyPoint, fallback);
    EXPECT_EQ(tracks[5].currentPoint, fallback);
    EXPECT_FALSE(tracks[5].wasReset);
}

TEST(LandmarkPointTracker, SmallHelpers)
{
    cv::Mat row = (cv::Mat_<uchar>(1, 4) << 10, 20, 40, 80);
    cv::Mat gx, gy;
    compute_grad(row, gx, gy);
    EXPECT_EQ(gx.type(), CV_32FC1);
    EXPECT_FLOAT_EQ(gx.at<float>(0, 0), 0);
    // Half the difference of the two neighbours: (40 - 10) / 2 = 15, then (80 - 20) / 2 = 30. The
    // end columns lack a neighbour and give 0, as does the whole vertical gradient of a single
    // row.
    EXPECT_FLOAT_EQ(gx.at<float>(0, 1), 15);
    EXPECT_FLOAT_EQ(gx.at<float>(0, 2), 30);
    EXPECT_FLOAT_EQ(gx.at<float>(0, 3), 0);
    EXPECT_EQ(cv::countNonZero(gy), 0);

    cv::Mat image(4, 4, CV_8UC1);
    for (int i = 0; i < 16; ++i)
        image.at<uchar>(i / 4, i % 4) = static_cast<uchar>(10 * i);
    float patch[4];
    cv::Point2f p(1.5f, 1.25f);
    interpolate_area(patch, image, p, 2, false);
    // The patch starts one pixel up and left of the truncated point (1, 1): rows 0-1, columns 0-1, mixed by (0.5,
    // 0.25).
    EXPECT_FLOAT_EQ(patch[0], 0.75f * 5 + 0.25f * 45);
    // The last patch pixel lies at (1.5, 1.25): row 1 gives (50 + 60) / 2 = 55 and row 2 gives 95,
    // which mix to 65.
    EXPECT_FLOAT_EQ(patch[3], 0.75f * 55 + 0.25f * 95);

    const float m[4] = {4, 1, 1, 3};
    float inverse[4];
    inv2x2(inverse, m);
    // Multiplies the first row of m by both columns of the inverse, which must give the first row
    // of the identity.
    EXPECT_NEAR(4 * inverse[0] + 1 * inverse[2], 1, 1e-6);
    EXPECT_NEAR(4 * inverse[1] + 1 * inverse[3], 0, 1e-6);
    const float values[2] = {3, 4}, weights[2] = {1, 1};
    EXPECT_FLOAT_EQ(norm2w(values, weights, 2), 5);
    EXPECT_FLOAT_EQ(norm2w(values, weights, 0), 0);

    cv::Mat picture(10, 10, CV_8UC1, cv::Scalar(7));
    // The rectangle spans -5 to 2 on both axes, so the picture covers just the last 3 by 3 pixels
    // of the region and the rest is filled with zeros.
    cv::Rect outside(-5, -5, 8, 8);
    const cv::Mat roi = extract_roi(picture, outside);
    ASSERT_EQ(roi.size(), cv::Size(8, 8));
    EXPECT_EQ(cv::countNonZero(roi(cv::Rect(0, 0, 8, 5))), 0);
    EXPECT_EQ(cv::countNonZero(roi(cv::Rect(0, 0, 5, 8))), 0);
    EXPECT_EQ(cv::countNonZero(roi(cv::Rect(5, 5, 3, 3))), 9);
    cv::Rect inside(2, 3, 4, 4);
    const cv::Mat copy = extract_roi(picture, inside);
    EXPECT_NE(copy.data, picture.data) << "the region is a copy";
    EXPECT_EQ(cv::countNonZero(copy), 16);
}

} // namespace
} // namespace vendrill
