/*
 * Exercises the clean-up steps for indexed meshes: dropping unused vertices, removing or
 * collapsing faces, merging equal vertices and separating connected pieces. Most cases check that
 * faces are renumbered together with the vertices, and that lists running parallel to either are
 * compacted in step. Inputs are tiny, so the expected index lists can be traced by hand.
 */
#include "mesh_utils/Topology.h"

#include "TestMeshes.h"
#include "core/Mesh.h"
#include "rgbd_utils/taskmgr.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Faces = std::vector<std::vector<size_t>>;

TEST(Topology, RemoveUnreferencedVerticesKeepsOrderAndReportsKeptIndices)
{
    std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
    Faces faces{{4, 1, 3}};
    std::vector<float> weights{0, 1, 2, 3, 4};
    // The stale 99 shows that the output list is replaced, not appended to.
    std::vector<size_t> kept{99};
    removeUnreferencedVertices(vertices, faces, &weights, &kept);
    EXPECT_EQ(kept, (std::vector<size_t>{1, 3, 4}));
    EXPECT_EQ(weights, (std::vector<float>{1, 3, 4}));
    // Vertices 1, 3 and 4 become 0, 1 and 2, so the face {4, 1, 3} turns into {2, 0, 1} with its
    // corner order intact.
    EXPECT_EQ(faces, (Faces{{2, 0, 1}}));
    EXPECT_EQ(vertices[0], cv::Point3f(1, 0, 0));

    // On a mesh that is already compact the mapping is the identity, and the weights may be left
    // out.
    removeUnreferencedVertices(vertices, faces, nullptr, &kept);
    EXPECT_EQ(kept, (std::vector<size_t>{0, 1, 2}));

    std::vector<float> short_{1};
    EXPECT_THROW(removeUnreferencedVertices(vertices, faces, &short_, nullptr), std::exception);
    // The mismatched weight list has to be refused before the vertices are touched.
    EXPECT_EQ(vertices.size(), 3u);
    Faces none;
    removeUnreferencedVertices(vertices, none);
    EXPECT_TRUE(vertices.empty());

    // A corner past the vertices is refused before anything changes.
    std::vector<cv::Point3f> two{{0, 0, 0}, {1, 0, 0}};
    Faces pastTheEnd{{0, 1, 7}};
    EXPECT_THROW(removeUnreferencedVertices(two, pastTheEnd, nullptr, &kept), std::exception);
    EXPECT_EQ(two.size(), 2u);
    EXPECT_EQ(pastTheEnd, (Faces{{0, 1, 7}}));
}

TEST(Topology, RemoveDublicatedFacesDropsBothCopies)
{
    // The first two faces use the same three vertices with opposite winding, which still counts as
    // a duplicate.
    Faces faces{{0, 1, 2}, {2, 1, 0}, {1, 3, 2}};
    std::vector<std::vector<cv::Point2d>> uv{{{0, 0}}, {{1, 1}}, {{2, 2}}};
    removeDublicatedFaces(faces, &uv);
    EXPECT_EQ(faces, (Faces{{1, 3, 2}}));
    // The coordinates are filtered along with the faces, so the entry left is that of the third
    // face.
    EXPECT_EQ(uv.size(), 1u);
    EXPECT_EQ(uv[0][0], cv::Point2d(2, 2));
}

TEST(Topology, RemoveSmallFacesCollapsesToTheCentroid)
{
    // A tiny triangle 0-1-2 in a fan; its neighbour across 1-2 degenerates, the one sharing vertex 0 survives.
    std::vector<cv::Point3f> vertices{{0, 0, 0}, {0.01f, 0, 0}, {0, 0.01f, 0}, {1, 1, 0}, {-1, 0, 0}, {0, -1, 0}};
    Faces faces{{0, 1, 2}, {1, 3, 2}, {0, 4, 5}};
    // The longest side of the tiny triangle is about 0.0141, below the 0.02 passed here. Once 0, 1
    // and 2 are one vertex, {1, 3, 2} has two equal corners and goes, while {0, 4, 5} keeps three
    // distinct ones. Vertex 3 is then unused, which leaves three vertices.
    removeSmallFaces(vertices, faces, 0.02f);
    ASSERT_EQ(faces.size(), 1u);
    ASSERT_EQ(vertices.size(), 3u);
    const cv::Point3f centroid = vertices[faces[0][0]];
    EXPECT_NEAR(centroid.x, 0.01f / 3, 1e-7);
    EXPECT_NEAR(centroid.y, 0.01f / 3, 1e-7);
}

TEST(Topology, MergesOnlyExactlyEqualVertices)
{
    const float x = 0.3f;
    std::vector<cv::Point3f> vertices{{x, 0, 0}, {1, 0, 0}, {x, 0, 0}, {std::nextafter(x, 1.f), 0, 0}, {0, 1, 0}};
    Faces faces{{0, 1, 4}, {2, 4, 1}, {0, 2, 1}, {3, 1, 4}};
    Faces close = faces;
    mergeCloseVertices(vertices, close);
    // Only the indices are redirected here: corner 2 now names vertex 0, the first of the two
    // equal ones.
    EXPECT_EQ(close[1], (std::vector<size_t>{0, 4, 1}));
    EXPECT_EQ(close[3][0], 3u);

    std::vector<size_t> oldToNew, newToOld;
    // Although 0.5 is passed, vertex 3 must stay separate: it is a single float step away from
    // vertex 0.
    mergeSameVertices(vertices, faces, 0.5f, nullptr, &oldToNew, &newToOld);
    EXPECT_EQ(vertices.size(), 4u);
    EXPECT_EQ(oldToNew[0], oldToNew[2]);
    EXPECT_NE(oldToNew[3], oldToNew[0]);
    // The face that used both copies became degenerate and went.
    EXPECT_EQ(faces.size(), 3u);
    for (const auto& face : faces)
        EXPECT_FALSE(isFaceDegenerated(face));
    // Five old vertices map to four new ones, so only this direction round-trips for every index;
    // one of the two equal copies cannot map back to itself.
    for (size_t i = 0; i < newToOld.size(); ++i)
        EXPECT_EQ(oldToNew[newToOld[i]], i);
}

TEST(Topology, ComponentsByVertexAndByEdge)
{
    // Two triangles sharing only vertex 2, and a separate one.
    const Faces faces{{0, 1, 2}, {2, 3, 4}, {5, 6, 7}};
    std::vector<std::vector<std::vector<size_t>>> byVertex;
    std::vector<size_t> vertexLabels;
    findMeshConnectedComponents(8, faces, byVertex, &vertexLabels);
    EXPECT_EQ(byVertex.size(), 2u);
    // The labels are per face, not per vertex: three entries for three faces. Sharing vertex 2
    // joins the first two faces here, but not below, where a common edge is required.
    EXPECT_EQ(vertexLabels, (std::vector<size_t>{0, 0, 1}));
    std::vector<std::vector<size_t>> byEdge;
    std::vector<int> edgeLabels;
    findMeshConnectedByFaceComponents(faces, byEdge, &edgeLabels);
    EXPECT_EQ(byEdge.size(), 3u);
    EXPECT_EQ(edgeLabels, (std::vector<int>{0, 1, 2}));
}

TEST(Topology, SelectMaxConnectedComponentCompactsEveryPerVertexList)
{
    // A closed tetrahedron (4 faces) after an open strip of 6 faces.
    vendrill::Mesh mesh;
    for (int i = 0; i < 8; ++i)
        mesh.vertices.emplace_back(float(i), float(i % 2), 0.f);
    mesh.faces = {{0, 1, 2}, {1, 3, 2}, {2, 3, 4}, {3, 5, 4}, {4, 5, 6}, {5, 7, 6}};
    const size_t t = mesh.vertices.size();
    for (const cv::Point3f p : {cv::Point3f(0, 0, 5), cv::Point3f(1, 0, 5), cv::Point3f(0, 1, 5), cv::Point3f(0, 0, 6)})
        mesh.vertices.push_back(p);
    for (const std::vector<size_t>& face : {std::vector<size_t>{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}})
        mesh.faces.push_back({t + face[0], t + face[1], t + face[2]});
    // Weights and normals store the original index and the blendshape doubles the position, so a
    // list compacted out of step with the vertices shows up in the checks below.
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        mesh.verticesNormals.emplace_back(float(i), 0.f, 0.f);
        mesh.verticesWeights.push_back(float(i));
        mesh.verticesColors.emplace_back(uchar(i), 0, 0, 0);
        mesh.blendshapes["smile"].push_back(mesh.vertices[i] * 2);
    }
    // With factor 2 the closed tetrahedron is expected to win, 4 * 2 = 8 against 6 faces; with
    // factor 1 the strip leads 6 to 4. The winner's first original vertex is 8 or 0.
    for (const auto& [factor, expectedFirst] : {std::pair<size_t, size_t>{2, 8}, {1, 0}}) {
        vendrill::Mesh copy = mesh, rest;
        selectMaxConnectedComponent(copy, &rest, true, factor);
        const size_t count = copy.vertices.size();
        EXPECT_EQ(copy.verticesWeights.front(), float(expectedFirst));
        EXPECT_EQ(copy.verticesNormals.size(), count);
        EXPECT_EQ(copy.verticesColors.size(), count);
        EXPECT_EQ(copy.blendshapes["smile"].size(), count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(copy.blendshapes["smile"][i], copy.vertices[i] * 2);
            EXPECT_EQ(copy.verticesWeights[i], copy.verticesNormals[i].x);
        }
        // No face may be lost or doubled between the selected piece and the rest.
        EXPECT_EQ(copy.faces.size() + rest.faces.size(), mesh.faces.size());
        EXPECT_EQ(rest.verticesWeights.size(), rest.vertices.size());
    }
    vendrill::Mesh empty;
    EXPECT_THROW(selectMaxConnectedComponent(empty, nullptr, false, 1), std::exception);
}

TEST(Topology, RemoveIsolatedPiecesFiltersOrKeepsTheBest)
{
    auto mesh = testmeshes::unitSphere(8, 6);
    const size_t sphereFaces = mesh.faces.size();
    const size_t base = mesh.vertices.size();
    for (const cv::Point3f p : {cv::Point3f(5, 5, 5), cv::Point3f(5.01f, 5, 5), cv::Point3f(5, 5.01f, 5)})
        mesh.vertices.push_back(p);
    mesh.faces.push_back({base, base + 1, base + 2});
    auto filtered = mesh;
    // The lone triangle falls short of the minimum of 2 faces; its three vertices must go as well.
    RemoveIsolatedPieces(filtered.vertices, filtered.faces, 2, 0.f, false);
    EXPECT_EQ(filtered.faces.size(), sphereFaces);
    EXPECT_EQ(filtered.vertices.size(), base);

    auto untouched = mesh;
    // When no piece reaches the minimum, the mesh is expected to come back whole, not empty.
    RemoveIsolatedPieces(untouched.vertices, untouched.faces, 1000, 0.f, false);
    EXPECT_EQ(untouched.faces, mesh.faces);

    auto best = mesh;
    // A minimum of 0 filters nothing by itself, so the triangle goes only because the last
    // argument asks for the best piece.
    RemoveIsolatedPieces(best.vertices, best.faces, 0, 0.f, true);
    EXPECT_EQ(best.faces.size(), sphereFaces);
}

} // namespace
