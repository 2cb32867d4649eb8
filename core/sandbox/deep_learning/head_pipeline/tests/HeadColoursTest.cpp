#include "head_pipeline/HeadColours.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vendrill {
namespace {

constexpr float pi = std::numbers::pi_v<float>;
constexpr int side = 256;
/// Rows of the test head: the nose tip and the chin, whose underside steps inwards over the rows below it.
constexpr int noseRow = 120, chinRow = 160;

/// A head grid round a vertical axis: a skull 9 cm from the axis with a nose 2 cm proud of it in front at its row,
/// from 18 cm above the chin down to it, the chin's underside, and the neck 5 cm from the axis below.
cv::Mat headGrid()
{
    cv::Mat grid(side, side, CV_32FC3);
    for (int row = 0; row < side; ++row)
        for (int column = 0; column < side; ++column) {
            const float theta = pi * (static_cast<float>(column) - 128) / 128;
            float height = -0.09f + 0.18f * static_cast<float>(std::min(row, chinRow)) / chinRow;
            float radius = 0.09f;
            const float frontness = std::max(0.f, std::cos(theta));
            radius += 0.02f * std::pow(frontness, 40.f) * std::exp(-std::pow((row - noseRow) / 4.f, 2.f));
            if (row > chinRow && row <= chinRow + 15)
                radius -= 0.04f * static_cast<float>(row - chinRow) / 15;
            if (row > chinRow + 15) {
                height = 0.09f + 0.001f * static_cast<float>(row - chinRow - 15);
                radius = 0.05f;
            }
            grid.at<cv::Vec3f>(row, column) = {theta, height, radius};
        }
    return grid;
}

int columnAt(float theta)
{
    return static_cast<int>(std::lround(128 + theta / pi * 128)) % side;
}

const cv::Scalar skin(120, 150, 200), hair(70, 110, 150), cap(90, 30, 20);

/// The colour map of the test head, two texels a cell: skin everywhere, hair at the crown, and what the head network
/// paints onto the rest from the places it samples: a navy cap band above the forehead that runs round the back, a
/// black glasses arm at the temples and streaks down the back, a grey crown where the photo ends.
cv::Mat colourMap()
{
    cv::Mat map(2 * side, 2 * side, CV_8UC3, skin);
    const auto paint = [&map](int row0, int row1, int column0, int column1, const cv::Scalar& colour) {
        cv::rectangle(map, cv::Rect(2 * column0, 2 * row0, 2 * (column1 - column0), 2 * (row1 - row0)), colour,
                      cv::FILLED);
    };
    paint(0, 20, 0, side, cv::Scalar::all(127));
    paint(20, 40, 0, side, hair);
    paint(40, 50, 0, side, cap);
    paint(95, 98, columnAt(-1.0f), columnAt(-0.7f), cv::Scalar(10, 10, 10));
    paint(95, 98, columnAt(0.7f), columnAt(1.0f), cv::Scalar(10, 10, 10));
    for (int column = 0; column < side; column += 4)
        if (std::abs(column - 128) > 90)
            paint(50, chinRow, column, column + 2, column % 8 ? cv::Scalar(230, 230, 240) : hair);
    // The face's features: dark eyes and red lips, far from the skin's colour.
    paint(100, 104, columnAt(-0.3f), columnAt(-0.15f), cv::Scalar(30, 30, 30));
    paint(100, 104, columnAt(0.15f), columnAt(0.3f), cv::Scalar(30, 30, 30));
    paint(138, 142, columnAt(-0.15f), columnAt(0.15f), cv::Scalar(60, 40, 180));
    return map;
}

HeadColourReferences references(bool withHair)
{
    HeadColourReferences colours;
    colours.skin = skin;
    if (withHair)
        colours.hair = hair;
    return colours;
}

cv::Scalar texel(const cv::Mat& map, int row, int column)
{
    const cv::Vec3b& t = map.at<cv::Vec3b>(2 * row, 2 * column);
    return {static_cast<double>(t[0]), static_cast<double>(t[1]), static_cast<double>(t[2])};
}

TEST(HeadColours, ColourDifferencesAreThoseOfCielab)
{
    // sRGB white is L* 100 and pure red L* 53.24, a* 80.09, b* 67.20 (D65).
    EXPECT_NEAR(colourDifference(cv::Scalar(255, 255, 255), cv::Scalar(0, 0, 255)), 114.55, 0.3);
    EXPECT_NEAR(colourDifference(skin, skin), 0, 1e-9);
}

TEST(HeadColours, TheFaceKeepsItsFeaturesAndTheRestOnlyThePersonsColoursWhereThePhotoShowsThem)
{
    const cv::Mat grid = headGrid();
    const cv::Mat map = colourMap();
    const cv::Mat weights = keptColourWeights(grid, map, references(true), frontProfileHeights(grid));
    const auto at = [&](int row, float theta) { return weights.at<float>(row, columnAt(theta)); };
    // Eyes and lips, however far from the skin.
    EXPECT_FLOAT_EQ(at(102, -0.22f), 0.999f);
    EXPECT_FLOAT_EQ(at(140, 0.f), 0.999f);
    // The forehead's skin, and the crown's hair seen from the front, but not the cap's band between them.
    EXPECT_GT(at(65, 0.f), 0.9f);
    EXPECT_GT(at(30, 0.f), 0.5f);
    EXPECT_LT(at(45, 0.f), 0.05f);
    // Not the glasses arm at the temple, which is black; the cheek beside it is the photo's.
    EXPECT_LT(at(96, 0.85f), 0.05f);
    EXPECT_GT(at(125, 0.6f), 0.9f);
    // Nothing the photo does not show: the back, the neck and the chin's underside.
    for (const float theta : {1.6f, 2.5f, pi - 0.01f})
        EXPECT_EQ(at(100, theta), 0.f) << theta;
    EXPECT_EQ(at(chinRow + 30, 0.f), 0.f);
    EXPECT_LT(at(chinRow + 8, 0.f), 0.05f);
}

TEST(HeadColours, WhatThePhotoDoesNotShowFadesIntoSkinAndHairWithoutStreaksOrSeam)
{
    const cv::Mat grid = headGrid();
    for (const bool withHair : {true, false}) {
        SCOPED_TRACE(withHair ? "hair" : "no hair");
        const HeadColourReferences colours = references(withHair);
        cv::Mat map = colourMap();
        const cv::Mat before = map.clone();
        const cv::Mat weights = keptColourWeights(grid, map, colours, frontProfileHeights(grid));
        evenHeadColours(map, grid, colours, frontProfileHeights(grid));

        // The features stay within a level, as does all the face's middle keeps.
        cv::Mat kept;
        cv::resize((weights >= 0.999f) & (faceBorderShare(grid, frontProfileHeights(grid)) >= 1.f), kept, map.size(), 0,
                   0, cv::INTER_NEAREST);
        EXPECT_GT(cv::countNonZero(kept), 1000);
        EXPECT_LE(cv::norm(map, before, cv::NORM_INF, kept), 1);

        // Back and sides: the person's colours, no streak from column to column, and none across the seam.
        for (int row = 55; row < chinRow + 40; row += 15) {
            double worst = 0, across = 0;
            for (int column = 0; column < side; ++column) {
                if (std::abs(column - 128) < 110)
                    continue;
                const cv::Scalar c = texel(map, row, column);
                double d = colourDifference(c, skin);
                if (withHair)
                    d = std::min(d, colourDifference(c, hair));
                worst = std::max(worst, d);
                across = std::max(across, colourDifference(c, texel(map, row, (column + 1) % side)));
            }
            EXPECT_LT(worst, 3) << row;
            EXPECT_LT(across, 1.5) << row;
        }
        // The crown's grey, the cap's band and the glasses arm are gone; the back of the head takes the hair above
        // the hairline and the skin below, or the skin alone.
        EXPECT_GT(colourDifference(texel(map, 10, 10), cv::Scalar::all(127)), 10);
        EXPECT_GT(colourDifference(texel(map, 45, 128), cap), 25);
        EXPECT_LT(colourDifference(texel(map, 96, columnAt(0.85f)), skin), 5);
        EXPECT_LT(colourDifference(texel(map, 60, 0), withHair ? hair : skin), 3);
        EXPECT_LT(colourDifference(texel(map, chinRow + 40, 0), skin), 3);
    }
}

TEST(HeadColours, TheFadeTakesTheHairAboveTheHairlineOnly)
{
    const cv::Mat grid = headGrid();
    const cv::Mat fade = fadeColours(grid, references(true), frontProfileHeights(grid));
    const auto at = [&fade](int row, int column) {
        const cv::Vec3b& t = fade.at<cv::Vec3b>(row, column);
        return cv::Scalar(t[0], t[1], t[2]);
    };
    EXPECT_EQ(at(30, 128), hair);    // the crown
    EXPECT_EQ(at(100, 128), skin);   // the face
    EXPECT_EQ(at(100, 0), hair);     // the back at the eyes' height
    EXPECT_EQ(at(chinRow, 0), skin); // the nape
    EXPECT_EQ(at(110, 64), skin);    // over the ear
    const cv::Mat bald = fadeColours(grid, references(false), frontProfileHeights(grid));
    EXPECT_EQ(cv::countNonZero(bald.reshape(1) != cv::Mat(bald.size(), CV_8UC3, skin).reshape(1)), 0);
}

TEST(HeadColours, TheHairsVolumeTakesTheHairColourWhereverItLies)
{
    const cv::Mat grid = headGrid();
    HeadColourReferences colours = references(true);
    // Hair grown beside the cheek, over the ear and down the nape, all below the hairline.
    colours.hairVolume = cv::Mat::zeros(grid.size(), CV_32FC1);
    colours.hairVolume(cv::Rect(columnAt(-1.6f), 100, columnAt(-0.7f) - columnAt(-1.6f), chinRow - 100)).setTo(1);
    colours.hairVolume(cv::Rect(0, chinRow - 20, 20, 40)).setTo(1);
    const FaceHeights face = frontProfileHeights(grid);
    const cv::Mat fade = fadeColours(grid, colours, face);
    const auto at = [&fade](int row, int column) {
        const cv::Vec3b& t = fade.at<cv::Vec3b>(row, column);
        return cv::Scalar(t[0], t[1], t[2]);
    };
    EXPECT_EQ(at(110, columnAt(-1.2f)), hair);
    EXPECT_EQ(at(chinRow, 5), hair);
    EXPECT_EQ(at(110, columnAt(1.2f)), skin);
    EXPECT_EQ(at(100, 128), skin);

    // A skin colour the network painted onto the grown hair, where the camera sees it, is not kept.
    const int beside = columnAt(-0.8f);
    const cv::Mat map = colourMap();
    EXPECT_GT(keptColourWeights(grid, map, references(true), face).at<float>(120, beside), 0.5f);
    EXPECT_LT(keptColourWeights(grid, map, colours, face).at<float>(120, beside), 0.05f);
    cv::Mat evened = map.clone();
    evenHeadColours(evened, grid, colours, face);
    EXPECT_LT(colourDifference(texel(evened, 120, beside), hair), 6);
    EXPECT_LT(colourDifference(texel(evened, chinRow, 5), hair), 6);
    EXPECT_LT(colourDifference(texel(evened, 120, columnAt(0.8f)), skin), 3);

    HeadColourReferences odd = colours;
    odd.hairVolume = cv::Mat::zeros(side / 2, side, CV_32FC1);
    EXPECT_ANY_THROW(fadeColours(grid, odd, face));
}

TEST(HeadColours, ALightFromOneSideIsTakenOutOfTheFaceButItsMarksStay)
{
    const cv::Mat grid = headGrid();
    const FaceHeights face = frontProfileHeights(grid);
    // Skin lit from the face's right (positive angles): 2.4 times brighter there than on its left, with a dark mole
    // on the lit cheek and the eyes.
    cv::Mat map(2 * side, 2 * side, CV_8UC3);
    for (int y = 0; y < map.rows; ++y)
        for (int x = 0; x < map.cols; ++x) {
            const float theta = pi * (static_cast<float>(x / 2) - 128) / 128;
            const float light = std::exp(0.45f * std::sin(std::clamp(theta, -1.4f, 1.4f)));
            for (int c = 0; c < 3; ++c)
                map.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(0.8f * light * static_cast<float>(skin[c]));
        }
    const auto paint = [&map](int row0, int row1, float theta0, float theta1, const cv::Scalar& colour) {
        cv::rectangle(
            map, cv::Rect(2 * columnAt(theta0), 2 * row0, 2 * (columnAt(theta1) - columnAt(theta0)), 2 * (row1 - row0)),
            colour, cv::FILLED);
    };
    paint(100, 104, -0.3f, -0.15f, cv::Scalar(30, 30, 30));
    paint(100, 104, 0.15f, 0.3f, cv::Scalar(30, 30, 30));
    paint(126, 129, 0.45f, 0.5f, cv::Scalar(40, 50, 70));
    const cv::Mat before = map.clone();
    const auto cheeks = [&](const cv::Mat& m) {
        return colourDifference(texel(m, 130, columnAt(-0.5f)), texel(m, 130, columnAt(0.5f)));
    };
    ASSERT_GT(cheeks(before), 20);
    evenFaceHalves(map, grid, references(true), face);
    EXPECT_LT(cheeks(map), 2);
    EXPECT_LT(colourDifference(texel(map, 110, columnAt(-0.9f)), texel(map, 110, columnAt(0.9f))), 3);
    // The face's middle keeps its colour; the mole stays as dark against the cheek around it.
    EXPECT_LT(colourDifference(texel(map, 130, 128), texel(before, 130, 128)), 1);
    const auto contrast = [](const cv::Mat& m) {
        return colourDifference(texel(m, 127, columnAt(0.47f)), texel(m, 127, columnAt(0.58f)));
    };
    EXPECT_NEAR(contrast(map), contrast(before), 0.25 * contrast(before));
    // So do the eyes, which are symmetric.
    EXPECT_LT(colourDifference(texel(map, 102, columnAt(0.22f)), texel(before, 102, columnAt(0.22f))), 2);
}

TEST(HeadColours, TheFacesSidesBlendIntoTheFillWithoutAStepButKeepTheirFineDetail)
{
    const cv::Mat grid = headGrid();
    const FaceHeights face = frontProfileHeights(grid);
    // The cheek as a photo shows it towards the face's outline: darker and darker, with a pale lit rim at the
    // jaw's edge, and pores, a level pattern of single cells.
    cv::Mat map(2 * side, 2 * side, CV_8UC3, skin);
    for (int y = 0; y < map.rows; ++y)
        for (int x = 0; x < map.cols; ++x) {
            const float theta = std::abs(pi * (static_cast<float>(x / 2) - 128) / 128);
            float shade = 1.f - 0.35f * std::clamp((theta - 0.5f) / 0.6f, 0.f, 1.f);
            if (theta > 0.95f && theta < 1.1f)
                shade = 1.15f;
            const float pores = ((x / 2 + y / 2) % 2 ? 6.f : -6.f);
            for (int c = 0; c < 3; ++c)
                map.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(shade * static_cast<float>(skin[c]) + pores);
        }
    const cv::Mat before = map.clone();
    evenHeadColours(map, grid, references(false), face);
    // Across the cheek, from the face's middle to beyond its outline, places 1 cm apart (four to five cells, each a
    // pair of pores) differ by well under half of what the photo's shading and rim gave.
    const auto worstStep = [](const cv::Mat& m, int row) {
        double worst = 0;
        const auto mean = [&m, row](int column) {
            cv::Scalar sum;
            for (int c = column; c < column + 2; ++c)
                sum += texel(m, row, c) + texel(m, row + 1, c);
            return sum * 0.25;
        };
        for (int column = columnAt(0.7f); column + 5 <= columnAt(1.75f); ++column)
            worst = std::max(worst, colourDifference(mean(column), mean(column + 5)));
        return worst;
    };
    for (const int row : {122, 130, 138}) {
        EXPECT_GT(worstStep(before, row), 30) << row;
        EXPECT_LT(worstStep(map, row), 0.4 * worstStep(before, row)) << row;
    }
    // The face's middle stays as it was, pores and all; a little way out the pores stay too.
    const cv::Rect middle(2 * columnAt(-0.5f), 2 * 128, 2 * (columnAt(0.5f) - columnAt(-0.5f)), 40);
    EXPECT_LE(cv::norm(map(middle), before(middle), cv::NORM_INF), 1);
    const int c = columnAt(0.75f);
    EXPECT_GT(colourDifference(texel(map, 130, c), texel(map, 130, c + 1)), 2);
    const cv::Mat share = faceBorderShare(grid, face);
    EXPECT_EQ(share.at<float>(130, 128), 1.f);
    EXPECT_EQ(share.at<float>(130, columnAt(1.6f)), 0.f);
}

TEST(HeadColours, ABadColourMapIsRefused)
{
    const cv::Mat grid = headGrid();
    const FaceHeights face = frontProfileHeights(grid);
    cv::Mat odd(2 * side + 1, 2 * side, CV_8UC3, skin);
    EXPECT_ANY_THROW(evenHeadColours(odd, grid, references(true), face));
    cv::Mat map = colourMap();
    EXPECT_ANY_THROW(evenHeadColours(map, grid, HeadColourReferences{}, face));
    // Without a chin nothing tells the face from the neck: refused, not left as the network painted it.
    const cv::Mat before = map.clone();
    EXPECT_THROW(evenHeadColours(map, grid, references(true), FaceHeights{face.nose, NAN}), std::invalid_argument);
    EXPECT_EQ(cv::norm(map, before, cv::NORM_INF), 0);
}

} // namespace
} // namespace vendrill
