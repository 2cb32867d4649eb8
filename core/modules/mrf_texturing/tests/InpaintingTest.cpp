/*
 * Tests the membrane inpainting against an independent dense solver and against cases whose answer
 * can be worked out by hand. The dense solver builds one equation per masked pixel from its four
 * neighbours and is compared on a gradient image with holes inside, at the borders and across
 * wrapped borders. The other tests cover wrapping, the pull towards a fill colour, refused input,
 * a reduced working size and the float variant.
 */
#include "mrf_texturing/Inpainting.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace {

/// Independent oracle: the same membrane equations assembled densely and solved by Gaussian elimination.
cv::Mat denseMembrane(const cv::Mat& image, const cv::Mat& mask, float fillWeight, cv::Scalar fill, bool wrapX,
                      bool wrapY)
{
    std::vector<cv::Point> unknowns;
    // Maps a pixel to the index of its unknown; -1 marks a known pixel.
    cv::Mat number(image.size(), CV_32S, cv::Scalar(-1));
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            if (mask.at<uchar>(y, x)) {
                number.at<int>(y, x) = int(unknowns.size());
                unknowns.emplace_back(x, y);
            }
    const int t = int(unknowns.size()), channels = image.channels();
    // Each row holds t coefficients followed by one right-hand side per channel, so a single
    // elimination solves all channels.
    std::vector<std::vector<double>> a(size_t(t), std::vector<double>(size_t(t + channels), 0.0));
    for (int j = 0; j < t; ++j) {
        auto& row = a[size_t(j)];
        // The pull adds the weight to the diagonal and weight times fill to the right-hand side. A
        // pixel without known neighbours anywhere in its region thus settles at the fill colour.
        row[size_t(j)] = fillWeight;
        for (int c = 0; c < channels; ++c)
            row[size_t(t + c)] = fill[c] * fillWeight;
        for (const cv::Point d : {cv::Point(-1, 0), cv::Point(1, 0), cv::Point(0, -1), cv::Point(0, 1)}) {
            cv::Point q = unknowns[size_t(j)] + d;
            // Adding the size before the remainder keeps -1 from staying negative: with 20
            // columns, x = -1 becomes 19.
            if (wrapX)
                q.x = (q.x + image.cols) % image.cols;
            if (wrapY)
                q.y = (q.y + image.rows) % image.rows;
            // Without wrapping, a neighbour beyond the border adds no term at all, not even to the
            // diagonal, so the border exerts no pull.
            if (q.x < 0 || q.y < 0 || q.x >= image.cols || q.y >= image.rows)
                continue;
            row[size_t(j)] += 1;
            // An unknown neighbour becomes a coefficient, a known one moves to the right-hand
            // side. Accumulating instead of assigning stays right when wrapping leads to the same
            // pixel twice.
            if (number.at<int>(q) >= 0)
                row[size_t(number.at<int>(q))] -= 1;
            else
                for (int c = 0; c < channels; ++c)
                    row[size_t(t + c)] += image.ptr<uchar>(q.y)[q.x * channels + c];
        }
    }
    for (int k = 0; k < t; ++k) {
        // The largest entry in the column becomes the pivot. A swap carries the right-hand sides
        // along and leaves the order of the unknowns, which are columns, unchanged.
        int pivot = k;
        for (int i = k + 1; i < t; ++i)
            if (std::abs(a[size_t(i)][size_t(k)]) > std::abs(a[size_t(pivot)][size_t(k)]))
                pivot = i;
        std::swap(a[size_t(k)], a[size_t(pivot)]);
        // Clears the column above and below the pivot, so no back substitution is needed: each
        // unknown is its right-hand side over its diagonal. The system must have a solution, since
        // a zero pivot would be divided by.
        for (int i = 0; i < t; ++i) {
            if (i == k)
                continue;
            const double f = a[size_t(i)][size_t(k)] / a[size_t(k)][size_t(k)];
            for (int c = k; c < t + channels; ++c)
                a[size_t(i)][size_t(c)] -= f * a[size_t(k)][size_t(c)];
        }
    }
    cv::Mat result = image.clone();
    for (int j = 0; j < t; ++j)
        for (int c = 0; c < channels; ++c)
            result.ptr<uchar>(unknowns[size_t(j)].y)[unknowns[size_t(j)].x * channels + c] =
                cv::saturate_cast<uchar>(a[size_t(j)][size_t(t + c)] / a[size_t(j)][size_t(j)]);
    return result;
}

// The first two channels are linear and do not overflow at the sizes used here: at 20 x 15 they
// reach 190 and go down to 102. The product in the third is not linear, so the fill has more than
// a plane to match.
cv::Mat gradientImage(cv::Size size)
{
    cv::Mat image(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(10 * x), uchar(200 - 7 * y), uchar((x * y) % 256));
    return image;
}

TEST(Inpainting, MatchesADenseSolveWithinOneLevel)
{
    struct Case {
        cv::Rect hole;
        bool wrapX, wrapY;
        float fillWeight;
    };
    // The holes lie inside the image, at the left border with wrapping in x, at the top border
    // with wrapping in y and a weak pull, and over the full height with both wrappings, where the
    // hole's top and bottom rows become neighbours.
    for (const Case& c : {Case{{5, 4, 8, 6}, false, false, 0.f}, Case{{0, 3, 6, 7}, true, false, 0.f},
                          Case{{7, 0, 5, 4}, false, true, 0.01f}, Case{{0, 0, 4, 15}, true, true, 0.f}}) {
        const cv::Mat original = gradientImage({20, 15});
        cv::Mat mask(original.size(), CV_8UC1, cv::Scalar(0));
        mask(c.hole).setTo(255);
        cv::Mat image = original.clone();
        inpainting2D(image, mask, image.size(), nullptr, c.fillWeight, cv::Scalar(50, 60, 70), c.wrapX, c.wrapY);
        const cv::Mat expected = denseMembrane(original, mask, c.fillWeight, cv::Scalar(50, 60, 70), c.wrapX, c.wrapY);
        // The infinity norm is the largest difference in any pixel and channel.
        EXPECT_LE(cv::norm(image, expected, cv::NORM_INF), 1) << c.hole;
        cv::Mat outside;
        cv::absdiff(image, original, outside);
        // Clearing the masked pixels leaves only changes outside the hole, and there must be none.
        outside.setTo(0, mask);
        EXPECT_EQ(cv::norm(outside, cv::NORM_INF), 0);
    }
}

// The hole is column 0, between column 1 (0) and, when wrapped, column 9 (200). All its rows are
// alike, so the solution is the mean, (0 + 200) / 2 = 100; without wrapping only the 0 is left.
TEST(Inpainting, WrappingReadsTheOppositeBorder)
{
    cv::Mat image(10, 10, CV_8UC1, cv::Scalar(0));
    image.col(9).setTo(200);
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(0));
    mask.col(0).setTo(255);
    cv::Mat wrapped = image.clone(), plain = image.clone();
    inpainting2D(wrapped, mask, image.size(), nullptr, 0, cv::Scalar(), true, false);
    inpainting2D(plain, mask, image.size(), nullptr, 0, cv::Scalar(), false, false);
    EXPECT_EQ(wrapped.at<uchar>(5, 0), 100);
    EXPECT_EQ(plain.at<uchar>(5, 0), 0);
}

TEST(Inpainting, AnIsolatedHoleTakesTheFillColourEvenWithATinyWeight)
{
    // Nothing outside the mask is valid, so only the pull (1e-7, lost in a single-precision sum) holds the system.
    cv::Mat image(5, 3, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(0, 0, 3, 4)).setTo(255);
    const cv::Mat valid(image.size(), CV_8UC1, cv::Scalar(0));
    inpainting2D(image, mask, image.size(), &valid, 1e-7f, cv::Scalar(40, 80, 120), false, false);
    EXPECT_EQ(image.at<cv::Vec3b>(1, 1), cv::Vec3b(40, 80, 120));
    // Row 4 is outside the mask: being marked invalid bars it as a source, but it must not be
    // repainted.
    EXPECT_EQ(image.at<cv::Vec3b>(4, 1), cv::Vec3b(1, 2, 3));
}

TEST(Inpainting, LeavesTheImageForAnEmptyMaskAndRefusesBadInput)
{
    cv::Mat image = gradientImage({8, 8});
    const cv::Mat before = image.clone();
    // The working size is half the image, so a pass through resizing would show up as changed
    // pixels.
    inpainting2D(image, cv::Mat::zeros(8, 8, CV_8UC1), {4, 4}, nullptr, 0, cv::Scalar(), false, false);
    EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0);
    cv::Mat floats(8, 8, CV_32FC1, cv::Scalar(1));
    EXPECT_THROW(inpainting2D(floats, cv::Mat::zeros(8, 8, CV_8UC1), {8, 8}, nullptr, 0, cv::Scalar(), false, false),
                 std::exception);
    // A region with no known neighbour and no pull has no solution: a clear error, the image untouched.
    cv::Mat mask(8, 8, CV_8UC1, cv::Scalar(255));
    EXPECT_THROW(inpainting2D(image, mask, {8, 8}, nullptr, 0, cv::Scalar(), false, false), std::exception);
    // The refused call must not have written to the image before it threw.
    EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0);
}

TEST(Inpainting, FillsAHoleSmoothlyAtAReducedWorkingSize)
{
    cv::Mat image(150, 200, CV_8UC3);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x), uchar(y), 90);
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(0));
    cv::circle(mask, {100, 75}, 40, cv::Scalar(255), cv::FILLED);
    // Magenta is far from the expected colours, so a pixel left unfilled fails the check.
    image.setTo(cv::Scalar(255, 0, 255), mask);
    inpainting2D(image, mask, {100, 75}, nullptr, 0, cv::Scalar(), false, false);
    cv::imwrite(std::string(::testing::TempDir()) + "inpainted.png", image);
    // A linear image is harmonic, so the membrane restores it up to the resizing's blur.
    for (const cv::Point p : {cv::Point(100, 75), cv::Point(80, 60), cv::Point(125, 90)}) {
        const cv::Vec3b colour = image.at<cv::Vec3b>(p);
        EXPECT_NEAR(colour[0], p.x, 3) << p;
        EXPECT_NEAR(colour[1], p.y, 3) << p;
        EXPECT_NEAR(colour[2], 90, 1) << p;
    }
}

// The surroundings are a constant -3.5, so the hole must take exactly that value; an 8-bit result
// would have been clamped to 0.
TEST(Inpainting, FloatTwinSolvesWithoutClamping)
{
    cv::Mat image(6, 6, CV_32FC1, cv::Scalar(-3.5f));
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(2, 2, 2, 2)).setTo(255);
    image.setTo(100, mask);
    inpainting2DFloat(image, mask, image.size(), nullptr, 0, 0, false, false);
    EXPECT_FLOAT_EQ(image.at<float>(2, 2), -3.5f);
}

} // namespace
