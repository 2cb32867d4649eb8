#include "head_pipeline/NeckSkin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace vendrill {
namespace {

constexpr float chinHeight = 0.09f;
constexpr float pi = std::numbers::pi_v<float>;

/// A head grid of 256 x 256 cells round a vertical axis, alike at every angle: the face 10 cm from the axis down to
/// the chin, the chin's underside (rows that step inwards at one height) and the neck 5 cm from the axis below it.
cv::Mat headGrid()
{
    cv::Mat grid(256, 256, CV_32FC3);
    for (int row = 0; row < 256; ++row) {
        float height = 0.0006f * static_cast<float>(std::min(row, 150));
        float radius = 0.1f;
        if (row > 150 && row <= 165)
            radius = 0.1f - 0.05f * static_cast<float>(row - 150) / 15;
        if (row > 165) {
            height = chinHeight + 0.001f * static_cast<float>(row - 165);
            radius = 0.05f;
        }
        for (int column = 0; column < 256; ++column)
            grid.at<cv::Vec3f>(row, column) = {pi * (static_cast<float>(column) - 128) / 128, height, radius};
    }
    return grid;
}

cv::Point3f onHead(float theta, float height)
{
    return {0.1f * std::sin(theta), height, -0.1f * std::cos(theta)};
}

/// The weight of the cell nearest to `theta` and `height`.
float weightAt(const cv::Mat& grid, const cv::Mat& weights, float theta, float height)
{
    const int column = static_cast<int>(std::lround(128 + theta / pi * 128));
    int best = 0;
    for (int row = 1; row < grid.rows; ++row)
        if (std::abs(grid.at<cv::Vec3f>(row, column)[1] - height) <
            std::abs(grid.at<cv::Vec3f>(best, column)[1] - height))
            best = row;
    return weights.at<float>(best, column);
}

TEST(NeckSkin, TheNeckBeginsBelowTheJawLineWhereverItsLandmarksWander)
{
    const cv::Mat grid = headGrid();
    const FaceHeights face = frontProfileHeights(grid);
    EXPECT_NEAR(face.chin, chinHeight, 1e-4);

    // The outline from the right ear round the chin to the left: up the cheeks, along the jaw, the chin in front.
    std::vector<cv::Point3f> jaw;
    for (int i = 0; i < 17; ++i) {
        const float side = static_cast<float>(i - 8) / 8;
        jaw.push_back(onHead(0.8f * side, chinHeight - 0.1f * side * side));
    }
    std::vector<cv::Point3f> wandering = jaw;
    // Found on the throat below the chin, on the far side of the head, or lost.
    wandering[8] = onHead(0, chinHeight + 0.025f);
    wandering[7] = onHead(-0.76f, chinHeight + 0.02f);
    wandering[6] = onHead(-1.46f, chinHeight + 0.008f);
    for (int i : {11, 12, 13})
        wandering[i] = cv::Point3f(NAN, NAN, NAN);

    for (const auto& [name, outline] : {std::pair{"found", jaw}, std::pair{"wandering", wandering}}) {
        SCOPED_TRACE(name);
        const cv::Mat weights = neckWeights(grid, outline);
        // The chin and the jaw keep their colours down to the jaw line, the neck below takes the skin.
        EXPECT_EQ(weightAt(grid, weights, 0, chinHeight - 0.01f), 0.f);
        EXPECT_EQ(weightAt(grid, weights, 0, chinHeight + 0.02f), 1.f);
        for (const float theta : {-0.4f, 0.4f}) {
            const float jawHeight = chinHeight - 0.1f * 0.5f * 0.5f;
            EXPECT_EQ(weightAt(grid, weights, theta, jawHeight - 0.005f), 0.f) << theta;
            EXPECT_EQ(weightAt(grid, weights, theta, jawHeight + 0.02f), 1.f) << theta;
        }
        // Round the back the neck begins at the chin's height.
        EXPECT_EQ(weightAt(grid, weights, pi - 0.05f, chinHeight - 0.005f), 0.f);
        EXPECT_EQ(weightAt(grid, weights, pi - 0.05f, chinHeight + 0.02f), 1.f);
    }

    // With every landmark lost there is no jaw line to go by, and nothing is painted.
    const std::vector<cv::Point3f> lost(17, cv::Point3f(NAN, NAN, NAN));
    EXPECT_EQ(cv::countNonZero(neckWeights(grid, lost)), 0);
}

/// A head grid alike at every angle whose chin is drawn in one of three ways below the face: an underside that
/// steps inwards at one height, one that rises towards the throat by `rise` metres for each metre inwards (as the
/// fitted heads' chins may), or none, the profile running down and in at a steep slope to the neck.
cv::Mat profileGrid(float rise, bool turnsUnder)
{
    cv::Mat grid(256, 256, CV_32FC3);
    const float nose = 0.f;
    for (int row = 0; row < 256; ++row) {
        // Down the face to the chin at row 150, 9 cm below the nose tip at row 120, which stands 1.5 cm proud.
        float height = nose + 0.003f * static_cast<float>(std::min(row, 150) - 120);
        float radius = 0.1f + 0.015f * std::exp(-std::pow((row - 120) / 3.f, 2.f));
        if (row > 150) {
            const float in = 0.003f * static_cast<float>(std::min(row, 165) - 150);
            radius = 0.1f - in;
            height += turnsUnder ? -rise * in : 2.5f * in;
            if (row > 165)
                height += 0.002f * static_cast<float>(row - 165);
        }
        for (int column = 0; column < 256; ++column)
            grid.at<cv::Vec3f>(row, column) = {pi * (static_cast<float>(column) - 128) / 128, height, radius};
    }
    return grid;
}

TEST(NeckSkin, TheChinIsWhereTheProfileTurnsUnderOrElseTheFacesChinPoint)
{
    constexpr float chin = 0.09f;
    struct Case {
        const char* name;
        float rise;
        bool turnsUnder;
        float chinPoint, expected;
    };
    const Case cases[] = {
        {"level underside", 0.f, true, NAN, chin},
        {"underside rising towards the throat", 0.7f, true, NAN, chin},
        {"the grid's chin before the point", 0.7f, true, chin + 0.01f, chin},
        {"no underside, no point", 0.f, false, NAN, NAN},
        {"no underside: the chin point", 0.f, false, chin + 0.004f, chin + 0.004f},
        {"no underside, a point above the nose", 0.f, false, -0.01f, NAN},
        {"no underside, a point far below", 0.f, false, 0.2f, NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FaceHeights face = frontProfileHeights(profileGrid(c.rise, c.turnsUnder), c.chinPoint);
        EXPECT_NEAR(face.nose, 0, 1e-6);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(face.chin)) << face.chin;
            EXPECT_FALSE(face.found());
        } else {
            EXPECT_NEAR(face.chin, c.expected, 0.0031f);
            EXPECT_EQ(face.chinFromPoint, std::isfinite(c.chinPoint) && !c.turnsUnder);
        }
    }
}

TEST(NeckSkin, PaintsTheNeckAcrossTheWrapStripsAndTheBandsBelow)
{
    // A 4 x 4 grid drawn at 2 texels a cell at (2, 1), with its 2-texel strips beside it and 1-texel bands.
    cv::Mat weights = cv::Mat::zeros(4, 4, CV_32FC1);
    weights.row(3).setTo(1);
    weights.at<float>(2, 0) = 0.5f;
    cv::Mat texture(12, 12, CV_8UC3, cv::Scalar(0, 0, 0));
    paintNeckSkin(texture, cv::Rect(2, 1, 8, 8), weights, cv::Scalar(200, 100, 40));
    const cv::Vec3b skin(200, 100, 40), half(100, 50, 20), none(0, 0, 0);
    // The grid's last row and the two bands below it; the other rows only where their cell is neck.
    for (int y = 7; y < 11; ++y)
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(texture.at<cv::Vec3b>(y, x), skin) << x << ", " << y;
    // Column 0 lies at x 2 and 3 and again in the right strip at x 10 and 11.
    for (int x : {2, 3, 10, 11})
        EXPECT_EQ(texture.at<cv::Vec3b>(5, x), half) << x;
    for (int x : {0, 1, 4, 9})
        EXPECT_EQ(texture.at<cv::Vec3b>(5, x), none) << x;
    EXPECT_EQ(texture.at<cv::Vec3b>(11, 5), none);
}

} // namespace
} // namespace vendrill
