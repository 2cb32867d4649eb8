/*
 * Checks the layout of the cylinder texture from both sides: fillUvMapping turns vertex indices
 * into pixel positions, and fillTexture places the grid image where those positions expect it. The
 * two must agree on a left strip of 96 pixels and a top band of 64, so a change to one margin has
 * to reach both. The last test covers the uneven spread of angles over the columns.
 */
#include "head_pipeline/CylinderTexture.h"

#include "core/Mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

vendrill::Mesh meshWithFaces(std::vector<std::vector<size_t>> faces)
{
    vendrill::Mesh mesh;
    mesh.faces = std::move(faces);
    return mesh;
}

TEST(FillUvMapping, PlacesGridCornersCapsAndSeamFaces)
{
    const FillUvMappingParameters parameters;
    struct Case {
        std::vector<size_t> face;
        std::vector<cv::Point2d> expected;
    };
    // A grid vertex v has row v / 256 and column v % 256, and lands at (96 + 2 * column, 64 + 2 *
    // row): 257 is row 1, column 1, so (98, 66). Cap vertices start at 65536 = 256 * 256. In the
    // seam case column 2 moves from 100 to 612, which is 4 pixels into the right strip that starts
    // at 608.
    const std::vector<Case> cases = {
        // Row 1, columns 0..2: no seam.
        {{256, 257, 258}, {{96, 66}, {98, 66}, {100, 66}}},
        // The top cap's centre sits on row 0, column 128; any later vertex on row 255.
        {{65536, 65537, 70000}, {{352, 64}, {352, 574}, {352, 574}}},
        // Columns 2 and 254 straddle the seam: the left corner moves into the right wrap strip.
        {{2, 254, 256 + 254}, {{4 + 96 + 512, 64}, {508 + 96, 64}, {508 + 96, 66}}},
        // a = 96 exactly is not left of the margin, so the face stays.
        {{48, 254, 255}, {{192, 64}, {604, 64}, {606, 64}}},
    };
    for (const Case& c : cases) {
        vendrill::Mesh mesh = meshWithFaces({c.face});
        fillUvMapping(mesh, parameters, {});
        ASSERT_EQ(mesh.parametrization.uvMapping.size(), 1u);
        EXPECT_EQ(mesh.parametrization.uvMapping[0], c.expected) << c.face[0];
    }
}

TEST(FillUvMapping, MapsVerticesThroughTheFirstSimplificationListOnly)
{
    vendrill::Mesh mesh = meshWithFaces({{0, 1, 2}, {2, 1, 0}});
    // Mesh vertex 2 becomes 65536, the top cap's centre. The list of zeros would pull corners to
    // grid vertex 0, at (96, 64), if it were used.
    const std::vector<std::vector<size_t>> maps = {{256, 257, 65536}, {0, 0, 0}};
    fillUvMapping(mesh, FillUvMappingParameters(), maps);
    const std::vector<cv::Point2d> expected = {{96, 66}, {98, 66}, {352, 64}};
    EXPECT_EQ(mesh.parametrization.uvMapping[0], expected);
    EXPECT_EQ(mesh.parametrization.uvMapping[1][0], expected[2]);

    // Vertex 7 lies beyond the three entries of the first list and must throw rather than be read
    // out of bounds.
    vendrill::Mesh unmapped = meshWithFaces({{0, 7, 1}});
    EXPECT_ANY_THROW(fillUvMapping(unmapped, FillUvMappingParameters(), maps));
}

TEST(FillTexture, WrapsBandsAndPadsTheGridImage)
{
    cv::Mat grid(512, 512, CV_8UC3);
    // Blue repeats after 256 columns, so red tells the two halves apart and a strip copied from
    // the wrong half shows.
    for (int row = 0; row < grid.rows; ++row)
        for (int column = 0; column < grid.cols; ++column)
            grid.at<cv::Vec3b>(row, column) = cv::Vec3b(column % 256, row % 256, column < 256 ? 10 : 200);
    // The last two rows share one colour, so the band below has a single expected value whichever
    // of them it continues.
    grid.row(511).setTo(cv::Scalar(30, 60, 90));
    grid.row(510).setTo(cv::Scalar(30, 60, 90));

    cv::Mat texture;
    fillTexture(texture, grid, 0.1875f, 64);
    // Width is 96 + 512 + 96 = 704, then 320 black columns up to 1024; the last two checks cover
    // that black area.
    ASSERT_EQ(texture.size(), cv::Size(1024, 1024));
    EXPECT_EQ(cv::norm(texture(cv::Rect(96, 64, 512, 512)), grid, cv::NORM_INF), 0);
    // The strips repeat the opposite edges: the left strip ends with the last column, the right one starts with the
    // first.
    EXPECT_EQ(cv::norm(texture(cv::Rect(0, 64, 96, 512)), grid(cv::Rect(416, 0, 96, 512)), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(texture(cv::Rect(608, 64, 96, 512)), grid(cv::Rect(0, 0, 96, 512)), cv::NORM_INF), 0);
    // Column 100 less the strip of 96 is grid column 4, and the top band repeats row 0.
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 100), grid.at<cv::Vec3b>(0, 4));
    EXPECT_EQ(texture.at<cv::Vec3b>(600, 300), cv::Vec3b(30, 60, 90));
    EXPECT_EQ(texture.at<cv::Vec3b>(690, 10), cv::Vec3b(30, 60, 90));
    EXPECT_EQ(cv::countNonZero(texture(cv::Rect(704, 0, 320, 1024)).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(texture(cv::Rect(0, 704, 1024, 320)).reshape(1)), 0);
}

TEST(FillTexture, KeepsAnImageTooWideToPadAndPadsANonSquareOne)
{
    cv::Mat texture;
    // Strips of 0.1875 * 800 = 150 give a width of 1100, already above 1024, so no black is added.
    fillTexture(texture, cv::Mat(100, 800, CV_8UC3, cv::Scalar(1, 2, 3)), 0.1875f, 64);
    EXPECT_EQ(texture.size(), cv::Size(1100, 292));

    // The height gains the same 320 as the width: 400 + 192 + 320 = 912.
    fillTexture(texture, cv::Mat(400, 512, CV_8UC3, cv::Scalar(1, 2, 3)), 0.1875f, 64);
    EXPECT_EQ(texture.size(), cv::Size(1024, 912));

    EXPECT_ANY_THROW(fillTexture(texture, cv::Mat(4, 4, CV_8UC1), 0.1875f, 64));
}

TEST(ParameterizationAngle, JoinsItsThreeStretchesAndCoversTheCircle)
{
    EXPECT_FLOAT_EQ(getParameterizationAngle(0, 512), 0.f);
    const auto angleAt = [](double f) { return static_cast<float>(-2 * std::numbers::pi * f / 512); };
    EXPECT_NEAR(getParameterizationAngle(190, 512), angleAt(209), 1e-5);
    // Columns 190 to 321 advance only from 209 to 302, about 0.71 per column, against 1.1 on
    // average at the sides.
    EXPECT_NEAR(getParameterizationAngle(321, 512), angleAt(302), 1e-2);
    // The last column stops one step short of the full circle, so it does not coincide with column
    // 0.
    EXPECT_NEAR(getParameterizationAngle(511, 512), angleAt(511), 1e-5);
    // The middle columns cover a smaller angle per column than the sides.
    const float side = getParameterizationAngle(1, 512) - getParameterizationAngle(0, 512);
    // Angles fall as columns grow, so both steps are negative and are compared by size.
    const float middle = getParameterizationAngle(256, 512) - getParameterizationAngle(255, 512);
    EXPECT_LT(std::abs(middle), std::abs(side));
}

} // namespace
