/*
 * Pins down how neighbour lists are built from shared faces and from a search within a radius,
 * including how often a pair is entered. The repeats matter because the tests compare whole lists,
 * not sets. The last test walks such lists to find connected pieces in which no vertex carries a
 * term.
 */
#include "deformation_transfer/VertexNeighborhoods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(VertexNeighborhoods, RadiusZeroIsFaceAdjacencyWithDiagonals)
{
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {5, 5, 5}};
    VertexNeighborhoods lists;
    computeVerticesNeighborhoods(vertices, {{0, 1, 2, 3}}, lists, 0.0f);
    ASSERT_EQ(lists.size(), 5u);
    EXPECT_THAT(lists[0], ElementsAre(1, 2, 3));
    EXPECT_THAT(lists[2], ElementsAre(0, 1, 3));
    EXPECT_THAT(lists[4], IsEmpty());

    // The lists still hold five entries from the call above, so empty input must clear them.
    computeVerticesNeighborhoods({}, {}, lists, 0.001f);
    EXPECT_THAT(lists, IsEmpty());
}

TEST(VertexNeighborhoods, RadiusPassFindsSameCellPairsFromBothEnds)
{
    // 0 and 1 share the cell (0, 0, 0) and are not joined by a face; 2 lies one cell up on x.
    const std::vector<cv::Point3f> vertices = {{0.0001f, 0.0001f, 0}, {0.0005f, 0.0001f, 0}, {0.0012f, 0.0001f, 0}};
    VertexNeighborhoods lists;
    computeVerticesNeighborhoods(vertices, {}, lists, 0.001f);
    // Vertices 0 and 1 are 0.0004 apart in one cell, so each meets the other twice. Vertices 1 and
    // 2 are 0.0007 apart in adjoining cells and are entered once; 0 and 2, at 0.0011, exceed the
    // radius.
    EXPECT_THAT(lists[0], ElementsAre(1, 1));
    EXPECT_THAT(lists[1], ElementsAre(0, 0, 2));
    EXPECT_THAT(lists[2], ElementsAre(1));
}

TEST(VertexNeighborhoods, ShortFaceEdgesAreEnteredOnceWhateverTheirCells)
{
    struct Case {
        const char* name;
        cv::Point3f a, b;
        // Repeats count: {1, 1} means that b was entered twice in the list of a.
        std::vector<size_t> expectedOfA;
    };
    // Every pair is joined by a face and no farther apart than the radius, so a pair the grid
    // search already found must not gain another entry from the face pass.
    const Case cases[] = {
        // Cells (1, 0, 0) and (0, 1, 0): the grid search cannot see the pair, so the face pass enters it.
        {"cells apart by +1 and -1", {0.0011f, 0.0009f, 0}, {0.0009f, 0.0011f, 0}, {1}},
        {"cells apart by +1", {0.0009f, 0.0005f, 0}, {0.0011f, 0.0005f, 0}, {1}},
        {"same cell, found twice", {0.0002f, 0.0005f, 0}, {0.0004f, 0.0005f, 0}, {1, 1}},
        {"exactly the radius", {0.0f, 0.0005f, 0}, {0.001f, 0.0005f, 0}, {1}},
        {"coincident vertices", {0.0002f, 0.0002f, 0}, {0.0002f, 0.0002f, 0}, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VertexNeighborhoods lists;
        computeVerticesNeighborhoods({c.a, c.b}, {{0, 1}}, lists, 0.001f);
        EXPECT_EQ(lists[0], c.expectedOfA);
        // The relation is symmetric, so b must have as many entries as a.
        EXPECT_EQ(lists[1].size(), c.expectedOfA.size());
    }
    VertexNeighborhoods lists;
    computeVerticesNeighborhoods({{0, 0, 0}, {1, 0, 0}}, {{0, 0, 1}}, lists, 0.0f);
    EXPECT_THAT(lists[0], ElementsAre(0, 0, 1)) << "without a radius a repeated corner lists itself";
}

TEST(VertexNeighborhoods, PiecesWithoutTermAreFoundWhole)
{
    // The pieces are 0-1-2, 3-4 and the single vertex 5. The term on 2 reaches 0 only by way of 1,
    // so looking at direct neighbours would wrongly flag 0.
    const VertexNeighborhoods lists = {{1}, {0, 2}, {1}, {4}, {3}, {}};
    const std::vector<bool> withoutTerm = findPiecesWithoutTerm(lists, {false, false, true, false, false, false});
    EXPECT_THAT(withoutTerm, ElementsAre(false, false, false, true, true, true));
}

} // namespace
