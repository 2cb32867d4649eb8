#include "core/Mesh.h"
#include "mesh_utils/Rendering.h"
#include "texture_tools/TextureRepacker.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

TEST(TextureRepacker, MovesCornersByTheFirstHoldingPairAndSendsStrayFacesToTheFallback)
{
    TextureRepacker repacker{
        {{10, 10, 20, 20}, {0, 0, 100, 100}}, {{0, 0, 40, 10}, {50, 50, 50, 50}}, {100, 100}, {7, 8}};
    std::vector<std::vector<cv::Point2d>> uv = {
        {{10, 10}, {29, 29}, {20, 15}}, // pair 0, though pair 1 holds them too
        {{29.5, 12}, {1, 1}, {99, 99}}, // x + width - 0.5 is outside pair 0: pair 1 takes it
        {{50, 50}, {99.5, 50}, {1, 1}}, // a corner in no source rectangle
        {},
    };
    repacker.repackUvMapping(uv);
    EXPECT_EQ(uv[0][0], cv::Point2d(0, 0));
    EXPECT_EQ(uv[0][1], cv::Point2d(38, 9.5));
    EXPECT_EQ(uv[0][2], cv::Point2d(20, 2.5));
    EXPECT_EQ(uv[1][0], cv::Point2d(64.75, 56));
    EXPECT_EQ(uv[2], (std::vector<cv::Point2d>(3, {7, 8})));
    EXPECT_TRUE(uv[3].empty());
}

TEST(TextureRepacker, LaterPairsWinCopiesAreExactAndBadRectanglesLeaveTheTexture)
{
    cv::Mat texture(64, 64, CV_8UC3);
    cv::randu(texture, 0, 256);
    const cv::Mat original = texture.clone();
    TextureRepacker repacker{{{0, 0, 32, 32}, {32, 32, 16, 16}, {0, 32, 24, 16}},
                             {{0, 0, 32, 32}, {8, 8, 16, 16}, {32, 0, 16, 24}},
                             {48, 32},
                             {0, 0}};
    cv::Mat repacked = texture;
    repacker.repackTexture(repacked);
    ASSERT_EQ(repacked.size(), cv::Size(48, 32));
    EXPECT_EQ(cv::norm(repacked(cv::Rect(0, 0, 8, 32)), original(cv::Rect(0, 0, 8, 32)), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(repacked(cv::Rect(8, 8, 16, 16)), original(cv::Rect(32, 32, 16, 16)), cv::NORM_INF), 0);
    EXPECT_EQ(cv::countNonZero(repacked(cv::Rect(32, 24, 16, 8)).reshape(1)), 0);

    repacker.sourceRects[1] = {60, 60, 16, 16};
    cv::Mat unchanged = texture;
    EXPECT_ANY_THROW(repacker.repackTexture(unchanged));
    EXPECT_EQ(unchanged.data, texture.data);

    cv::Mat mask(64, 64, CV_8UC1, cv::Scalar(3));
    TextureRepacker{{}, {}, {5, 4}, {1, 1}}.repackTexture(mask);
    EXPECT_EQ(mask.size(), cv::Size(5, 4));
    EXPECT_EQ(cv::countNonZero(mask), 0);
}

TEST(TextureRepacker, AMeshRendersTheSameBeforeAndAfterRepacking)
{
    // A square facing the camera, textured from two regions of a 128 x 64 atlas: the left half of the square
    // from the left block, the right half from a block that the repacker moves and shrinks.
    cv::Mat atlas(64, 128, CV_8UC3, cv::Scalar(0, 0, 0));
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 128; ++x)
            atlas.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(2 * x), uchar(4 * y), uchar((x / 8 + y / 8) % 2 * 200));
    vendrill::Mesh mesh;
    mesh.vertices = {{-1, -1, 5}, {0, -1, 5}, {0, 1, 5}, {-1, 1, 5}, {1, -1, 5}, {1, 1, 5}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}, {1, 4, 5}, {1, 5, 2}};
    // Corners keep two texels from the block edges, so that no filter tap reaches across an edge.
    mesh.parametrization.uvMapping = {{{2, 2}, {61, 2}, {61, 61}},
                                      {{2, 2}, {61, 61}, {2, 61}},
                                      {{66, 2}, {125, 2}, {125, 61}},
                                      {{66, 2}, {125, 61}, {66, 61}}};
    mesh.parametrization.texture = atlas;
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(200, 120));
    camera.setIntrinsicParameters(200, 200, 100, 60);
    const auto render = [&](const vendrill::Mesh& m) {
        cv::Rect rect;
        cv::Mat image;
        renderMesh(m, camera, PoseRT(), rect, nullptr, nullptr, nullptr, &image);
        return image;
    };
    const cv::Mat before = render(mesh);

    // The right block moves below the left one.
    TextureRepacker moved{{{0, 0, 64, 64}, {64, 0, 64, 64}}, {{0, 0, 64, 64}, {0, 64, 64, 64}}, {64, 128}, {0, 0}};
    vendrill::Mesh repacked = mesh;
    repacked.parametrization.texture = atlas.clone();
    moved.repackTexture(repacked.parametrization.texture);
    moved.repackUvMapping(repacked.parametrization.uvMapping);
    const cv::Mat after = render(repacked);
    ASSERT_EQ(before.size(), after.size());
    EXPECT_LE(cv::norm(before, after, cv::NORM_INF), 1.0);
    EXPECT_GT(before.cols, 60);
}

} // namespace
