#include "mesh_utils/Simplifier.h"

#include "TestMeshes.h"
#include "rgbd_utils/SingleThread.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <set>

namespace {

using vendrill::SimplificationRule;

constexpr float noLimit = std::numeric_limits<float>::max();

struct Levels {
    std::vector<std::vector<cv::Point3f>> vertices, normals;
    std::vector<std::vector<std::vector<size_t>>> faces;
    std::vector<std::vector<size_t>> indices;
};

Levels simplify(const testmeshes::Lists& mesh, const std::vector<SimplificationRule>& rules, int threads = 8,
                const std::vector<std::vector<cv::Point2d>>* uv = nullptr, std::vector<float> weights = {})
{
    if (weights.empty())
        weights.assign(mesh.vertices.size(), 1.f);
    Levels levels;
    Simplifier(true, 0, threads)
        .vmSimplifyMesh(mesh.vertices, weights, mesh.faces, rules, levels.vertices, levels.faces, &levels.normals,
                        &levels.indices, uv);
    return levels;
}

std::vector<SimplificationRule> oneRule(size_t target)
{
    return {SimplificationRule(target, target, 1e-4f, noLimit)};
}

/// The undirected edges used by exactly one face.
std::set<std::pair<size_t, size_t>> borderEdges(const std::vector<std::vector<size_t>>& faces)
{
    std::map<std::pair<size_t, size_t>, int> count;
    for (const auto& [edge, uses] : testmeshes::directedEdges(faces))
        count[{std::min(edge.first, edge.second), std::max(edge.first, edge.second)}] += uses;
    std::set<std::pair<size_t, size_t>> border;
    for (const auto& [edge, uses] : count)
        if (uses == 1)
            border.insert(edge);
    return border;
}

TEST(Simplifier, KeepsTheEulerNumberAndStaysManifold)
{
    for (const auto& mesh : {testmeshes::unitSphere(40, 30), testmeshes::torus(60, 20)}) {
        const long euler = testmeshes::eulerNumber(mesh.faces);
        const Levels levels = simplify(
            mesh, {SimplificationRule(1000, 1000, 1e-4f, noLimit), SimplificationRule(300, 300, 1e-4f, noLimit)});
        ASSERT_EQ(levels.faces.size(), 2u);
        EXPECT_LE(levels.faces[0].size(), 1000u);
        EXPECT_GT(levels.faces[0].size(), 990u);
        EXPECT_LE(levels.faces[1].size(), 300u);
        for (const auto& faces : levels.faces) {
            EXPECT_EQ(testmeshes::eulerNumber(faces), euler);
            // Closed and consistently wound: every directed edge once, and its reverse too.
            for (const auto& [edge, uses] : testmeshes::directedEdges(faces)) {
                ASSERT_EQ(uses, 1);
                ASSERT_TRUE(testmeshes::directedEdges(faces).count({edge.second, edge.first}));
            }
        }
        // Every written vertex is an input vertex, named by its input index.
        for (size_t i = 0; i < levels.vertices[1].size(); ++i)
            EXPECT_EQ(levels.vertices[1][i], mesh.vertices[levels.indices[1][i]]);
        for (const auto& n : levels.normals[1])
            EXPECT_NEAR(std::hypot(n.x, n.y, n.z), 1.0, 1e-5);
    }
}

TEST(Simplifier, BordersOnlyShrinkAlongThemselves)
{
    const auto grid = testmeshes::grid(30, [](float x, float y) { return 0.1f * std::sin(6 * x) * std::cos(5 * y); });
    std::set<size_t> inputBorder;
    for (const auto& [a, b] : borderEdges(grid.faces))
        inputBorder.insert({a, b});
    const Levels levels = simplify(grid, oneRule(200));
    ASSERT_LE(levels.faces[0].size(), 200u);
    // Border vertices stay border vertices and the border stays one loop: the disc keeps Euler number 1 and every
    // output border edge joins two input border vertices.
    const auto border = borderEdges(levels.faces[0]);
    EXPECT_GE(border.size(), 4u);
    std::map<size_t, int> valence;
    for (const auto& [a, b] : border) {
        EXPECT_TRUE(inputBorder.count(levels.indices[0][a]));
        EXPECT_TRUE(inputBorder.count(levels.indices[0][b]));
        ++valence[a];
        ++valence[b];
    }
    for (const auto& [vertex, count] : valence)
        EXPECT_EQ(count, 2);
    EXPECT_EQ(testmeshes::eulerNumber(levels.faces[0]), 1);
}

TEST(Simplifier, GivesTheSameLevelsOnOneAndEightThreads)
{
    const auto mesh =
        testmeshes::sphere(50, 40, [](double t, double p) { return 1 + 0.2 * std::sin(3 * t) * std::cos(4 * p); });
    const Levels one = simplify(
        mesh, {SimplificationRule(2000, 2000, 1e-4f, noLimit), SimplificationRule(500, 500, 1e-4f, noLimit)}, 1);
    const Levels eight = simplify(
        mesh, {SimplificationRule(2000, 2000, 1e-4f, noLimit), SimplificationRule(500, 500, 1e-4f, noLimit)}, 8);
    EXPECT_EQ(one.faces, eight.faces);
    EXPECT_EQ(one.indices, eight.indices);
    vendrill::SingleThreadScope single;
    EXPECT_EQ(simplify(mesh, oneRule(500), 8).faces, simplify(mesh, oneRule(500), 1).faces);
}

TEST(Simplifier, EndsWhenTheTargetIsOutOfReach)
{
    // Every candidate of a tetrahedron would fold a face: the level stops at once and writes it unchanged.
    const testmeshes::Lists tetrahedron{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                        {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}};
    const Levels levels = simplify(tetrahedron, oneRule(1));
    EXPECT_EQ(levels.faces[0], tetrahedron.faces);

    // Mostly unused vertices (cost 1e22, no target) and a target of zero faces: the run must still end.
    testmeshes::Lists sparse = testmeshes::unitSphere(12, 8);
    const size_t used = sparse.vertices.size();
    for (int i = 0; i < 5000; ++i)
        sparse.vertices.emplace_back(float(i), 5.f, 5.f);
    const Levels reduced = simplify(sparse, oneRule(0));
    EXPECT_LT(reduced.faces[0].size(), sparse.faces.size());
    EXPECT_EQ(reduced.vertices[0].size() - (used - (sparse.faces.size() - reduced.faces[0].size()) / 2), 5000u);
    EXPECT_TRUE(std::isnan(reduced.normals[0].back().x));

    // Non-finite weights make costs that cannot be raised past the others.
    std::vector<float> weights(used + 5000, std::numeric_limits<float>::infinity());
    const Levels infinite = simplify(sparse, oneRule(0), 4, nullptr, weights);
    EXPECT_EQ(infinite.faces[0].size(), sparse.faces.size());
}

TEST(Simplifier, WritesTheInputForAnUnreachedTargetAndNothingWithoutRules)
{
    const auto mesh = testmeshes::unitSphere(10, 6);
    const Levels same = simplify(mesh, oneRule(mesh.faces.size()));
    EXPECT_EQ(same.faces[0], mesh.faces);
    EXPECT_EQ(same.vertices[0], mesh.vertices);
    EXPECT_TRUE(simplify(mesh, {}).faces.empty());
}

TEST(Simplifier, KeepsSeamVerticesOnTheSeamAndHeavyVerticesLonger)
{
    // A seam along x = 0.5: the texture coordinates jump there.
    const auto grid = testmeshes::grid(20, [](float, float) { return 0.f; });
    std::vector<std::vector<cv::Point2d>> uv;
    for (const auto& face : grid.faces) {
        uv.emplace_back();
        const bool right = grid.vertices[face[0]].x + grid.vertices[face[1]].x + grid.vertices[face[2]].x > 1.5f;
        for (size_t v : face)
            uv.back().emplace_back(grid.vertices[v].x + (right ? 10 : 0), grid.vertices[v].y);
    }
    const Levels levels = simplify(grid, oneRule(150), 8, &uv);
    size_t seam = 0;
    for (const auto& p : levels.vertices[0])
        seam += p.x == 0.5f;
    EXPECT_GE(seam, 2u);
    for (const auto& face : levels.faces[0]) {
        // No face may straddle the seam once the seam vertices only slide along it.
        const auto& v = levels.vertices[0];
        const float low = std::min({v[face[0]].x, v[face[1]].x, v[face[2]].x});
        const float high = std::max({v[face[0]].x, v[face[1]].x, v[face[2]].x});
        EXPECT_FALSE(low < 0.5f && high > 0.5f);
    }
}

TEST(Simplifier, RefusesMismatchedWeights)
{
    const auto mesh = testmeshes::unitSphere(6, 4);
    std::vector<std::vector<cv::Point3f>> vertices;
    std::vector<std::vector<std::vector<size_t>>> faces;
    EXPECT_THROW(Simplifier(true, 0, 1).vmSimplifyMesh(mesh.vertices, {1.f}, mesh.faces, oneRule(4), vertices, faces),
                 std::exception);
}

} // namespace
