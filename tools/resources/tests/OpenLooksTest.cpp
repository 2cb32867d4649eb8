/*
 * Loads the hairs and skins made for the open body and checks that each hair sits on the crown and
 * goes along when the body's vertices move. It then casts the head as a grid twice, bald and under
 * the first hair, and compares height, width and the face. Body vertices have y upwards and grid
 * points y downwards, so the top is a maximum in the first part and a minimum in the second.
 */
#include "resources/OpenLooks.h"
#include "resources/MeanHead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vendrill::resources {
namespace {

// Opened at the first call and kept for the rest of the run, so the package is read once.
const OpenBody& body()
{
    static const OpenBody opened(OPEN_BODY);
    return opened;
}

// Distance from the vertical axis; height does not count. Points are stored row by row,
// `headGridSide` to a row.
float radiusAt(const HeadGrid& grid, int row, int column)
{
    const cv::Point3f& p = grid.points[static_cast<size_t>(row * headGridSide + column)];
    return std::hypot(p.x, p.z);
}

TEST(OpenLooks, hairSitsOnTheHeadAndFollowsTheMorphedBody)
{
    const std::vector<OpenHair> hairs = loadOpenHair(OPEN_BODY_LOOKS, body());
    ASSERT_EQ(hairs.size(), openHairNames.size());
    EXPECT_EQ(loadOpenSkins(OPEN_BODY_LOOKS).size(), openSkinNames.size());

    // The whole body a centimetre higher and wider to its left: every strand goes along.
    std::vector<cv::Point3f> morphed = body().vertices();
    // A point at x = 0.1 moves by 0.01 + 0.05 * 0.1 = 0.015 to the side, one at x = -0.1 by 0.01;
    // both rise by 0.01. Hence the rise is checked as a value and the sideways move only as a
    // lower bound.
    for (cv::Point3f& p : morphed)
        p += cv::Point3f(0.01f, 0.01f, 0.f) + cv::Point3f(0.05f * std::max(p.x, 0.f), 0.f, 0.f);
    for (const OpenHair& hair : hairs) {
        SCOPED_TRACE(hair.name);
        ASSERT_FALSE(hair.triangles.empty());
        ASSERT_EQ(hair.uvs.size(), hair.triangles.size());
        EXPECT_FALSE(hair.texture.empty());
        float top = -1.f;
        for (const cv::Point3f& p : hair.vertices)
            top = std::max(top, p.y);
        EXPECT_GT(top, 0.09f) << "over the crown, metres above the eyes";
        EXPECT_LT(top, 0.3f);
        const std::vector<cv::Point3f> moved = hair.following(body().vertices(), morphed);
        // Every 97th vertex stands for the whole hair.
        for (size_t v = 0; v < moved.size(); v += 97) {
            EXPECT_NEAR(moved[v].y - hair.vertices[v].y, 0.01f, 2e-4f) << v;
            EXPECT_GE(moved[v].x - hair.vertices[v].x, 0.01f - 2e-4f) << v;
        }
    }

    // Cast with its hair, a head is larger where the hair grows and unchanged on the face.
    const HeadGrid bald = meanHeadGrid(body());
    const OpenHair& afro = hairs.front();
    // The same vertices before and after mean no morph, so the hair is cast where it rests on the
    // unchanged body.
    const HeadGrid covered = headGrid(body(), body().vertices(),
                                      HeadCover{afro.following(body().vertices(), body().vertices()), afro.triangles});
    // The grid frame has y downwards.
    const auto top = [](const HeadGrid& grid) {
        float highest = 1.f;
        for (const cv::Point3f& p : grid.points)
            highest = std::min(highest, p.y);
        return highest;
    };
    const auto widest = [](const HeadGrid& grid) {
        float reach = 0.f;
        // Stops above the nose row, 120, so the width compared is that of the upper head.
        for (int row = 0; row < 90; ++row)
            for (int column = 0; column < headGridSide; ++column)
                reach = std::max(reach, radiusAt(grid, row, column));
        return reach;
    };
    EXPECT_LT(top(covered), top(bald) - 0.02f);
    EXPECT_GT(widest(covered), widest(bald) + 0.02f);
    constexpr int front = headGridSide / 2, noseRow = 120;
    // The middle column at the nose has no hair over it, so the cover must leave its radius within
    // a millimetre.
    EXPECT_NEAR(radiusAt(covered, noseRow, front), radiusAt(bald, noseRow, front), 1e-3f);
}

} // namespace
} // namespace vendrill::resources
