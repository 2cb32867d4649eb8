/*
 * Checks operations that pick, grow, compare, join and cluster parts of a mesh, then the skeleton
 * and blendshape files. Most selection tests share the small mesh of stripWithIsland, whose
 * isolated and repeated faces are the awkward cases. The file tests write into a temporary
 * directory and read back, and they also check that a refused load leaves earlier data in place.
 */
#include "core/MeshSelections.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "core/SkeletonFiles.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vendrill {
namespace {

/// Face 0 is an isolated triangle; faces 1 to 4 form a strip; face 5 repeats face 1 (same centre).
Mesh stripWithIsland()
{
    Mesh mesh;
    mesh.vertices = {{10, 10, 0}, {11, 10, 0}, {10, 11, 0}, {0, 0, 0}, {1, 0, 0},
                     {0, 1, 0},   {1, 1, 0},   {2, 0, 0},   {2, 1, 0}};
    mesh.faces = {{0, 1, 2}, {3, 4, 5}, {5, 4, 6}, {4, 7, 6}, {6, 7, 8}, {3, 4, 5}};
    // Both adjacency tables are derived from the faces, so they are built after the face list is
    // complete.
    mesh.fillVertex2faces();
    mesh.findEdgesFast(false);
    return mesh;
}

TEST(Selections, ComponentsByFloodFill)
{
    const Mesh mesh = stripWithIsland();
    std::vector<size_t> numbering;
    findConnectedComponents(mesh, numbering);
    EXPECT_EQ(numbering, (std::vector<size_t>{0, 1, 1, 1, 1, 1})) << "the repeated face is numbered too";
    findConnectedComponents(Mesh(), numbering);
    EXPECT_TRUE(numbering.empty());

    std::vector<size_t> faces;
    Mesh piece;
    // A seed may be repeated; the result lists the whole component once, in rising order. Face 3
    // brings in faces 1 to 5 and leaves the island out.
    selectConnectedComponents(mesh, {3, 3}, &faces, &piece);
    EXPECT_EQ(faces, (std::vector<size_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(piece.faces.size(), 5u);
    selectConnectedComponents(mesh, {}, &faces, nullptr);
    EXPECT_TRUE(faces.empty());
    // The mesh has six faces, so 6 is the first index out of range.
    EXPECT_THROW(selectConnectedComponents(mesh, {6}, &faces, nullptr), CheckFailure);
}

TEST(Selections, Dilation)
{
    const Mesh mesh = stripWithIsland();
    std::vector<size_t> faces;
    // A count of 0 gives the same single ring as a count of 1. Face 4 reaches face 3 over the edge
    // 6-7, and a second ring reaches face 2 over the edge 4-6.
    dilateSelection(mesh, {4, 4}, 0, &faces, nullptr);
    EXPECT_EQ(faces, (std::vector<size_t>{3, 4}));
    dilateSelection(mesh, {4}, 1, &faces, nullptr);
    EXPECT_EQ(faces, (std::vector<size_t>{3, 4}));
    dilateSelection(mesh, {4}, 2, &faces, nullptr);
    EXPECT_EQ(faces, (std::vector<size_t>{2, 3, 4}));
    // Sharing one corner is enough here: face 3 has corners 4, 7 and 6, and vertex 4 alone brings
    // in faces 1, 2 and 5, which two rings across edges would not fully reach.
    dilateSelectionByVertexNeighbourhood(mesh, {3}, &faces, nullptr);
    EXPECT_EQ(faces, (std::vector<size_t>{1, 2, 3, 4, 5}));
    EXPECT_THROW(dilateSelection(mesh, {9}, &faces, nullptr), CheckFailure);
}

TEST(Selections, BoundariesAndEdges)
{
    std::vector<std::pair<size_t, size_t>> edges;
    // Each edge is stored with its smaller vertex first. A triangle lists first-second,
    // first-third, second-third, which differs from the walking order used for the quad below.
    getFaceEdges({5, 2, 9}, edges);
    EXPECT_EQ(edges, (std::vector<std::pair<size_t, size_t>>{{2, 5}, {5, 9}, {2, 9}}));
    // A quad is walked in its own order: its sides, never a diagonal.
    getFaceEdges({0, 2, 1, 3}, edges);
    EXPECT_EQ(edges, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {1, 2}, {1, 3}, {0, 3}}));

    Mesh triangle;
    triangle.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    triangle.faces = {{0, 1, 2}};
    triangle.findEdgesFast(false);
    std::vector<size_t> faces;
    findBoundary(triangle, &faces, nullptr);
    EXPECT_EQ(faces, std::vector<size_t>{0});
    std::vector<std::pair<size_t, size_t>> boundary;
    getBoundaryWithVertex(triangle, 1, boundary);
    EXPECT_EQ(boundary.size(), 3u);

    // A ring of four quads around a hole: the border walk through an outer corner visits all four.
    Mesh ring;
    ring.vertices = {{0, 0, 0}, {3, 0, 0}, {3, 3, 0}, {0, 3, 0}, {1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}};
    // Neighbouring quads share a spoke such as 1-5. The 16 sides include four spokes counted
    // twice, which leaves 16 - 8 = 8 border sides.
    ring.faces = {{0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
    getBoundaryWithVertex(ring, 0, boundary);
    EXPECT_EQ(boundary.size(), 8u) << "each quad has one outer and one inner side";
    EXPECT_THROW(getBoundaryWithVertex(ring, 99, boundary), CheckFailure);
}

TEST(Matching, PointCloudsAndJoins)
{
    std::vector<std::vector<size_t>> lists;
    // The point (1, 2, 3) occurs three times, so the list form must return 1, 2 and 4, while the
    // single-index form returns the first. -0.0 matches 0, and a point with NaN matches nothing
    // and gets noIndex.
    const std::vector<cv::Point3f> dst{{0, 0, 0}, {1, 2, 3}, {1, 2, 3}, {-0.0f, 0, 5}, {1, 2, 3}};
    mapPointClouds({{1, 2, 3}, {0, 0, 5}, {NAN, 0, 0}}, dst, lists);
    EXPECT_EQ(lists, (std::vector<std::vector<size_t>>{{1, 2, 4}, {3}, {noIndex}}));
    std::vector<size_t> indices;
    mapPointClouds({{1, 2, 3}}, dst, indices);
    EXPECT_EQ(indices, std::vector<size_t>{1});

    Mesh a;
    a.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    a.faces = {{0, 1, 2}};
    a.parametrization.texture = cv::Mat(100, 200, CV_8UC3, cv::Scalar::all(1));
    a.parametrization.uvMapping = {{{1, 1}, {2, 2}, {3, 3}}};
    Mesh b;
    // The first two vertices coincide with vertices 1 and 2 of the first mesh and are merged; the
    // third becomes vertex 3. The face {0, 2, 1} therefore turns into {1, 3, 2}.
    b.vertices = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    b.faces = {{0, 2, 1}};
    b.parametrization.texture = cv::Mat(50, 300, CV_8UC3, cv::Scalar::all(2));
    b.parametrization.uvMapping = {{{10, 20}, {0, 0}, {0, 0}}};
    Mesh joined;
    joinMeshes(a, b, joined);
    EXPECT_EQ(joined.vertices.size(), 4u);
    EXPECT_EQ(joined.faces[1], (std::vector<size_t>{1, 3, 2}));
    // The textures are stacked: the width is the larger of 200 and 300, the height 100 + 50. The
    // strip right of the narrower one is black, and the second mapping moves down by 100, from
    // (10, 20) to (10, 120).
    EXPECT_EQ(joined.parametrization.texture.size(), cv::Size(300, 150));
    EXPECT_EQ(joined.parametrization.texture.at<cv::Vec3b>(50, 250), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(joined.parametrization.uvMapping[1][0], cv::Point2d(10, 120));

    Mesh difference;
    findFacesDifference(joined, a, difference);
    EXPECT_EQ(difference.faces, (std::vector<std::vector<size_t>>{{1, 3, 2}}));
    // Normals on just one of the two meshes are refused here, not dropped.
    b.verticesNormals = b.vertices;
    EXPECT_THROW(joinMeshes(a, b, joined), CheckFailure);
}

TEST(Clusters, NearestCentresMergeFirst)
{
    Mesh strip;
    // The face centres lie about 1.05, 1.41 and 1.20 apart along the strip. Asking for two
    // clusters thus joins faces 0 and 1, then 2 and 3. Asking for ten changes nothing, as there
    // are four faces.
    strip.vertices = {{0, 0, 0}, {0, 3, 0}, {1, 0, 0}, {1, 3, 0}, {3, 0, 0}, {3, 3, 0}};
    strip.faces = {{0, 2, 1}, {1, 2, 3}, {2, 4, 3}, {3, 4, 5}};
    std::vector<size_t> labels;
    strip.facesClusterization(labels, 10);
    EXPECT_EQ(labels, (std::vector<size_t>{0, 1, 2, 3}));
    strip.facesClusterization(labels, 2);
    EXPECT_EQ(labels, (std::vector<size_t>{0, 0, 1, 1}));

    Mesh pieces = stripWithIsland();
    pieces.faces.pop_back();
    // The table was built with the repeated face, so it no longer fits the list. Clustering has to
    // cope with it being empty.
    pieces.neighboringFaces.clear();
    // A target of 0 cannot be reached: merging stops at the two separate pieces.
    pieces.facesClusterization(labels, 0);
    EXPECT_EQ(labels, (std::vector<size_t>{0, 1, 1, 1, 1}));
}

TEST(SkeletonFiles, RoundTripAndTruncation)
{
    test_support::TemporaryDirectory folder;
    const std::vector<cv::Point3f> nodes{{0, 1, 2}, {3, 4, 5}};
    const std::vector<std::vector<size_t>> bones{{0, 1}};
    const std::vector<cv::Vec4f> weights{{0.5f, 0.25f, 0.25f, 0}, {1, 0, 0, 0}};
    const std::vector<cv::Vec4i> indices{{0, 1, 2, 3}, {1, 0, 0, 0}};
    saveSkeletonData(folder / "skeleton.bin", nodes, bones, {}, {});
    EXPECT_EQ(test_support::readFile(folder / "skeleton.bin").size(), 44u);
    saveSkeletonData(folder / "skeleton.bin", nodes, bones, weights, indices);

    std::vector<cv::Point3f> readNodes;
    std::vector<std::vector<size_t>> readBones;
    std::vector<cv::Vec4f> readWeights;
    std::vector<cv::Vec4i> readIndices;
    loadSkeletonData(folder / "skeleton.bin", readNodes, readBones, readWeights, readIndices);
    EXPECT_EQ(readNodes, nodes);
    EXPECT_EQ(readBones, bones);
    EXPECT_EQ(readWeights, weights);
    EXPECT_EQ(readIndices, indices);

    // Every cut of the file, and counts that do not fit, leave the lists as they were.
    const std::string whole = test_support::readFile(folder / "skeleton.bin");
    // The lists still hold the successful load, so a loader that cleared or shortened them before
    // throwing would be noticed.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        std::istringstream stream(whole.substr(0, cut));
        EXPECT_THROW(loadSkeletonData(stream, readNodes, readBones, readWeights, readIndices), std::runtime_error)
            << cut;
        EXPECT_EQ(readNodes, nodes);
        EXPECT_EQ(readIndices, indices);
    }
    std::string huge = whole;
    huge[8] = '\x7f';
    huge[11] = '\x7f';
    std::istringstream stream(huge);
    EXPECT_THROW(loadSkeletonData(stream, readNodes, readBones, readWeights, readIndices), std::runtime_error);

    EXPECT_THROW(saveSkeletonData(folder / "bad.bin", nodes, {{0, 1, 2}}, {}, {}), CheckFailure);
    EXPECT_THROW(saveSkeletonData(folder / "no/folder.bin", nodes, bones, {}, {}), std::exception);
    EXPECT_THROW(loadSkeletonData(folder / "missing.bin", readNodes, readBones, readWeights, readIndices),
                 CheckFailure);
}

TEST(Blendshapes, FromDeltaFiles)
{
    test_support::TemporaryDirectory folder;
    auto writeDeltas = [](const std::string& path, float value) {
        const std::vector<cv::Point3f> deltas(3, cv::Point3f(value, 0, 0));
        // A delta file is bare floats without a header: 3 points of 3 floats at 4 bytes make 36
        // bytes.
        test_support::writeFile(path, std::string_view(reinterpret_cast<const char*>(deltas.data()), 36));
    };
    writeDeltas(folder / "b.bin", 1);
    writeDeltas(folder / "a.bin", 2);
    Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::vector<std::string> names{"b", "a"};
    // A blendshape holds positions, not offsets: the rest vertex (1, 0, 0) plus the delta (2, 0,
    // 0) gives (3, 0, 0). The map sorts by name, so "a" comes first although "b" was asked for
    // first.
    mesh.loadBlendshapes(folder.path(), &names);
    ASSERT_EQ(mesh.blendshapes.size(), 2u);
    EXPECT_EQ(mesh.blendshapes.begin()->first, "a");
    EXPECT_EQ(mesh.blendshapes.at("a")[1], cv::Point3f(3, 0, 0));
    EXPECT_EQ(mesh.blendshapes.at("b")[2], cv::Point3f(1, 1, 0));

    mesh.loadBlendshapes(folder.path(), nullptr);
    EXPECT_EQ(mesh.blendshapes.size(), 2u);
    // A repeated name is refused, and the shapes loaded before stay.
    std::vector<std::string> twice{"a", "a"};
    EXPECT_THROW(mesh.loadBlendshapes(folder.path(), &twice), CheckFailure);
    EXPECT_EQ(mesh.blendshapes.size(), 2u);
}

} // namespace
} // namespace vendrill
