#include "fitting/MeshStylization.h"

#include "TestShapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

/// A flat grid of side x side vertices, 1 cm apart.
Shape makeGrid(size_t side)
{
    Shape grid;
    for (size_t y = 0; y < side; ++y)
        for (size_t x = 0; x < side; ++x)
            grid.vertices.emplace_back(0.01f * float(x), 0.01f * float(y), 0.f);
    for (size_t y = 0; y + 1 < side; ++y)
        for (size_t x = 0; x + 1 < side; ++x) {
            const size_t a = y * side + x;
            grid.faces.push_back({a, a + 1, a + side});
            grid.faces.push_back({a + 1, a + side + 1, a + side});
        }
    return grid;
}

TEST(MeshStylization, TransfersTheDetailOfTheDifferenceHeldBackByTheWeights)
{
    const Shape grid = makeGrid(9);
    const size_t n = grid.vertices.size(), centre = n / 2;
    std::vector<cv::Point3f> vertices = grid.vertices;
    transferStylization(vertices, grid.vertices, std::vector<float>(n, 1.f), grid.faces, 0.f, 1e-5f, 1e-4f);
    EXPECT_EQ(vertices, grid.vertices) << "no difference, no move";

    // A bump of 1 cm at the centre. With feeble weights the relative heights follow it; a strong weight on the
    // centre keeps it down.
    std::vector<cv::Point3f> bumped = grid.vertices;
    bumped[centre].z = 0.01f;
    vertices = grid.vertices;
    transferStylization(vertices, bumped, std::vector<float>(n, 1e-6f), grid.faces, 0.f, 1e-5f, 1e-4f);
    EXPECT_NEAR(vertices[centre].z - vertices[0].z, 0.01, 5e-4);
    EXPECT_NEAR(vertices[centre + 1].z - vertices[0].z, 0.0, 5e-4);
    std::vector<float> held(n, 1e-6f);
    held[centre] = 1e6f;
    vertices = grid.vertices;
    transferStylization(vertices, bumped, held, grid.faces, 0.f, 1e-5f, 1e-4f);
    EXPECT_LT(std::abs(vertices[centre].z), 1e-4);

    // A vertex of weight 0 without neighbours takes its own difference whole.
    Shape lone = grid;
    lone.vertices.emplace_back(1.f, 1.f, 1.f);
    std::vector<cv::Point3f> target = lone.vertices;
    target.back() += cv::Point3f(0.1f, 0.2f, 0.3f);
    std::vector<float> weights(lone.vertices.size(), 1.f);
    weights.back() = 0.f;
    vertices = lone.vertices;
    transferStylization(vertices, target, weights, lone.faces, 0.f, 1e-5f, 1e-4f);
    EXPECT_LT(cv::norm(vertices.back() - target.back()), 1e-6);
}

TEST(MeshStylization, TransferRefusesWhatItCannotSolve)
{
    const Shape grid = makeGrid(4);
    const size_t n = grid.vertices.size();
    std::vector<cv::Point3f> vertices = grid.vertices;
    EXPECT_THROW(
        transferStylization(vertices, grid.vertices, std::vector<float>(n, 0.f), grid.faces, 0.f, 1e-5f, 1e-4f),
        std::exception)
        << "a piece without a positive weight has no defined displacement";
    EXPECT_THROW(
        transferStylization(vertices, grid.vertices, std::vector<float>(n - 1, 1.f), grid.faces, 0.f, 1e-5f, 1e-4f),
        std::exception);
    EXPECT_THROW(
        transferStylization(vertices, {grid.vertices[0]}, std::vector<float>(n, 1.f), grid.faces, 0.f, 1e-5f, 1e-4f),
        std::exception);
    EXPECT_EQ(vertices, grid.vertices);
}

TEST(MeshStylization, CleanLandmarksDropsPairsWithANaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<cv::Point2f> flat = {{1, 1}, {nan, 2}, {3, 3}, {4, 4}, {inf, 5}};
    std::vector<cv::Point3f> deep = {{1, 1, 1}, {2, 2, 2}, {3, 3, nan}, {4, 4, 4}, {5, 5, 5}};
    cleanLandmarks(flat, deep);
    EXPECT_EQ(flat, (std::vector<cv::Point2f>{{1, 1}, {4, 4}, {inf, 5}}));
    EXPECT_EQ(deep, (std::vector<cv::Point3f>{{1, 1, 1}, {4, 4, 4}, {5, 5, 5}}));
    std::vector<cv::Point2f> noFlat;
    std::vector<cv::Point3f> noDeep;
    cleanLandmarks(noFlat, noDeep);
    EXPECT_TRUE(noFlat.empty() && noDeep.empty());
    EXPECT_THROW(cleanLandmarks(flat, noDeep), std::exception);
}

} // namespace
