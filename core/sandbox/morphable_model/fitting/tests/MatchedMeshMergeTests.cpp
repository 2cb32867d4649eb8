#include "fitting/MatchedMeshMerge.h"

#include "TestShapes.h"
#include "mesh_utils/Topology.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int textureSide = 64;

/// A mesh of the shape with a spherical texture layout and a flat texture of the given colour.
vendrill::Mesh textured(const Shape& shape, const cv::Scalar& colour)
{
    vendrill::Mesh mesh;
    mesh.vertices = shape.vertices;
    mesh.faces = shape.faces;
    const double pi = 3.14159265358979323846;
    for (const std::vector<size_t>& f : shape.faces) {
        std::vector<cv::Point2d> uv;
        for (size_t v : f) {
            const cv::Point3f p = shape.vertices[v] * (1.0f / std::sqrt(shape.vertices[v].dot(shape.vertices[v])));
            uv.emplace_back((std::atan2(p.y, p.x) / (2 * pi) + 0.5) * 0.9 * textureSide,
                            std::acos(std::clamp(double(p.z), -1.0, 1.0)) / pi * 0.9 * textureSide);
        }
        mesh.parametrization.uvMapping.push_back(uv);
    }
    mesh.parametrization.texture = cv::Mat(textureSide, textureSide, CV_8UC3, colour);
    return mesh;
}

TEST(MatchedMeshMerge, BoundaryEdgesRunAgainstTheWinding)
{
    std::vector<bool> flags;
    std::vector<std::pair<size_t, size_t>> edges;
    findBoundary({{0, 1, 2}}, 4, flags, edges);
    EXPECT_EQ(edges, (std::vector<std::pair<size_t, size_t>>{{1, 0}, {0, 2}, {2, 1}}));
    EXPECT_EQ(flags, (std::vector<bool>{true, true, true, false}));
    const Shape closed = makeIcosphere(1, 1.0f);
    findBoundary(closed.faces, closed.vertices.size(), flags, edges);
    EXPECT_TRUE(edges.empty());
}

TEST(MatchedMeshMerge, CutSplitsAtTheThresholdWithoutGaps)
{
    const vendrill::Mesh head = textured(makeUvSphere(40, 48, 0.1f), cv::Scalar(0, 0, 255));
    Shape capShape = makeIcosphere(4, 0.1f);
    std::vector<std::vector<size_t>> capFaces;
    for (const std::vector<size_t>& f : capShape.faces)
        if (capShape.vertices[f[0]].z > 0.05f)
            capFaces.push_back(f);
    capShape.faces = capFaces;
    // Without faceless vertices, whose closest point the finder cannot tell.
    removeUnreferencedVertices(capShape.vertices, capShape.faces);
    const vendrill::Mesh cap = textured(capShape, cv::Scalar(0, 255, 0));
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> nearFaces, farFaces;
    std::vector<std::vector<cv::Point2d>> nearUv, farUv;
    cutMatchedMesh(head, cap, vertices, nearFaces, nearUv, farFaces, farUv, 0.003f);
    EXPECT_GT(vertices.size(), head.vertices.size());
    EXPECT_GT(nearFaces.size(), 0u);
    EXPECT_GT(farFaces.size(), nearFaces.size());
    EXPECT_EQ(nearUv.size(), nearFaces.size());
    // Together the two parts are closed again: the cut left no gap.
    std::vector<std::vector<size_t>> all = nearFaces;
    all.insert(all.end(), farFaces.begin(), farFaces.end());
    std::vector<bool> flags;
    std::vector<std::pair<size_t, size_t>> edges;
    findBoundary(all, vertices.size(), flags, edges);
    EXPECT_TRUE(edges.empty());

    cutMatchedMesh(head, cap, vertices, nearFaces, nearUv, farFaces, farUv, 10.0f);
    EXPECT_EQ(vertices.size(), head.vertices.size());
    EXPECT_TRUE(farFaces.empty());
}

TEST(MatchedMeshMerge, TemplateRegionIsStitchedIntoTheHead)
{
    const Shape templ = makeIcosphere(4, 0.1f);
    vendrill::Mesh templateMesh = textured(templ, cv::Scalar(0, 255, 0));
    Shape capShape = templ;
    capShape.faces.clear();
    for (const std::vector<size_t>& f : templ.faces)
        if (templ.vertices[f[0]].z > 0.04f && templ.vertices[f[1]].z > 0.04f && templ.vertices[f[2]].z > 0.04f)
            capShape.faces.push_back(f);
    vendrill::Mesh mesh = textured(capShape, cv::Scalar(0, 255, 0));
    std::vector<std::vector<cv::Point2d>> uv = mesh.parametrization.uvMapping;
    removeUnreferencedVertices(mesh.vertices, mesh.faces);
    mesh.parametrization.uvMapping = uv;
    const size_t capFaces = mesh.faces.size();
    vendrill::Mesh head = textured(makeUvSphere(60, 72, 0.1f), cv::Scalar(0, 0, 255));
    const cv::Mat templateMask(textureSide, textureSide, CV_8UC1, cv::Scalar(255));
    const cv::Mat occlusion(textureSide, textureSide, CV_8UC3, cv::Scalar(255, 255, 255));

    mergeAndTransferTexture(mesh, templateMesh, head, templateMask, occlusion);
    EXPECT_GT(mesh.faces.size(), capFaces * 2);
    EXPECT_EQ(mesh.parametrization.uvMapping.size(), mesh.faces.size());
    EXPECT_GE(mesh.parametrization.texture.cols, 2 * textureSide);
    // The stitched head is almost closed, and its faces face outwards.
    std::vector<bool> flags;
    std::vector<std::pair<size_t, size_t>> edges;
    findBoundary(mesh.faces, mesh.vertices.size(), flags, edges);
    double open = 0;
    for (const auto& [a, b] : edges)
        open += cv::norm(mesh.vertices[a] - mesh.vertices[b]);
    RecordProperty("openEdges", std::to_string(edges.size()));
    EXPECT_LT(open, 0.05) << edges.size() << " open edges";
    size_t inward = 0;
    for (const std::vector<size_t>& f : mesh.faces) {
        const cv::Point3f centre = (mesh.vertices[f[0]] + mesh.vertices[f[1]] + mesh.vertices[f[2]]) * (1.0f / 3);
        inward += triangleNormal(mesh.vertices, f).dot(centre) < 0;
    }
    RecordProperty("inwardFaces", std::to_string(inward) + " of " + std::to_string(mesh.faces.size()));
    EXPECT_LT(inward, mesh.faces.size() / 50);
}

} // namespace
