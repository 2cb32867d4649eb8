// The geometry of the client figure: simplification weights and the plates' outlines on a flat cap.
#include "head_pipeline/ClientTemplate.h"

#include <gtest/gtest.h>

namespace vendrill {
namespace {

TEST(SimplificationWeights, FallQuadraticallyFromTheCentreToTheRadius)
{
    Mesh mesh;
    std::vector<float> weights = {7};
    fillSimplificationWeights(mesh, weights, {0, 0, 0}, 5, 1, 0.1f);
    EXPECT_TRUE(weights.empty());
    mesh.vertices = {{0, 0, 1}, {0.05f, 0, 1}, {0, 0.1f, 1}, {0.3f, 0, 1}};
    fillSimplificationWeights(mesh, weights, {0, 0, 1}, 5, 1, 0.1f);
    ASSERT_EQ(weights.size(), 4u);
    EXPECT_FLOAT_EQ(weights[0], 5);
    EXPECT_FLOAT_EQ(weights[1], 0.75f * 5 + 0.25f);
    EXPECT_FLOAT_EQ(weights[2], 1);
    EXPECT_FLOAT_EQ(weights[3], 1);
}

/// A square cap x, y in [-1, 1] of two faces, and one face of the rest of the mesh spanning the same square.
Mesh squareCap(float capLeft)
{
    Mesh mesh;
    mesh.vertices = {{capLeft, -1, 0}, {1, -1, 0}, {1, 1, 0}, {capLeft, 1, 0}, {-1, -1, 0}, {1, 1, 0}, {1, -1, 0}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}, {4, 5, 6}};
    return mesh;
}

TEST(BoundingContour, OutlinesTheLargestCentredRectangleOnTheCap)
{
    struct Case {
        float capLeft;
        bool growDownward;
        float growFactor;
        cv::Rect2f expected; ///< x0, ya, width, height
    };
    const float cell = 2.f / 256;
    for (const Case& c : std::vector<Case>{{-1, false, 0, {-1, 0, 2, 1}},
                                           {-1, true, 0, {-1, -1, 2, 1}},
                                           {-1, false, -0.5f, {-0.5f, 0.25f, 1, 0.5f}},
                                           {0.5f, false, 0, {0, 0, 0, 0}}}) {
        SCOPED_TRACE(::testing::Message() << c.capLeft << " " << c.growDownward << " " << c.growFactor);
        const Mesh mesh = squareCap(c.capLeft);
        std::vector<cv::Point3f> contour = {{9, 9, 9}};
        findBoundingContour(mesh, {false, false, true}, cv::Size(200, 100), contour, 0.1f, 0.25f, 0, c.growDownward,
                            c.growFactor, 256);
        if (c.expected.area() == 0) {
            EXPECT_TRUE(contour.empty()) << "a cap that misses the centre column leaves no rectangle";
            continue;
        }
        float minX = contour[0].x, maxX = minX, minY = contour[0].y, maxY = minY;
        for (const cv::Point3f& p : contour) {
            EXPECT_EQ(p.z, 0.25f);
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
        EXPECT_NEAR(minX, c.expected.x, 3 * cell);
        EXPECT_NEAR(maxX - minX, c.expected.width, 3 * cell);
        EXPECT_NEAR(maxY - minY, c.expected.height, 3 * cell);
        EXPECT_NEAR(minY, c.expected.y, 3 * cell);
        // A closed loop from the corner of smallest x and y, along growing x first, each corner once.
        EXPECT_EQ(contour[0], cv::Point3f(minX, minY, 0.25f));
        EXPECT_GT(contour[1].x, contour[0].x);
        EXPECT_EQ(contour.size(), 2u * (20 + 10) / (c.growFactor < 0 ? 2 : 1));
    }
}

} // namespace
} // namespace vendrill
