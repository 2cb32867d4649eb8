/*
 * Checks texture blending, the weights that steer it and the filling of gaps in a weight map.
 * Where exact values are hard to state by hand, a small dense linear system is solved in double
 * and the result under test must agree to about one 8-bit level. Elsewhere the inputs are flat
 * colours or simple ramps whose outcome follows from arithmetic. Blending is tested in two forms,
 * one writing to a separate result and one changing the texture in place, where the left and right
 * borders or given contours can also tie pixels together.
 */
#include "texture_tools/TextureBlending.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// An independent reference: the energy of the blend written term by term, minimised by a dense solve in double.
// Unknowns are the pixels with weight below 1; each grid edge between two of them adds (x_i - x_j)^2.
cv::Mat denseBlend(const cv::Mat& texture, const cv::Mat& templ, const cv::Mat& weights, double textureWeight,
                   double templateWeight)
{
    // Maps a pixel's row-major position to its row in the system; -1 marks a pixel of weight 1,
    // which keeps its texture colour.
    std::vector<int> unknown(texture.total(), -1);
    std::vector<cv::Point> pixels;
    for (int y = 0; y < texture.rows; ++y)
        for (int x = 0; x < texture.cols; ++x)
            if (weights.at<float>(y, x) < 1.f) {
                unknown[size_t(y * texture.cols + x)] = int(pixels.size());
                pixels.emplace_back(x, y);
            }
    const int n = int(pixels.size());
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(n, 3);
    for (int k = 0; k < n; ++k) {
        const cv::Point p = pixels[size_t(k)];
        const double w = weights.at<float>(p);
        // The unknown x is a shift added to the template. The energy per pixel is textureWeight *
        // w * (x - (texture - template))^2 + templateWeight * (1 - w) * x^2, and setting half its
        // derivative to zero gives this diagonal term and the right-hand side below.
        a(k, k) += textureWeight * w + templateWeight * (1 - w);
        for (int c = 0; c < 3; ++c)
            b(k, c) += textureWeight * w * (double(texture.at<cv::Vec3b>(p)[c]) - templ.at<cv::Vec3b>(p)[c]);
        // Looking only right and down visits each grid edge once. Edges to weight-one pixels are
        // dropped, so those pixels do not act as a boundary condition. The column test must come
        // before the lookup, or the last column would be joined to the next row's first pixel.
        for (const cv::Point step : {cv::Point(1, 0), cv::Point(0, 1)}) {
            const cv::Point q = p + step;
            if (q.x >= texture.cols || q.y >= texture.rows || unknown[size_t(q.y * texture.cols + q.x)] < 0)
                continue;
            const int m = unknown[size_t(q.y * texture.cols + q.x)];
            a(k, k) += 1;
            a(m, m) += 1;
            a(k, m) -= 1;
            a(m, k) -= 1;
        }
    }
    const Eigen::MatrixXd shifts = a.ldlt().solve(b);
    cv::Mat out = texture.clone();
    for (int k = 0; k < n; ++k)
        for (int c = 0; c < 3; ++c)
            out.at<cv::Vec3b>(pixels[size_t(k)])[c] =
                cv::saturate_cast<uchar>(templ.at<cv::Vec3b>(pixels[size_t(k)])[c] + shifts(k, c));
    return out;
}

struct BlendInputs {
    cv::Mat texture, templ, weights;
};

// Noise from a fixed seed, so each run sees the same images. For width 24 the ramp is 24 / 4 = 6
// pixels long: x = 3 in row 1 gets 3 / 6 + 0.05 = 0.55, and columns 6 to 17 get 1. The width must
// be at least 4, or the ramp length is zero.
BlendInputs makeInputs(cv::Size size)
{
    BlendInputs in{cv::Mat(size, CV_8UC3), cv::Mat(size, CV_8UC3), cv::Mat(size, CV_32FC1)};
    cv::RNG rng(7);
    rng.fill(in.texture, cv::RNG::UNIFORM, 0, 256);
    rng.fill(in.templ, cv::RNG::UNIFORM, 0, 256);
    // Weight 1 in the middle, falling to 0 at the left and right.
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            in.weights.at<float>(y, x) =
                std::min(1.f, float(std::min(x, size.width - 1 - x)) / float(size.width / 4) + 0.05f * float(y % 3));
    return in;
}

TEST(TextureBlending, OutOfPlaceMatchesADenseSolveAndKeepsWeightOnePixels)
{
    const BlendInputs in = makeInputs(cv::Size(24, 10));
    // The first pair barely holds the shifts to zero, the second pulls firmly towards the
    // template. Each leaves 12 free columns of 10 rows, a dense system of 120 unknowns.
    for (const auto& [textureWeight, templateWeight] : {std::pair{1.f, 1e-4f}, std::pair{1.f, 0.5f}}) {
        cv::Mat result;
        blendTextures(in.texture, in.templ, in.weights, result, in.texture.size(), textureWeight, templateWeight);
        const cv::Mat expected = denseBlend(in.texture, in.templ, in.weights, textureWeight, templateWeight);
        ASSERT_EQ(result.type(), CV_8UC3);
        EXPECT_LE(cv::norm(result, expected, cv::NORM_INF), 1.0);
        // A masked copyTo into an empty matrix zeroes the pixels outside the mask, so the norm
        // below compares weight-one pixels alone. Both matrices must therefore start out empty.
        cv::Mat kept;
        in.texture.copyTo(kept, in.weights >= 1.f);
        cv::Mat resultKept;
        result.copyTo(resultKept, in.weights >= 1.f);
        EXPECT_EQ(cv::norm(kept, resultKept, cv::NORM_INF), 0.0);
    }
}

TEST(TextureBlending, ZeroWeightsGiveTheTemplateAndNoRegionCopiesTheTexture)
{
    const BlendInputs in = makeInputs(cv::Size(16, 16));
    cv::Mat result;
    // With w = 0 the texture has no pull and a shift of 0 is optimal, which leaves the template.
    // The size passed is half that of the images, yet the template's noise must come back within
    // one level.
    blendTextures(in.texture, in.templ, cv::Mat::zeros(16, 16, CV_32FC1), result, cv::Size(8, 8), 1.f, 1e-4f);
    EXPECT_LE(cv::norm(result, in.templ, cv::NORM_INF), 1.0);

    // Starts with the wrong size to show that the output is reallocated; it must also own its
    // pixels and not share the texture's.
    cv::Mat copy(3, 3, CV_8UC3, cv::Scalar(1, 2, 3));
    blendTextures(in.texture, in.templ, cv::Mat::ones(16, 16, CV_32FC1), copy, cv::Size(8, 8), 1.f, 1e-4f);
    EXPECT_EQ(cv::norm(copy, in.texture, cv::NORM_INF), 0.0);
    EXPECT_NE(copy.data, in.texture.data);

    EXPECT_ANY_THROW(blendTextures(in.texture, in.templ, cv::Mat::ones(16, 15, CV_32FC1), result, {8, 8}, 1, 0));
    EXPECT_ANY_THROW(blendTextures(in.texture, in.templ, cv::Mat::ones(16, 16, CV_64FC1), result, {8, 8}, 1, 0));
}

TEST(TextureBlending, InPlaceMixesByWeightAndWrapsAcrossTheBorder)
{
    // Left and right columns are solved; the middle keeps the texture. The template differs from the texture
    // by +40 on the left and by -40 on the right edge.
    const cv::Size size(12, 6);
    cv::Mat texture(size, CV_8UC3, cv::Scalar::all(100));
    cv::Mat templ(size, CV_8UC3, cv::Scalar::all(100));
    templ.colRange(0, 2).setTo(cv::Scalar::all(60));
    templ.colRange(10, 12).setTo(cv::Scalar::all(140));
    cv::Mat weights(size, CV_32FC1, cv::Scalar(1.f));
    weights.colRange(0, 2).setTo(0.5f);
    weights.colRange(10, 12).setTo(0.5f);
    const cv::Mat original = texture.clone();

    cv::Mat apart = texture.clone(), wrapped = texture.clone();
    // The shift is texture minus template: 100 - 60 = 40 on the left and 100 - 140 = -40 on the
    // right. A constant shift on each side meets every term when templateWeight is 0, so nothing
    // changes.
    blendTextures(apart, templ, weights, size, 1.f, 0.f, false, false, nullptr);
    blendTextures(wrapped, templ, weights, size, 1.f, 0.f, true, false, nullptr);
    // Apart, each side recovers its own difference: template + shift = texture, mixed with the texture.
    EXPECT_EQ(cv::norm(apart, original, cv::NORM_INF), 0.0);
    // Wrapped, the two sides form one system with opposite shifts, so each side leans to its template.
    EXPECT_LT(wrapped.at<cv::Vec3b>(3, 0)[0], 95);
    // Under the energy used in denseBlend, tying column 11 to column 0 shrinks their shifts to
    // about -11.8 and 11.8. The blends 128.2 and 71.8, mixed half and half with 100, give about
    // 114 and 86, well clear of the bounds.
    EXPECT_GT(wrapped.at<cv::Vec3b>(3, 11)[0], 105);
    EXPECT_EQ(cv::norm(wrapped.colRange(2, 10), original.colRange(2, 10), cv::NORM_INF), 0.0);

    // The first contour joins the left and right solved columns along row 3, which couples them
    // although wrapping is off. The second has a single point and so no segment to follow.
    std::vector<std::vector<cv::Point2d>> contours = {{{0, 3}, {11, 3}}, {{5, 5}}};
    cv::Mat linked = texture.clone();
    blendTextures(linked, templ, weights, size, 1.f, 0.f, false, false, &contours);
    EXPECT_LT(linked.at<cv::Vec3b>(3, 0)[0], 100);
}

TEST(TextureBlending, BlendingWeightsFollowTheDistanceToTheMaskEdge)
{
    // Only the two end pixels are zero, so column 60 is 59 steps from the nearest one, beyond the
    // fade width of 50, and its weight is capped at 1.
    cv::Mat mask = cv::Mat::zeros(1, 120, CV_8UC1);
    mask.colRange(1, 119).setTo(255);
    cv::Mat weights;
    computeBlendingWeights(mask, weights, 50.f, false);
    ASSERT_EQ(weights.type(), CV_32FC1);
    EXPECT_EQ(weights.at<float>(0, 0), 0.f);
    // The 3 x 3 distance approximation is linear along a row.
    EXPECT_NEAR(weights.at<float>(0, 25) / weights.at<float>(0, 10), 2.5f, 1e-5f);
    // 25 of 50 steps would be 0.5 in exact distance; the looser bound leaves room for the
    // approximation.
    EXPECT_GT(weights.at<float>(0, 25), 0.4f);
    EXPECT_EQ(weights.at<float>(0, 60), 1.f);
    computeBlendingWeights(mask, weights, 50.f, true);
    EXPECT_EQ(weights.at<float>(0, 0), 1.f);
    EXPECT_EQ(weights.at<float>(0, 60), 0.f);
    // A fade width of 0 gives weight 1 everywhere, even on the zero pixels of the mask.
    computeBlendingWeights(mask, weights, 0.f, false);
    EXPECT_EQ(cv::countNonZero(weights != 1.f), 0);
}

TEST(WeightInterpolation, MatchesADenseMembraneSolveAndFillsHoles)
{
    // NaN marks the cells to fill; the four numbers are samples.
    cv::Mat map(7, 9, CV_32FC1, cv::Scalar(NAN));
    map.at<float>(1, 1) = 0.f;
    map.at<float>(5, 7) = 1.f;
    map.at<float>(3, 4) = 0.25f;
    map.at<float>(6, 0) = 0.75f;
    const float lambda = 1.f;
    const int n = int(map.total());
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(n);
    for (int y = 0; y < map.rows; ++y)
        for (int x = 0; x < map.cols; ++x) {
            const int g = y * map.cols + x;
            if (!std::isnan(map.at<float>(y, x))) {
                // Samples are held by a spring of strength lambda, not pinned, so they move too.
                // At least one is needed: the edge terms alone do not change when a constant is
                // added to all cells, and the matrix would be singular.
                a(g, g) += lambda;
                b(g) += lambda * map.at<float>(y, x);
            }
            for (const cv::Point step : {cv::Point(1, 0), cv::Point(0, 1)}) {
                if (x + step.x >= map.cols || y + step.y >= map.rows)
                    continue;
                const int h = (y + step.y) * map.cols + x + step.x;
                a(g, g) += 1;
                a(h, h) += 1;
                a(g, h) -= 1;
                a(h, g) -= 1;
            }
        }
    const Eigen::VectorXd expected = a.ldlt().solve(b);
    // The map sits inside a larger image with a border of 5s, so its rows are not contiguous in
    // memory. Matching size and type let copyTo write into the view without reallocating it, and
    // any write past the view would disturb the border.
    cv::Mat big(9, 11, CV_32FC1, cv::Scalar(5.f));
    cv::Mat view = big(cv::Rect(1, 1, 9, 7));
    map.copyTo(view);
    interpolateWeights(view, lambda);
    for (int g = 0; g < n; ++g)
        ASSERT_NEAR(view.at<float>(g / map.cols, g % map.cols), expected(g), 1.f / 255) << g;
    EXPECT_EQ(big.at<float>(0, 0), 5.f);
    EXPECT_EQ(big.at<float>(8, 10), 5.f);

    // A lone sample has no neighbours to pull it away, so it keeps its value.
    cv::Mat single(1, 1, CV_32FC1, cv::Scalar(0.3f));
    interpolateWeights(single, 1.f);
    EXPECT_FLOAT_EQ(single.at<float>(0, 0), 0.3f);
    cv::Mat empty;
    EXPECT_ANY_THROW(interpolateWeights(empty, 1.f));
}

} // namespace
