/*
 * Subdivides tiny flat meshes and checks the new vertices, the texture coordinates and the face
 * count. The signed area ties the cases together: splitting or flipping within a plane must keep
 * it.
 */
#include "mesh_utils/Subdivision.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Only the z part of each normal is summed, so this holds for meshes in a plane of constant z.
// Counter-clockwise faces add and inverted ones subtract: (0, 0), (4, 0), (0, 1) gives 4 / 2 = 2.
double area(const std::vector<cv::Point3f>& v, const std::vector<std::vector<size_t>>& faces)
{
    double total = 0;
    for (const auto& f : faces) {
        const cv::Point3f n = (v[f[1]] - v[f[0]]).cross(v[f[2]] - v[f[0]]);
        total += n.z / 2;
    }
    return total;
}

TEST(Subdivision, SplitsTheLongEdgeOfATriangleAndCarriesTextureCoordinates)
{
    std::vector<cv::Point3f> vertices{{0, 0, 0}, {4, 0, 0}, {0, 1, 0}};
    std::vector<std::vector<size_t>> faces{{0, 1, 2}};
    std::vector<std::vector<cv::Point2d>> uv{{{0, 0}, {8, 0}, {0, 2}}};
    divideMeshFaces(vertices, faces, &uv, 1.f, 2, false);
    ASSERT_EQ(faces.size(), 2u);
    // The longest side is the hypotenuse from (4, 0) to (0, 1).
    EXPECT_EQ(vertices.back(), cv::Point3f(2, 0.5f, 0));
    EXPECT_NEAR(area(vertices, faces), 2.0, 1e-6);
    ASSERT_EQ(uv.size(), 2u);
    for (size_t f = 0; f < 2; ++f)
        for (size_t k = 0; k < 3; ++k) {
            // Index 3 is the added midpoint, so its texture coordinate is the mean of (8, 0) and
            // (0, 2).
            if (faces[f][k] == 3) {
                EXPECT_EQ(uv[f][k], cv::Point2d(4, 1));
            }
        }
    // At the budget nothing happens.
    const auto before = faces;
    divideMeshFaces(vertices, faces, &uv, 0.1f, 2, false);
    EXPECT_EQ(faces, before);
}

TEST(Subdivision, FlipsTheLongDiagonalOfAFlatConvexQuadrilateral)
{
    std::vector<cv::Point3f> vertices{{0, 0, 0}, {4, 0, 0}, {1, 0.5f, 0}, {1, -0.5f, 0}};
    std::vector<std::vector<size_t>> faces{{0, 1, 2}, {1, 0, 3}};
    divideMeshFaces(vertices, faces, nullptr, 1.4f, 100, true);
    ASSERT_EQ(faces.size(), 4u);
    EXPECT_EQ(vertices[4], cv::Point3f(2, 0, 0));
    // The face on a's side is a, c1, c0 (in some rotation); the area is kept and no face is inverted.
    EXPECT_NEAR(area(vertices, faces), 2.0, 1e-6);
    for (const auto& f : faces)
        EXPECT_GT(((vertices[f[1]] - vertices[f[0]]).cross(vertices[f[2]] - vertices[f[0]])).z, 0);
    // The two faces on this edge stand at a right angle, so a flip would change the surface and
    // must be refused.
    EXPECT_FALSE(checkFaceFlip({0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, 0, 1}, 0.5f, 0.99f, 1e-8f));
}

} // namespace
