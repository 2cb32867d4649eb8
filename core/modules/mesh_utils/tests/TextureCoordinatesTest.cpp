/*
 * Checks that vertices are split where faces disagree on a texture coordinate, and that texture
 * pixels and surface points convert into each other through a face's triangles. The triangles are
 * small enough to work out the expected values by hand. Bad input is expected to give NaN, not an
 * exception.
 */
#include "mesh_utils/TextureCoordinates.h"

#include "core/Mesh.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(TextureCoordinates, SplitsSeamVerticesInOrderOfFirstAppearance)
{
    std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    std::vector<std::vector<size_t>> faces{{0, 1, 2}, {1, 3, 2}, {2, 3, 0}};
    // Vertex 2 carries three coordinates, vertex 0 two.
    const std::vector<std::vector<cv::Point2d>> uv{
        {{0, 0}, {1, 0}, {0, 1}}, {{1, 0}, {1, 1}, {5, 5}}, {{6, 6}, {1, 1}, {9, 9}}};
    // Each z is 10 plus the vertex's index, so a copied entry reveals which vertex it came from.
    std::vector<std::vector<cv::Point3f>> extra{{{0, 0, 10}, {0, 0, 11}, {0, 0, 12}, {0, 0, 13}}};
    std::vector<size_t> sources;
    splitVerticesByUvMapping(vertices, faces, uv, &extra, &sources);
    // Copies follow the originals, grouped by vertex: 4 is vertex 0 at (9, 9), 5 and 6 are vertex
    // 2 at (5, 5) and (6, 6).
    EXPECT_EQ(sources, (std::vector<size_t>{0, 1, 2, 3, 0, 2, 2}));
    EXPECT_EQ(faces, (std::vector<std::vector<size_t>>{{0, 1, 2}, {1, 3, 5}, {6, 3, 4}}));
    ASSERT_EQ(extra[0].size(), vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i)
        EXPECT_EQ(extra[0][i].z, 10.f + float(sources[i]));

    std::vector<float> flat{0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::vector<std::vector<size_t>> flatFaces{{0, 1, 2}};
    const auto copies = splitVerticesByUvMapping(flat, flatFaces, {0, 0, 1, 0, 0, 1});
    EXPECT_EQ(copies, (std::vector<std::vector<size_t>>{{0}, {1}, {2}}));
}

TEST(TextureCoordinates, ConvertsBetweenTexturePixelsAndSurfacePoints)
{
    vendrill::Mesh mesh;
    mesh.vertices = {{0, 0, 1}, {2, 0, 1}, {0, 4, 1}};
    mesh.faces = {{0, 1, 2}};
    mesh.parametrization.uvMapping = {{{10, 10}, {30, 10}, {10, 50}}};
    EXPECT_EQ(pixel2point(mesh, 0, {30, 10}), cv::Point3f(2, 0, 1));
    // The pixel is the mean of the three texture corners, so the expected point is the mean of the
    // three vertices.
    const cv::Point3f centre = pixel2point(mesh, 0, {50.0 / 3, 70.0 / 3});
    EXPECT_NEAR(centre.x, 2.0 / 3, 1e-5);
    EXPECT_NEAR(centre.y, 4.0 / 3, 1e-5);
    // A point above the plane maps through its orthogonal projection; outside points extrapolate.
    const cv::Point2d pixel = point2pixel(mesh, 0, {1, 1, 3});
    // The foot point (1, 1, 1) lies half way along x and a quarter along y: 10 + 0.5 * 20 = 20 and
    // 10 + 0.25 * 40 = 20.
    EXPECT_NEAR(pixel.x, 20, 1e-4);
    EXPECT_NEAR(pixel.y, 20, 1e-4);
    EXPECT_NEAR(point2pixel(mesh, 0, {-1, 0, 1}).x, 0, 1e-4);
    const cv::Point2d moved = pixel2pixel(mesh.parametrization.uvMapping[0], {{0, 0}, {1, 0}, {0, 1}}, {20, 30});
    EXPECT_NEAR(moved.x, 0.5, 1e-6);
    EXPECT_NEAR(moved.y, 0.5, 1e-6);
}

TEST(TextureCoordinates, InvalidInputAndDegenerateTrianglesGiveNaN)
{
    vendrill::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}};
    mesh.parametrization.uvMapping = {{{0, 0}, {1, 1}, {2, 2}}};
    // The texture corners lie on one line, so a pixel has no unique weights.
    EXPECT_TRUE(std::isnan(pixel2point(mesh, 0, {1, 1}).x));
    // The mesh has one face, so face index 1 is out of range.
    EXPECT_TRUE(std::isnan(pixel2point(mesh, 1, {1, 1}).x));
    EXPECT_TRUE(std::isnan(point2pixel(mesh, 0, {NAN, 0, 0}).x));
    EXPECT_TRUE(std::isnan(pixel2pixel({{0, 0}, {1, 1}, {2, 2}}, {{0, 0}, {1, 0}, {0, 1}}, {1, 1}).x));
    // Millimetre-sized triangles are well within reach of the closed-form solve.
    mesh.vertices = {{0, 0, 0}, {0.001f, 0, 0}, {0, 0.001f, 0}};
    mesh.parametrization.uvMapping = {{{0, 0}, {1, 0}, {0, 1}}};
    EXPECT_NEAR(point2pixel(mesh, 0, {0.0005f, 0.00025f, 0}).x, 0.5, 1e-4);
}

} // namespace
