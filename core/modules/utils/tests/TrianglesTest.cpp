/*
 * Tests the 2D triangle predicates used on UV faces, and the plane fit for 3D triangles. A table
 * gives each pair of triangles two answers, overlap and neighbours, from which the third is
 * derived: triangles that merely touch do not count as intersecting in UV space.
 */
#include "utils/triangles.h"

#include "base/Check.h"

#include <gtest/gtest.h>

namespace {

using Triangle = std::vector<cv::Point2d>;

TEST(Triangles, OverlapAndNeighbours)
{
    // Overlap includes bare contact. Neighbours share an edge or a corner without sharing any
    // area.
    struct Case {
        const char* name;
        Triangle a, b;
        bool overlap, neighbours;
    };
    // In the second case the corners (0, 1) and (0.5, 0.5) lie on the same side of the shared
    // edge, so the interiors overlap and the pair are not neighbours.
    const std::vector<Case> cases{
        {"shared edge, opposite sides", {{0, 0}, {1, 0}, {0, 1}}, {{1, 0}, {0, 1}, {1, 1}}, true, true},
        {"shared edge, same side", {{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {1, 0}, {0.5, 0.5}}, true, false},
        {"collinear edges apart", {{0, 0}, {1, 0}, {0, 1}}, {{5, 0}, {6, 0}, {5, -1}}, false, false},
        {"collinear edges overlapping", {{0, 0}, {2, 0}, {0, 1}}, {{1, 0}, {3, 0}, {1, -1}}, true, false},
        {"one inside the other", {{0, 0}, {10, 0}, {0, 10}}, {{1, 1}, {2, 1}, {1, 2}}, true, false},
        {"shared corner only", {{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {-1, 0}, {0, -1}}, true, true},
        {"apart", {{0, 0}, {1, 0}, {0, 1}}, {{3, 3}, {4, 3}, {3, 4}}, false, false},
    };
    for (const Case& c : cases) {
        // The test runs both ways round, because the answer must not depend on the order of the
        // triangles.
        EXPECT_EQ(triTriOverlapTest2D(c.a, c.b), c.overlap) << c.name;
        EXPECT_EQ(triTriOverlapTest2D(c.b, c.a), c.overlap) << c.name;
        EXPECT_EQ(areFacesNeighbours(c.a, c.b), c.neighbours) << c.name;
        EXPECT_EQ(doUVTrianglesIntersect(c.a, c.b), c.overlap && !c.neighbours) << c.name;
    }
    EXPECT_THROW(triTriOverlapTest2D({{0, 0}}, {{0, 0}, {1, 0}, {0, 1}}), vendrill::CheckFailure);
}

TEST(Triangles, DegeneracyAndCones)
{
    // The area is 0.005, so a thin sliver counts as degenerate even though it isn't zero.
    EXPECT_TRUE(checkIsTriangleDegenerative({{0, 0}, {1, 0}, {2, 0.01}}));
    EXPECT_FALSE(checkIsTriangleDegenerative({{0, 0}, {1, 0}, {0, 1}}));
    EXPECT_THROW(checkIsTriangleDegenerative({{0, 0}, {1, 0}, {0, 1}, {1, 1}}), vendrill::CheckFailure);
    // The first point is the apex. Swapping the two sides changes nothing, and a point lying on a
    // side is outside.
    EXPECT_TRUE(isPointInsideCone({0, 0}, {1, 0}, {0, 1}, {0.5, 0.5}));
    EXPECT_TRUE(isPointInsideCone({0, 0}, {0, 1}, {1, 0}, {0.5, 0.5}));
    EXPECT_FALSE(isPointInsideCone({0, 0}, {1, 0}, {0, 1}, {1, 0}));

    const std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};
    const std::vector<std::vector<size_t>> faces{{0, 1, 2}, {3, 3, 3}};
    std::vector<bool> degenerate(2, false);
    // The nines mark untouched slots: a degenerate face is flagged, and its plane entry is left as
    // it was.
    std::vector<cv::Vec4f> planes(2, cv::Vec4f(9, 9, 9, 9));
    computePlaneCoeffForTriangles(vertices, faces, {0, 1}, degenerate, planes);
    EXPECT_EQ(planes[0], cv::Vec4f(0, 0, 1, 0));
    EXPECT_EQ(degenerate, (std::vector<bool>{false, true}));
    EXPECT_EQ(planes[1], cv::Vec4f(9, 9, 9, 9));
}

} // namespace
