/*
 * Exercises the head transfer on a flat grid, where a few weighted anchors pull towards their
 * targets and the remaining vertices follow through shared faces. The alignment functions called
 * directly in the test give the reference for a vertex that no face connects to the rest. A
 * separate test ties the image scale to the spread of its points.
 */
#include "deformation_transfer/HeadTemplateTransform.h"

#include "TestMeshes.h"
#include "base/Check.h"
#include "deformation_transfer/PointSetAlignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(HeadTemplateTransform, AnchorsPullTheTemplateAndTheRestFollows)
{
    GridMesh grid = makeGrid(6, 6, 0.01f);
    grid.vertices.emplace_back(1, 1, 1); // alone: keeps its aligned position
    std::vector<float> weights(grid.vertices.size(), 0.0f);
    std::vector<cv::Point3f> sources;
    std::vector<cv::Point3f> targets;
    // The four corners hold the grid down while vertex 14, at row 2 and column 2 (2 * 6 + 2), is
    // lifted by 0.004.
    for (size_t i : {0u, 5u, 30u, 35u, 14u}) {
        weights[i] = -100.0f;
        sources.push_back(grid.vertices[i]);
        targets.push_back(grid.vertices[i] + cv::Point3f(0, 0, i == 14 ? 0.004f : 0.0f));
    }
    weights[21] = std::numeric_limits<float>::quiet_NaN(); // free, not an anchor of NaN strength
    sources.push_back(grid.vertices[21]);
    targets.push_back(grid.vertices[21]);
    std::vector<cv::Point3f> vertices = grid.vertices;
    transferTransformHead(vertices, weights, grid.faces, sources, targets, 1e-5f, 0.0f, 0.0001f, false, nullptr);
    EXPECT_GT(vertices[14].z, 0.002f) << "the lifted anchor pulls";
    EXPECT_GT(vertices[15].z, 0.0005f) << "its neighbour follows";
    EXPECT_LT(std::abs(vertices[0].z), 0.001f);
    for (const cv::Point3f& p : vertices)
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    // Repeats the alignment from the same six pairs, so the lone vertex can be compared exactly
    // rather than within a tolerance.
    double scale = 0;
    PoseRT pose;
    computePoseAndScale(sources, targets, scale, pose);
    std::vector<cv::Point3f> lone = {grid.vertices.back()};
    applyTransform(lone, float(scale), pose);
    EXPECT_EQ(vertices.back(), lone[0]) << "moved by the alignment alone";

    // Index 99 lies past the 37 vertices, so the pair must be refused.
    const std::vector<std::pair<size_t, size_t>> wrongPair = {{0, 99}};
    EXPECT_THROW(
        transferTransformHead(vertices, weights, grid.faces, sources, targets, 1e-5f, 0.0f, 0.0001f, false, &wrongPair),
        vendrill::CheckFailure);
}

TEST(HeadTemplateTransform, ImageScaleOfASquare)
{
    // The corners lie 1 from the centre (5, 5) on each axis, giving scale 1; doubling makes that
    // offset 2.
    const std::vector<cv::Point2f> square = {{4, 4}, {6, 4}, {6, 6}, {4, 6}};
    EXPECT_NEAR(computeImageScale(square), 1.0, 1e-9);
    std::vector<cv::Point2f> doubled;
    for (const cv::Point2f& p : square)
        doubled.push_back(p * 2.0f);
    EXPECT_NEAR(computeImageScale(doubled), 2.0, 1e-9);
    EXPECT_THROW(computeImageScale({cv::Point2f()}), vendrill::CheckFailure);
}

} // namespace
