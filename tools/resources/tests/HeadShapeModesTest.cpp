// The head's shape modes as the resource builder makes them from the open body.
#include "resources/HeadShapeModes.h"

#include "resources/HeadTemplate.h"
#include "resources/MeanHead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vendrill::resources {
namespace {

// Each mode moves the grid's cells as it moves the face points on them: the cell nearest each located point moves
// with it (same frame, same direction), the neck's last rows keep their place so that the head is still cut level,
// and the modes take no target that only shifts or turns the head, nor the ears'.
TEST(HeadShapeModes, moveTheGridsCellsWithTheFacePoints)
{
    const OpenBody body(OPEN_BODY);
    const std::vector<std::string> targets = headShapeTargets(body);
    EXPECT_GT(targets.size(), 100u);
    for (const std::string& name : targets) {
        EXPECT_EQ(name.find("ears/"), std::string::npos) << name;
        EXPECT_NE(name.rfind("head/head-trans-", 0), 0u) << name;
        EXPECT_NE(name.rfind("head/head-angle-", 0), 0u) << name;
        EXPECT_EQ(name.find("expression/"), std::string::npos) << name;
    }
    const HeadGrid grid = meanHeadGrid(body);
    const HeadShapeModes modes = buildHeadShapeModes(body, grid, 8);
    ASSERT_EQ(modes.modes, 8);
    ASSERT_EQ(modes.cells, static_cast<int>(grid.points.size()));
    int located = 0;
    double largest = 0;
    for (int i = 0; i < headShapeLandmarks; ++i) {
        const cv::Point3f p = modes.meanLandmarks[size_t(i)];
        if (!std::isfinite(p.x))
            continue;
        ++located;
        int nearest = 0;
        for (int cell = 1; cell < modes.cells; ++cell)
            if (cv::norm(grid.points[size_t(cell)] - p) < cv::norm(grid.points[size_t(nearest)] - p))
                nearest = cell;
        // The points lie on the mean head's skin, where the grid's cells are.
        EXPECT_LT(cv::norm(grid.points[size_t(nearest)] - p), 0.004) << "point " << i;
        for (int m = 0; m < modes.modes; ++m) {
            const cv::Point3f point = modes.landmarkChange(m, i), cell = modes.cellChange(m, nearest);
            largest = std::max(largest, cv::norm(point));
            EXPECT_LT(cv::norm(point - cell), 0.35 * cv::norm(point) + 0.0004) << "point " << i << ", mode " << m;
        }
    }
    EXPECT_EQ(located, 56);
    // One unit of the largest mode moves some face point by millimetres, not by micrometres or decimetres.
    EXPECT_GT(largest, 0.002);
    EXPECT_LT(largest, 0.03);
    for (int m = 0; m < modes.modes; ++m)
        for (int cell = 215 * headGridSide; cell < modes.cells; ++cell)
            ASSERT_EQ(modes.cellChange(m, cell), cv::Point3f(0, 0, 0)) << "mode " << m << ", cell " << cell;
}

} // namespace
} // namespace vendrill::resources
