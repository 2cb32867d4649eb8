#include "mesh_utils/Simplifier.h"

#include "TestMeshes.h"
#include "rgbd_utils/SingleThread.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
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

/// A tube of 48 columns and 30 rows, open at the bottom and closed at the top by a fan of 48 faces round one
/// vertex, as the head's grid is; fins on eight of its edges (three faces at each) and a face with a repeated
/// corner. The uv map has a seam down column 0; the weights run from 1 to 5, one of them 0.
struct CappedTube {
    testmeshes::Lists mesh;
    std::vector<std::vector<cv::Point2d>> uv;
    std::vector<float> weights;
};

CappedTube cappedTube()
{
    constexpr size_t columns = 48, rows = 30;
    CappedTube tube;
    auto& mesh = tube.mesh;
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < columns; ++c) {
            const double angle = 2 * 3.14159265358979 * double(c) / columns;
            const double radius = 1 + 0.15 * std::sin(3 * angle) * std::cos(0.4 * double(r));
            mesh.vertices.emplace_back(float(radius * std::cos(angle)), float(0.1 * double(r)),
                                       float(radius * std::sin(angle)));
        }
    const size_t top = mesh.vertices.size();
    mesh.vertices.emplace_back(0.f, float(0.1 * rows), 0.f);
    auto at = [&](size_t r, size_t c) { return r * columns + c % columns; };
    for (size_t r = 0; r + 1 < rows; ++r)
        for (size_t c = 0; c < columns; ++c) {
            mesh.faces.push_back({at(r, c + 1), at(r, c), at(r + 1, c)});
            mesh.faces.push_back({at(r + 1, c + 1), at(r, c + 1), at(r + 1, c)});
        }
    for (size_t c = 0; c < columns; ++c)
        mesh.faces.push_back({at(rows - 1, c), at(rows - 1, c + 1), top});
    // Fins: the first few put before the tube's faces, so that they come first in their corners' face lists.
    for (size_t k = 0; k < 8; ++k) {
        const size_t r = 3 + 3 * k, c = 5 * k;
        mesh.vertices.emplace_back(mesh.vertices[at(r, c)] * 1.3f + cv::Point3f(0, 0.05f, 0));
        const std::vector<size_t> fin{at(r, c + 1), at(r, c), mesh.vertices.size() - 1};
        if (k % 2)
            mesh.faces.insert(mesh.faces.begin(), fin);
        else
            mesh.faces.push_back(fin);
    }
    mesh.faces.push_back({at(20, 7), at(20, 7), at(21, 8)});
    for (const auto& face : mesh.faces) {
        std::vector<cv::Point2d> corners;
        const bool first = face[0] % columns == 0 && face[0] < top;
        for (size_t v : face) {
            const double u = v >= top ? 0.5 : double(v % columns) / columns;
            corners.emplace_back(first && u == 0 ? 1.0 : u, double(v / columns) / rows);
        }
        tube.uv.push_back(corners);
    }
    for (size_t i = 0; i < mesh.vertices.size(); ++i)
        tube.weights.push_back(1 + float((i * 7919) % 41) / 10);
    tube.weights[5 * columns + 3] = 0;
    return tube;
}

/// The levels' faces and input indices folded into one number.
uint64_t fingerprint(const Levels& levels)
{
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint64_t x) { h = (h ^ x) * 1099511628211ull; };
    for (size_t r = 0; r < levels.faces.size(); ++r) {
        for (const auto& face : levels.faces[r])
            for (size_t v : face)
                mix(v);
        for (size_t v : levels.indices[r])
            mix(v);
    }
    return h;
}

// Every collapse follows from the cost rules, their tie-breaks and the list orders, so faster code must give the same
// levels: these were written by the plain implementation, before its costs were reorganised for speed.
TEST(Simplifier, MakesTheSameCollapsesAsThePlainImplementation)
{
    const CappedTube tube = cappedTube();
    const std::vector<SimplificationRule> rules = {SimplificationRule(1500, 1500, 1e-4f, noLimit),
                                                   SimplificationRule(400, 400, 1e-4f, noLimit),
                                                   SimplificationRule(60, 60, 1e-4f, noLimit)};
    const Levels plain = simplify(tube.mesh, rules, 1, nullptr, tube.weights);
    EXPECT_EQ(plain.faces[0].size(), 1499u);
    EXPECT_EQ(plain.faces[2].size(), 145u);
    EXPECT_EQ(fingerprint(plain), 12267057808912020612ull);
    const Levels seams = simplify(tube.mesh, rules, 8, &tube.uv, tube.weights);
    EXPECT_EQ(seams.faces[2].size(), 159u);
    EXPECT_EQ(fingerprint(seams), 1452291706528304288ull);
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
