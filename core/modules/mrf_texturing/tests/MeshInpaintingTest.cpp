/*
 * Tests the mesh texture repair on a flat grid that needs none and on textured spheres with broken
 * faces and a bottom cut off by a plane. The spheres are built with a known colour function, so a
 * repaired face can be judged by the texture colour at the centroid of its new coordinates. Two
 * further tests check the shortest path matrix and the mask centroid on inputs with answers known
 * by hand.
 */
#include "mrf_texturing/MeshInpainting.h"

#include "../../mesh_utils/tests/TestMeshes.h"
#include "core/Mesh.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

/// A sphere whose texture holds `colour(u, v)` over a 256 x 128 latitude-longitude layout, with the seam faces and
/// every face of `broken` given coordinates outside the texture.
vendrill::Mesh texturedSphere(cv::Vec3b (*colour)(int, int), const std::vector<size_t>& broken)
{
    const auto lists = testmeshes::unitSphere(32, 16);
    vendrill::Mesh mesh;
    mesh.vertices = lists.vertices;
    mesh.faces = lists.faces;
    cv::Mat texture(128, 256, CV_8UC3);
    for (int y = 0; y < texture.rows; ++y)
        for (int x = 0; x < texture.cols; ++x)
            texture.at<cv::Vec3b>(y, x) = colour(x, y);
    mesh.parametrization.texture = texture;
    // Every face gets its own three coordinates, so moving a corner of one face leaves its
    // neighbours intact.
    for (const auto& face : mesh.faces) {
        mesh.parametrization.uvMapping.emplace_back();
        for (size_t v : face) {
            const cv::Point3f& p = mesh.vertices[v];
            // The angle from -pi to pi maps to 0 to 255, and the polar angle below to 0 to 127, so
            // both stay within the 256 x 128 texture.
            const double u = (std::atan2(p.y, p.x) + CV_PI) / (2 * CV_PI) * 255;
            // Rounding can leave z slightly beyond 1, where acos gives NaN.
            const double w = std::acos(std::clamp(double(p.z), -1.0, 1.0)) / CV_PI * 127;
            mesh.parametrization.uvMapping.back().emplace_back(u, w);
        }
    }
    // One corner left of the texture is enough to make the whole face count as broken; the other
    // two keep their place.
    for (size_t f : broken)
        mesh.parametrization.uvMapping[f][0] = cv::Point2d(-0.5, 3);
    return mesh;
}

cv::Vec3b uniform(int, int)
{
    return {40, 90, 200};
}
// Over the 256 x 128 texture x reaches 255 and 2 * y reaches 254, so neither channel wraps round.
cv::Vec3b gradient(int x, int y)
{
    return {uchar(x), uchar(2 * y), 128};
}

// The centroid lies well inside the triangle, away from the colours at its edges. It must fall
// within the texture, as the pixel is read without clamping.
cv::Vec3b colourAtCentroid(const vendrill::Mesh& mesh, size_t f)
{
    const auto& uv = mesh.parametrization.uvMapping[f];
    const cv::Point2d c = (uv[0] + uv[1] + uv[2]) / 3.0;
    return mesh.parametrization.texture.at<cv::Vec3b>(int(c.y), int(c.x));
}

// All vertices have z = 0 and the plane is z = -10, so nothing lies on the bottom and no face is
// broken.
TEST(MeshInpainting, LeavesAGoodMeshUntouched)
{
    const auto lists = testmeshes::grid(4, [](float, float) { return 0.f; });
    vendrill::Mesh mesh;
    mesh.vertices = lists.vertices;
    mesh.faces = lists.faces;
    mesh.parametrization.texture = cv::Mat(64, 64, CV_8UC3, cv::Scalar(1, 2, 3));
    for (const auto& face : mesh.faces) {
        mesh.parametrization.uvMapping.emplace_back();
        for (size_t v : face)
            mesh.parametrization.uvMapping.back().emplace_back(mesh.vertices[v].x * 60, mesh.vertices[v].y * 60);
    }
    const auto uv = mesh.parametrization.uvMapping;
    const cv::Mat texture = mesh.parametrization.texture;
    inpainting(mesh, cv::Vec4f(0, 0, 1, 10), false);
    EXPECT_EQ(mesh.parametrization.uvMapping, uv);
    // Equal data pointers show that the texture was not replaced by a larger one.
    EXPECT_EQ(mesh.parametrization.texture.data, texture.data);
}

TEST(MeshInpainting, RepairsHoleAndBottomFacesFromTheSurroundingColour)
{
    // Broken faces away from the seam, and a bottom below z = -0.7.
    vendrill::Mesh mesh = texturedSphere(uniform, {200, 201, 202, 260});
    const size_t faces = mesh.faces.size();
    const auto vertices = mesh.vertices;
    inpainting(mesh, cv::Vec4f(0, 0, 1, 0.7f), false);
    // The repair works with extra vertices for its edge samples; none of them may end up in the
    // mesh.
    EXPECT_EQ(mesh.vertices, vertices);
    ASSERT_EQ(mesh.parametrization.uvMapping.size(), faces);
    const cv::Mat& texture = mesh.parametrization.texture;
    // The repaired canvas must be a whole number of 16-pixel hole tiles in both directions.
    EXPECT_EQ(texture.cols % 16, 0);
    EXPECT_EQ(texture.rows % 16, 0);
    for (size_t f = 0; f < faces; ++f) {
        for (const auto& uv : mesh.parametrization.uvMapping[f]) {
            ASSERT_GE(uv.x, 0);
            // A coordinate may equal the width or height, the outer edge of the last pixel.
            ASSERT_LE(uv.x, texture.cols);
            ASSERT_GE(uv.y, 0);
            ASSERT_LE(uv.y, texture.rows);
        }
        // The source texture has one colour, so kept, hole and bottom faces alike must show it; a
        // face left on unpainted canvas would stand out.
        const cv::Vec3b colour = colourAtCentroid(mesh, f);
        for (int c = 0; c < 3; ++c)
            ASSERT_NEAR(colour[c], uniform(0, 0)[c], 2) << "face " << f;
    }
    // A hole face sits in its tile at (3, 3), (3, 13), (13, 3).
    const auto& hole = mesh.parametrization.uvMapping[200];
    // Differences are compared because they hold wherever the tile was placed: (3, 13) - (3, 3) =
    // (0, 10).
    EXPECT_EQ(hole[1] - hole[0], cv::Point2d(0, 10));
    EXPECT_EQ(hole[2] - hole[0], cv::Point2d(10, 0));
}

TEST(MeshInpainting, PaintsAGradientContinuously)
{
    vendrill::Mesh mesh = texturedSphere(gradient, {150, 151, 152, 153});
    inpainting(mesh, cv::Vec4f(0, 0, 1, 0.8f), false);
    cv::imwrite(std::string(::testing::TempDir()) + "mesh_inpainting.png", mesh.parametrization.texture);
    // The repaired face takes about the colour of its neighbours on the sphere.
    const cv::Vec3b repaired = colourAtCentroid(mesh, 150), neighbour = colourAtCentroid(mesh, 148);
    // The tolerance is wide since the two faces lie at different places of the gradient; the check
    // catches a wrong fill, not a small shift.
    EXPECT_NEAR(repaired[0], neighbour[0], 40);
    EXPECT_NEAR(repaired[1], neighbour[1], 40);
}

TEST(MeshInpainting, ShortestPathsSettleEachVertexOnce)
{
    // A 12 x 12 grid of unit edges: the distance is the Manhattan distance.
    const size_t n = 12;
    std::vector<std::vector<double>> d(n * n, std::vector<double>(n * n, std::numeric_limits<double>::infinity()));
    for (size_t i = 0; i < n * n; ++i) {
        d[i][i] = 0;
        // The last vertex of a row has no right neighbour; without this check 11 would be joined
        // to 12, the start of the next row.
        if (i % n + 1 < n)
            d[i][i + 1] = d[i + 1][i] = 1;
        if (i + n < n * n)
            d[i][i + n] = d[i + n][i] = 1;
    }
    computeGraphDistanceMatrix(d);
    // Opposite corners are 11 steps apart in each direction, 22 in all.
    EXPECT_EQ(d[0][n * n - 1], double(2 * (n - 1)));
    // Vertex 5 is row 0, column 5 and vertex 37 is row 3, column 1: 3 rows and 4 columns apart.
    EXPECT_EQ(d[5][n * 3 + 1], 3.0 + 4.0);
}

TEST(MeshInpainting, CentroidOfAMask)
{
    cv::Mat mask(50, 60, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(10, 20, 11, 5)).setTo(255);
    // The rectangle covers columns 10 to 20 and rows 20 to 24, whose means are 15 and 22.
    EXPECT_EQ(findMaskCentroid(mask), cv::Point(15, 22));
    // An empty mask has no centroid, and the middle of the 60 x 50 image is expected instead.
    EXPECT_EQ(findMaskCentroid(cv::Mat::zeros(50, 60, CV_8UC1)), cv::Point(30, 25));
}

} // namespace
