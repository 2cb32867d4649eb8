/*
 * Tests the 2D image helpers: device orientation, rectangles, grey conversion, contours, bicubic
 * sampling and resizing. Orientation is tested mainly by going there and back, sampling on ramps
 * whose value reveals the position read. Several checks compare data pointers, because some calls
 * hand back the input's own buffer when there is nothing to do, and a caller who writes to the
 * result then changes the source.
 */
#include "utils/utils2d.h"

#include "base/Check.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

using vendrill::DeviceOrientation;

TEST(Orientation, ImagesRectanglesAndPoints)
{
    // With 3 rows and 5 columns a quarter turn shows in the size, and the random content reveals a
    // wrong direction.
    cv::Mat sensor(3, 5, CV_8UC1);
    cv::randu(sensor, 0, 255);
    for (int value = 0; value <= 7; ++value) {
        const auto orientation = static_cast<DeviceOrientation>(value);
        cv::Mat upright, back;
        orientImage(sensor, orientation, upright);
        deorientImage(upright, orientation, back);
        EXPECT_EQ(cv::norm(back, sensor, cv::NORM_INF), 0) << value;
        // Values 1 and 2 are the quarter turns, which swap width and height. cv::Size is width
        // first, so the sensor itself is (5, 3).
        if (value == 1 || value == 2) {
            EXPECT_EQ(upright.size(), cv::Size(3, 5));
        }
    }
    cv::Mat upright;
    orientImage(sensor, DeviceOrientation::portrait, upright);
    // The sensor's bottom left pixel moves to the top left.
    EXPECT_EQ(upright.at<uchar>(0, 0), sensor.at<uchar>(2, 0)) << "a clockwise turn";
    orientImage(sensor, DeviceOrientation::landscapeLeft, upright);
    // This orientation needs no turn, so the output shares the sensor's pixels.
    EXPECT_EQ(upright.data, sensor.data);

    const cv::Size size(640, 480);
    cv::Rect rect;
    orientRectangle({10, 20, 30, 40}, size, DeviceOrientation::portrait, rect);
    // The new x is 480 - 20 - 40 = 420, the new y is the old x, and the sides swap.
    EXPECT_EQ(rect, cv::Rect(420, 10, 40, 30));
    // The size passed is the sensor's in both directions, not that of the upright image. The
    // rectangle may be its own output.
    deorientRectangle(rect, size, DeviceOrientation::portrait, rect);
    EXPECT_EQ(rect, cv::Rect(10, 20, 30, 40));
    for (int value : {2, 4}) {
        cv::Rect there, back;
        orientRectangle({10, 20, 30, 40}, size, static_cast<DeviceOrientation>(value), there);
        deorientRectangle(there, size, static_cast<DeviceOrientation>(value), back);
        EXPECT_EQ(back, cv::Rect(10, 20, 30, 40)) << value;
    }

    struct Case {
        DeviceOrientation orientation;
        cv::Point2f expected;
    };
    // Points are pixel indices, so a turned origin lands on the last index, 479 or 639, whereas
    // rectangles are measured from the full size. The value 7 leaves the point alone.
    for (const Case& c :
         {Case{DeviceOrientation::portrait, {0, 479}}, Case{DeviceOrientation::portraitUpsideDown, {639, 0}},
          Case{DeviceOrientation::landscapeRight, {639, 479}}, Case{static_cast<DeviceOrientation>(7), {0, 0}}}) {
        cv::Point2f p(0, 0);
        deorientPoint(p, size, c.orientation, p);
        EXPECT_EQ(p, c.expected);
    }
    cv::Point integer;
    deorientPoint(cv::Point(0, 0), size, DeviceOrientation::portrait, integer);
    EXPECT_EQ(integer, cv::Point(0, 479));
}

TEST(Rectangles, SquareScaleAndOverlap)
{
    // The shorter side grows to 7 around the centre, so x moves by 1.5: 8.5 becomes 8, and -4.5 in
    // the next case becomes -4.
    EXPECT_EQ(rect2square({10, 10, 4, 7}), cv::Rect(8, 10, 7, 7));
    EXPECT_EQ(rect2square({-3, 0, 4, 7}), cv::Rect(-4, 0, 7, 7));
    // Scaling keeps the centre: 125 - 100 / 2 = 75.
    EXPECT_EQ(scaleRect({100, 100, 50, 50}, 2.0f), cv::Rect(75, 75, 100, 100));
    EXPECT_EQ(scaleRect({100, 100, 50, 50}, 1.0f), cv::Rect(100, 100, 50, 50));
    // The right edge is exclusive, so a rectangle starting at x = 10 only touches one that covers
    // columns 0 to 9.
    EXPECT_FALSE(areRectsIntersected({0, 0, 10, 10}, {10, 0, 5, 5}));
    EXPECT_TRUE(areRectsIntersected({0, 0, 10, 10}, {9, 0, 5, 5}));
    // Halves round to the even neighbour, so 2.5 gives 2 and -1.5 gives -2.
    EXPECT_EQ(cvRound(cv::Point2f(2.5f, -1.5f)), cv::Point(2, -2));
}

TEST(Grey, ChannelOrders)
{
    cv::Mat bgra(1, 1, CV_8UC4, cv::Scalar(255, 0, 0, 255));
    cv::Mat grey;
    cvtColor2Grayscale(bgra, grey, false);
    // Pure blue gives 255 * 0.114 = 29.07. Reading the channels as RGB would weigh it as red and
    // give about 76.
    EXPECT_EQ(grey.at<uchar>(0, 0), 29) << "blue weighs 0.114";
    const cv::Mat single(2, 2, CV_8UC1, cv::Scalar(7));
    cvtColor2Grayscale(single, grey, false);
    // A grey image is passed through without copying unless the last argument asks for a copy.
    EXPECT_EQ(grey.data, single.data);
    cvtColor2Grayscale(single, grey, true);
    EXPECT_NE(grey.data, single.data);
    EXPECT_THROW(cvtColor2Grayscale(cv::Mat(2, 2, CV_8UC2), grey, false), vendrill::CheckFailure);
}

TEST(Contours, OuterAndAll)
{
    cv::Mat ring = cv::Mat::zeros(40, 40, CV_8UC1);
    cv::circle(ring, {20, 20}, 15, 255, -1);
    cv::circle(ring, {20, 20}, 6, 0, -1);
    std::vector<cv::Point2f> all;
    mask2contour(ring, all);
    std::vector<std::vector<cv::Point>> outer;
    cv::Mat scratch = ring.clone();
    findOuterContours(scratch, outer, cv::CHAIN_APPROX_NONE, {0, 0});
    ASSERT_EQ(outer.size(), 1u);
    // The ring has an outer and an inner edge. The full list holds the points of both, the outer
    // search only one contour.
    EXPECT_GT(all.size(), outer[0].size());
    cv::Mat empty = cv::Mat::zeros(5, 5, CV_8UC1);
    // The list still holds the ring's contour, so a mask without any pixels has to clear it.
    findOuterContours(empty, outer, cv::CHAIN_APPROX_NONE, {0, 0});
    EXPECT_TRUE(outer.empty());
}

TEST(Sampling, BicubicWithBordersAndMasks)
{
    // Channel 0 is ten times x, channel 1 ten times y and channel 2 constant, so a sample shows
    // where it was read and whether its weights add up to 1.
    cv::Mat ramp(8, 8, CV_8UC3);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            ramp.at<cv::Vec3b>(y, x) = cv::Vec3b(10 * x, 10 * y, 100);
    EXPECT_NEAR(getInterpolatedValue(ramp, {3, 5}, nullptr)[0], 30, 1e-4);
    EXPECT_NEAR(getInterpolatedValue(ramp, {3, 5}, nullptr)[1], 50, 1e-4);
    // The result has four channels, and the one the image lacks reads 0.
    EXPECT_EQ(getInterpolatedValue(ramp, {3, 5}, nullptr)[3], 0);
    // A linear ramp is reproduced between pixels; below -1 every tap lands on column 0, however far out.
    EXPECT_NEAR(getInterpolatedValue(ramp, {3.5f, 2}, nullptr)[0], 35, 1e-3);
    // The coordinate -1e12 doesn't fit in a 32-bit integer, so it has to be limited before
    // conversion. The same holds for 1e12 and -3e9 below.
    for (float x : {-1.5f, -7.25f, -1e12f})
        EXPECT_NEAR(getInterpolatedValue(ramp, {x, 2}, nullptr)[0], 0, 1e-3) << x;
    EXPECT_NEAR(getInterpolatedValue(ramp, {1e12f, 2}, nullptr)[0], 70, 1e-3);
    EXPECT_NEAR(getInterpolatedValue(ramp, {-3e9f, -3e9f}, nullptr)[2], 100, 1e-3);

    const cv::Mat none = cv::Mat::zeros(8, 8, CV_8UC1);
    // If the mask rejects every tap no weight is left, and the result is NaN and not 0, which
    // could pass for a real pixel.
    EXPECT_TRUE(std::isnan(getInterpolatedValue(ramp, {3.5f, 3.5f}, &none)[0]));
    EXPECT_TRUE(std::isnan(getInterpolatedValue(ramp, {NAN, 3}, nullptr)[0]));
    // Only columns 0 to 3 are valid. A sample at x = 3.5 uses columns 2 to 5 and loses half of its
    // weight, so the constant channel stays at 100 only if the rest is divided by its sum.
    // Otherwise it would be about 50.
    cv::Mat left = cv::Mat::zeros(8, 8, CV_8UC1);
    left.colRange(0, 4).setTo(255);
    const cv::Scalar fromLeft = getInterpolatedValue(ramp, {3.5f, 3.5f}, &left);
    EXPECT_NEAR(fromLeft[2], 100, 1e-3) << "renormalised";

    // The image as its own mask has three channels, and the next mask is 4 x 4 against an 8 x 8
    // image. Both are refused.
    EXPECT_THROW(getInterpolatedValue(ramp, {1, 1}, &ramp), vendrill::CheckFailure);
    const cv::Mat small = cv::Mat::ones(4, 4, CV_8UC1);
    EXPECT_THROW(getInterpolatedValue(ramp, {1, 1}, &small), vendrill::CheckFailure);
    EXPECT_THROW(getInterpolatedValue(cv::Mat(4, 4, CV_8UC(5)), {1, 1}, nullptr), vendrill::CheckFailure);
    EXPECT_THROW(getInterpolatedValue(cv::Mat(4, 4, CV_32FC1), {1, 1}, nullptr), vendrill::CheckFailure);

    cv::Mat depth(4, 4, CV_32FC1, cv::Scalar(2.5f));
    EXPECT_FLOAT_EQ(getInterpolatedFloatValue(depth, {1.3f, 2.7f}, nullptr), 2.5f);
    EXPECT_TRUE(std::isnan(getInterpolatedFloatValue(depth, {1, NAN}, nullptr)));
}

TEST(Resizing, PyramidalSteps)
{
    // The matrix takes rows first and cv::Size width first, so this image has the size (1000,
    // 800).
    const cv::Mat source(800, 1000, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_EQ(vendrill::resizeImagePyramidal(source, {100, 80}, 0, 0, cv::INTER_LINEAR).size(), cv::Size(100, 80));
    // An empty size means that the factors decide: 1000 * 0.25 = 250 and 800 * 0.25 = 200.
    EXPECT_EQ(vendrill::resizeImagePyramidal(source, {0, 0}, 0.25, 0.25, cv::INTER_AREA).size(), cv::Size(250, 200));
    EXPECT_EQ(vendrill::resizeImagePyramidal(source, {1000, 800}, 0, 0, cv::INTER_CUBIC).data, source.data);
    // A pair with only one zero is refused, for the size here and for the factors on the next
    // line, even though the size given there is valid.
    EXPECT_THROW(vendrill::resizeImagePyramidal(source, {100, 0}, 0.5, 0.5, 1), vendrill::CheckFailure);
    EXPECT_THROW(vendrill::resizeImagePyramidal(source, {100, 80}, 0.5, 0, 1), vendrill::CheckFailure);
    cv::Mat same;
    vendrill::resizeImagePyramidalIfNecessary(source, same, {1000, 800});
    EXPECT_EQ(same.data, source.data);
}

TEST(Resizing, Similarity)
{
    cv::Mat source(64, 64, CV_8UC3);
    cv::randu(source, 0, 255);
    const cv::Mat identity = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0);
    // An empty output size stands for the source's size, and an identity matrix has to reproduce
    // every pixel exactly.
    EXPECT_EQ(cv::norm(vendrill::applySimilarityToImage(source, identity, {0, 0}, {}, cv::INTER_LINEAR), source,
                       cv::NORM_INF),
              0);
    const cv::Mat half = (cv::Mat_<double>(2, 3) << 0.5, 0, 0, 0, 0.5, 0);
    // The given size wins over the scaled one, which would be 32 x 32.
    EXPECT_EQ(vendrill::applySimilarityToImage(source, half, {16, 16}, {}, cv::INTER_LINEAR).size(), cv::Size(16, 16));
    // A similarity has equal diagonal entries, and a difference of 1e-12 is already refused.
    // Matrices should therefore be built from one shared scale value and not from two computed
    // separately. The zero matrix below has equal entries but no scale, and is refused too.
    const cv::Mat skewed = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1 + 1e-12, 0);
    EXPECT_THROW(vendrill::applySimilarityToImage(source, skewed, {0, 0}, {}, 1), vendrill::CheckFailure);
    EXPECT_THROW(vendrill::applySimilarityToImage(source, cv::Mat::zeros(2, 3, CV_64FC1), {0, 0}, {}, 1),
                 vendrill::CheckFailure);
}

} // namespace
