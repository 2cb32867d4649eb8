/*
 * Checks mesh measures and Laplacian smoothing against results that can be worked out by hand. The
 * measures cover signed volume, extents, the height of a cut, ray hits and the merging of two
 * textured meshes. The smoothing tests cover the order of updates within a pass, held borders and
 * the neighbour lists.
 */
#include "mesh_utils/Measures.h"
#include "mesh_utils/Smoothing.h"

#include "core/Mesh.h"

#include <gtest/gtest.h>

namespace {

using Faces = std::vector<std::vector<size_t>>;

TEST(Measures, CubeVolumeIsSignedByWinding)
{
    std::vector<cv::Point3f> cube;
    // The bits of i are the coordinates: vertex 5, binary 101, is (1, 0, 1).
    for (int i = 0; i < 8; ++i)
        cube.emplace_back(float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1));
    Faces faces{{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    EXPECT_FLOAT_EQ(calcVolume(cube, faces), 1.f);
    // Swapping two corners reverses each face's winding, which turns the volume from 1 to -1.
    for (auto& face : faces)
        std::swap(face[0], face[1]);
    EXPECT_FLOAT_EQ(calcVolume(cube, faces), -1.f);
    cv::Point3f size;
    findModelSize(cube, size);
    EXPECT_EQ(size, cv::Point3f(1, 1, 1));
}

TEST(Measures, BestCutZPicksTheWidestGap)
{
    struct Case {
        std::vector<float> heights;
        float expected;
    };
    // The range ends bound gaps too: for 0.2 and 0.3 the widest gap is 0.3 to 1, with its middle
    // at 0.65. No heights give the middle of the range, and of the two outer gaps around 0.4 and
    // 0.6 the lower is expected. The height 3 lies outside the range and must not open a gap.
    for (const Case& c : {Case{{}, 0.5f}, Case{{0.2f, 0.3f}, 0.65f}, Case{{0.1f, 0.5f}, 0.75f},
                          Case{{0.4f, 0.6f}, 0.2f}, Case{{0.f, 0.05f, 0.95f, 1.f, 3.f}, 0.5f}}) {
        std::vector<cv::Point3f> vertices;
        for (float z : c.heights)
            vertices.emplace_back(0.f, 0.f, z);
        EXPECT_FLOAT_EQ(findBestCutZ(vertices, 0.f, 1.f), c.expected);
    }
}

TEST(Measures, RayMeetsTheTriangleOnItsEdgesButNotAlongIt)
{
    const std::vector<cv::Point3f> vertices{{0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
    const std::vector<size_t> face{0, 1, 2};
    cv::Point3f hit;
    EXPECT_TRUE(rayIntersectsFace(vertices, {0.2f, 0.2f, 0}, {0, 0, 1}, face, &hit));
    EXPECT_EQ(hit, cv::Point3f(0.2f, 0.2f, 1));
    // The point (0.5, 0.5) lies on the hypotenuse x + y = 1, and the next ray starts on the
    // triangle itself; both count as hits. A ray within the plane does not.
    EXPECT_TRUE(rayIntersectsFace(vertices, {0.5f, 0.5f, 0}, {0, 0, 1}, face));
    EXPECT_TRUE(rayIntersectsFace(vertices, {0.2f, 0.2f, 1}, {0, 0, 1}, face));
    EXPECT_FALSE(rayIntersectsFace(vertices, {0.2f, 0.2f, 0}, {0, 0, -1}, face));
    EXPECT_FALSE(rayIntersectsFace(vertices, {0.2f, 0.2f, 1}, {1, 0, 0}, face));
    EXPECT_FALSE(rayIntersectsFace(vertices, {0.8f, 0.8f, 0}, {0, 0, 1}, face));
}

TEST(Measures, MergeMeshesPlacesTexturesSideBySide)
{
    vendrill::Mesh first, second;
    first.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    first.faces = {{0, 1, 2}};
    first.parametrization.uvMapping = {{{0, 0}, {512, 0}, {0, 512}}};
    first.parametrization.texture = cv::Mat(512, 512, CV_8UC3, cv::Scalar(1, 2, 3));
    second.vertices = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}};
    second.faces = {{0, 1, 2}};
    second.parametrization.uvMapping = {{{0, 0}, {256, 0}, {0, 1024}}};
    second.parametrization.texture = cv::Mat(1024, 256, CV_8UC3, cv::Scalar(4, 5, 6));
    mergeMeshes(first, second, false, true);
    EXPECT_EQ(first.parametrization.texture.size(), cv::Size(768, 1024));
    EXPECT_EQ(first.parametrization.texture.type(), CV_8UC4);
    // The first texture is 512 wide, so column 600 is column 88 of the second. The same shift
    // takes its u of 256 to 768.
    EXPECT_EQ(first.parametrization.texture.at<cv::Vec4b>(10, 600), cv::Vec4b(4, 5, 6, 255));
    EXPECT_EQ(first.parametrization.uvMapping[1][1], cv::Point2d(768, 0));
    // The two equal corners were welded.
    EXPECT_EQ(first.vertices.size(), 4u);
    // Both (0, 0, 0) and (0, 1, 0) occur in each mesh, so six vertices become four and the second
    // face must point at the first mesh's vertex 0.
    EXPECT_EQ(first.faces[1][0], 0u);
}

TEST(Smoothing, EachPassReadsThePreviousOneAndHoldsBorders)
{
    const std::vector<cv::Point3f> triangle{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    const Faces faces{{0, 1, 2}};
    auto moved = triangle;
    LaplacianSmooth(moved, faces, 1, false);
    EXPECT_EQ(moved[0], cv::Point3f(1, 1, 0));
    // Vertex 1 averages the old positions (0, 0) and (0, 2). Reading the already moved vertex 0 at
    // (1, 1) would give (0.5, 1.5) instead.
    EXPECT_EQ(moved[1], cv::Point3f(0, 1, 0));
    auto held = triangle;
    LaplacianSmooth(held, faces, 3, true);
    EXPECT_EQ(held, triangle);

    // An interior vertex of a fan moves to the mean of its ring; a vertex of no face stays.
    std::vector<cv::Point3f> fan{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {7, 7, 7}};
    const Faces fanFaces{{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}};
    LaplacianSmooth(fan, fanFaces, 1, true);
    EXPECT_EQ(fan[0], cv::Point3f(0, 0, 0));
    EXPECT_EQ(fan[5], cv::Point3f(7, 7, 7));

    std::vector<std::vector<size_t>> neighbourhoods(4);
    computeVerticesNeighborhoods({{0, 1, 2, 3}}, neighbourhoods);
    // Corner 2 is listed although it lies diagonally across the quad: neighbours are all other
    // corners of a face, not only those joined by an edge.
    EXPECT_EQ(neighbourhoods[0], (std::vector<size_t>{1, 2, 3}));
}

} // namespace
