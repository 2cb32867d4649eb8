/*
 * Builds small meshes with known borders and checks the border helpers on them: finding hole
 * contours, refining a ragged border and moving contour points by arc length. Contour search takes
 * border neighbour lists, which come from a mesh through borderLists or are written by hand. The
 * refining tests compare against an untouched copy or a separately refined grid.
 */
#include "mesh_utils/Borders.h"

#include "TestMeshes.h"
#include "core/MeshAdjacency.h"

#include <gtest/gtest.h>

namespace {

// An edge used by exactly one face is a border edge. Each is entered at both of its ends, so a
// vertex on one simple hole gets two neighbours and a vertex on no border an empty list.
std::vector<std::vector<size_t>> borderLists(const std::vector<std::vector<size_t>>& faces, size_t count)
{
    vendrill::EdgeToFaces edges;
    vendrill::computeEdgeToFacesMap(faces, edges);
    std::vector<std::vector<size_t>> lists(count);
    for (const auto& [key, list] : edges)
        if (list.size() == 1) {
            lists[key.first].push_back(key.second);
            lists[key.second].push_back(key.first);
        }
    return lists;
}

TEST(Borders, FindsOneContourPerHoleAndSplitsHolesThatShareAVertex)
{
    auto sphere = testmeshes::unitSphere(8, 6);
    const auto removed = sphere.faces[10];
    sphere.faces.erase(sphere.faces.begin() + 10);
    auto lists = borderLists(sphere.faces, sphere.vertices.size());
    std::vector<std::vector<size_t>> contours;
    findInitialHoleContours(lists, contours, 3);
    ASSERT_EQ(contours.size(), 1u);
    // A contour may start at any corner and run either way, so both sides are sorted before
    // comparing.
    auto sorted = contours[0];
    std::sort(sorted.begin(), sorted.end());
    auto expected = removed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    lists = borderLists(sphere.faces, sphere.vertices.size());
    contours.clear();
    findInitialHoleContours(lists, contours, 4);
    EXPECT_TRUE(contours.empty());

    // Two triangular holes meeting at vertex 0: the bow tie 1-0-2 and 3-0-4.
    std::vector<std::vector<size_t>> bowTie(5);
    // Vertex 0 ends up with four neighbours, 1, 2, 3 and 4. A walk that did not split there could
    // return one contour passing 0 twice, hence the count of 0 in each contour below.
    for (const auto& [a, b] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 2}, {2, 0}, {0, 3}, {3, 4}, {4, 0}}) {
        bowTie[a].push_back(b);
        bowTie[b].push_back(a);
    }
    contours.clear();
    findInitialHoleContours(bowTie, contours, 3);
    ASSERT_EQ(contours.size(), 2u);
    for (const auto& contour : contours) {
        EXPECT_EQ(contour.size(), 3u);
        EXPECT_EQ(std::count(contour.begin(), contour.end(), 0u), 1);
    }
}

TEST(Borders, RefiningDropsAFinAndItsTip)
{
    // A grid, and the same grid with a fin hanging below the middle of its bottom edge.
    const auto grid = testmeshes::grid(6, [](float, float) { return 0.f; });
    auto plain = grid;
    std::vector<std::vector<cv::Point2d>> plainUv(plain.faces.size(), {{0, 0}, {1, 0}, {0, 1}});
    refineBorders(plain.vertices, plain.faces, &plainUv, 0.02f);

    auto finned = grid;
    finned.vertices.emplace_back(0.4f, -0.3f, 0.f);
    // Edge 2-3 now has two faces and is no longer a border, while the fin's other two sides are.
    finned.faces.push_back({3, finned.vertices.size() - 1, 2});
    std::vector<std::vector<cv::Point2d>> uv(finned.faces.size(), {{0, 0}, {1, 0}, {0, 1}});
    refineBorders(finned.vertices, finned.faces, &uv, 0.02f);
    EXPECT_EQ(finned.faces.size(), plain.faces.size());
    EXPECT_EQ(uv.size(), finned.faces.size());
    EXPECT_EQ(finned.vertices.size(), plain.vertices.size());
    for (const auto& v : finned.vertices)
        EXPECT_GT(v.y, -0.1f);
}

TEST(Borders, AnEmptyResultLeavesTheMeshAsItWas)
{
    std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::vector<std::vector<size_t>> faces{{0, 1, 2}};
    const auto before = vertices;
    // All three edges of a lone triangle are borders, so refining could leave nothing; the input
    // must then survive.
    refineBorders(vertices, faces, nullptr, 0.02f);
    EXPECT_EQ(faces, (std::vector<std::vector<size_t>>{{0, 1, 2}}));
    EXPECT_EQ(vertices, before);
}

TEST(Borders, RedistributesPointsByArcLength)
{
    const std::vector<cv::Point3f> line{{0, 0, 0}, {1, 0, 0}, {3, 0, 0}};
    const std::vector<size_t> contour{0, 1, 2};
    const auto scales = getScales(contour, line);
    EXPECT_FLOAT_EQ(scales[1], 1.f / 3);
    EXPECT_FLOAT_EQ(scales[2], 1.f);
    const std::vector<cv::Point3f> reference{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    auto moved = line;
    // The line is 3 long and the reference puts its middle point at 1 / 2 of its length, so point
    // 1 moves from x = 1 to 3 * 0.5 = 1.5 while the end stays.
    refindAlongContour(contour, reference, moved);
    EXPECT_FLOAT_EQ(moved[1].x, 1.5f);
    EXPECT_EQ(moved[2], line[2]);
}

} // namespace
