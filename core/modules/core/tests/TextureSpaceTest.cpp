/*
 * Checks face masks, the search for free texture space, colour patches, sphere texturing, resizing
 * and UV filling on hand-built meshes. The tests share no state; two of them start from the same
 * half-covered layout. Within a test one mesh is often changed step by step, so later expectations
 * depend on earlier calls. UV points are (x, y) in pixels while at() takes the row first, so the
 * same pixel appears with its numbers swapped.
 */
#include "core/TextureSpace.h"

#include "core/Mesh.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vendrill {
namespace {

TEST(TextureSpace, FaceMasksAreWholeOrNothing)
{
    cv::Mat mask = cv::Mat::zeros(20, 20, CV_8UC1);
    // An x of -0.4 still counts as column 0, whereas -0.6 below falls outside and drops the whole
    // face, not just the corner.
    fillFaceMask({{-0.4, 10}, {5, 10}, {5, 15}}, mask, cv::Scalar(255));
    EXPECT_EQ(mask.at<uchar>(10, 0), 255);
    mask.setTo(0);
    fillFaceMask({{-0.6, 10}, {5, 10}, {5, 15}}, mask, cv::Scalar(255));
    EXPECT_EQ(cv::countNonZero(mask), 0);
    // No expectation follows: an empty polygon only has to return without throwing.
    fillFaceMask({}, mask, cv::Scalar(255));
}

/// A 100 x 100 texture whose two faces cover the columns 0 to 49.
Mesh halfCovered()
{
    Mesh mesh;
    // All vertices coincide because these tests depend on the UV layout and the texture, not on
    // the shape.
    mesh.vertices.assign(4, cv::Point3f(0, 0, 0));
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    mesh.parametrization.uvMapping = {{{0, 0}, {49, 0}, {49, 99}}, {{0, 0}, {49, 99}, {0, 99}}};
    mesh.parametrization.texture = cv::Mat(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    return mesh;
}

TEST(TextureSpace, FreeSpace)
{
    Mesh mesh = halfCovered();
    cv::Point topLeft;
    ASSERT_TRUE(findFreeUvSpace(mesh, {10, 10}, topLeft));
    EXPECT_EQ(topLeft, cv::Point(50, 0));
    // Only columns 50 to 99 are free, so a block 100 wide cannot fit.
    EXPECT_FALSE(findFreeUvSpace(mesh, {100, 10}, topLeft));

    // A face reaching past the texture still covers what lies inside it.
    mesh.parametrization.uvMapping = {{{-10, -10}, {100, -10}, {100, 100}}, {{-10, -10}, {100, 100}, {-10, 100}}};
    EXPECT_FALSE(findFreeUvSpace(mesh, {2, 2}, topLeft));

    // A large texture whose faces cover all but one corner block.
    Mesh large;
    large.parametrization.texture = cv::Mat(4096, 4096, CV_8UC3, cv::Scalar(0));
    // The two triangles meet on the diagonal x + y = 4095. Removing the second frees the lower
    // right half, so a free block must start near or beyond that diagonal; 4090 leaves a few
    // pixels of slack.
    large.parametrization.uvMapping = {{{0, 0}, {4095, 0}, {0, 4095}}, {{4095, 0}, {4095, 4095}, {0, 4095}}};
    EXPECT_FALSE(findFreeUvSpace(large, {4, 4}, topLeft));
    large.parametrization.uvMapping.pop_back();
    ASSERT_TRUE(findFreeUvSpace(large, {4, 4}, topLeft));
    EXPECT_GT(topLeft.x + topLeft.y, 4090);
}

TEST(TextureSpace, ColourPatches)
{
    Mesh mesh = halfCovered();
    cv::Point2d uv;
    findUvSpaceForColor(mesh, uv, {3, 3}, cv::Vec3b(255, 255, 255));
    // The block takes columns 50 to 52 and rows 0 to 2; the returned point is its centre, and the
    // pixel read next is its far corner.
    EXPECT_EQ(uv, cv::Point2d(51, 1));
    EXPECT_EQ(mesh.parametrization.texture.at<cv::Vec3b>(2, 52), cv::Vec3b(255, 255, 255));

    // Without free space the closest block is chosen and nothing is painted.
    mesh.parametrization.uvMapping = {{{0, 0}, {99, 0}, {99, 99}}, {{0, 0}, {99, 99}, {0, 99}}};
    mesh.parametrization.texture.setTo(0);
    // The bright pixels are (30, 40) and (31, 41) in x, y. Only the 2 x 2 block starting at (30,
    // 40) holds both, and its returned centre is start plus half the size, (31, 41).
    mesh.parametrization.texture.at<cv::Vec3b>(40, 30) = cv::Vec3b(250, 250, 250);
    mesh.parametrization.texture.at<cv::Vec3b>(41, 31) = cv::Vec3b(250, 250, 250);
    // A plain cv::Mat copy would share the pixels, and the comparison below could then never fail.
    const cv::Mat before = mesh.parametrization.texture.clone();
    findUvSpaceForColor(mesh, uv, {2, 2}, cv::Vec3b(255, 255, 255));
    EXPECT_EQ(uv, cv::Point2d(31, 41));
    EXPECT_EQ(cv::norm(mesh.parametrization.texture, before, cv::NORM_INF), 0);
}

TEST(TextureSpace, BackgroundSphere)
{
    Mesh mesh;
    mesh.vertices = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}};
    // Stale on purpose: two one-corner lists for a mesh with one face.
    mesh.parametrization.uvMapping = {{{7, 7}}, {{8, 8}}};
    const cv::Mat panorama(500, 1000, CV_8UC3, cv::Scalar(10, 20, 30));
    textureBackgroundSphere(panorama, mesh);
    // The panorama's 1000 columns are followed by a repeated strip of 250.
    EXPECT_EQ(mesh.parametrization.texture.size(), cv::Size(1250, 500));
    ASSERT_EQ(mesh.parametrization.uvMapping.size(), 1u);
    ASSERT_EQ(mesh.parametrization.uvMapping[0].size(), 3u) << "old lists are replaced";
    EXPECT_NEAR(mesh.parametrization.uvMapping[0][0].x, 625, 1e-9);
    EXPECT_NEAR(mesh.parametrization.uvMapping[0][0].y, 250, 1e-9);
    EXPECT_NEAR(mesh.parametrization.uvMapping[0][1].y, 0, 1e-9);
    EXPECT_LT(cv::norm(mesh.vertices[1] - cv::Point3f(0, 1, 0)), 1e-6) << "(x, y, z) -> (x, z, -y)";

    // A face across the seam moves its small-u corners into the repeated strip.
    Mesh seam;
    seam.vertices = {{-1, 0.01f, 0}, {-1, -0.01f, 0}, {-1, 0, 0.01f}};
    seam.faces = {{0, 1, 2}};
    textureBackgroundSphere(panorama, seam);
    EXPECT_GT(seam.parametrization.uvMapping[0][1].x, 1000);
}

TEST(TextureSize, Rounding)
{
    // Sides up to 2, zero and negatives included, stay as they are; larger ones go up to the next
    // power of two, so 512 stays and 513 becomes 1024.
    for (auto [side, expected] : std::vector<std::pair<int, int>>{
             {0, 0}, {1, 1}, {2, 2}, {-5, -5}, {3, 4}, {512, 512}, {513, 1024}, {1025, 2048}})
        EXPECT_EQ(roundTextureSize(side), expected) << side;
    // The width 1000 rounds to 1024, below its limit; the height 600 would also give 1024 but is
    // capped at 512.
    EXPECT_EQ(getTextureSize({1000, 600}, {2048, 512}), cv::Size(1024, 512));

    Mesh mesh;
    mesh.parametrization.texture = cv::Mat(2048, 2048, CV_8UC3, cv::Scalar(1));
    mesh.parametrization.uvMapping = {{{100, 200}}};
    // Halving the texture must halve the UVs with it, or faces would point at the wrong pixels.
    resizeTexture(mesh, {1024, 1024}, true);
    EXPECT_EQ(mesh.parametrization.texture.size(), cv::Size(1024, 1024));
    EXPECT_EQ(mesh.parametrization.uvMapping[0][0], cv::Point2d(50, 100));

    mesh.parametrization.texture = cv::Mat(600, 1000, CV_8UC3, cv::Scalar::all(1));
    resizeTexture(mesh, {4096, 4096}, false);
    EXPECT_EQ(mesh.parametrization.texture.size(), cv::Size(1000, 600));
    // Rounding up pads instead of stretching: the old last pixel keeps its place and value, and
    // the first one past it is black.
    resizeTexture(mesh, {4096, 4096}, true);
    EXPECT_EQ(mesh.parametrization.texture.size(), cv::Size(1024, 1024));
    EXPECT_EQ(mesh.parametrization.texture.at<cv::Vec3b>(599, 999), cv::Vec3b(1, 1, 1));
    EXPECT_EQ(mesh.parametrization.texture.at<cv::Vec3b>(600, 1000), cv::Vec3b(0, 0, 0));
}

TEST(Parametrization, UvFillingThroughPatches)
{
    Mesh mesh;
    mesh.vertices = {{0, 0, 2}, {0.1f, 0, 2}, {0, 0.1f, 2}, {5, 0, 2}};
    mesh.faces = {{0, 1, 2}, {0, 1, 3}, {0, 2, 1}};
    PatchBasedParametrization& p = mesh.parametrization;
    // With focal length 100 and centre 50, the vertex at x = 0.1, z = 2 projects to 100 * 0.1 / 2
    // + 50 = 55. The patch shifts that to 55 - 40 + 3 = 18 in the texture. The vertex at x = 5
    // projects to 300, far outside the patch.
    p.camera = PinholeCamera(cv::Mat(cv::Matx33d(100, 0, 50, 0, 100, 50, 0, 0, 1)), cv::Mat(), PoseRT(), {100, 100});
    p.texture = cv::Mat(64, 64, CV_8UC3);
    Patch patch;
    patch.imagePosition = {40, 40};
    patch.texturePosition = {3, 4};
    patch.patchImage = cv::Mat(20, 20, CV_8UC3);
    p.patches = {patch};
    p.faceIndex2patchIndex = {0, 0, noIndex};
    p.uvMapping = {{{9, 9}}, {}, {{1, 2}}};
    mesh.fillUvMapping();
    ASSERT_EQ(p.uvMapping[0].size(), 3u) << "projected corners replace the old ones";
    EXPECT_NEAR(p.uvMapping[0][0].x, 13, 1e-4);
    EXPECT_NEAR(p.uvMapping[0][1].x, 18, 1e-4);
    EXPECT_EQ(p.uvMapping[1], std::vector<cv::Point2d>(3, cv::Point2d(0, 63))) << "a corner outside its patch";
    EXPECT_EQ(p.faceIndex2patchIndex[1], noIndex);
    // A face without a patch keeps the corners it has and is filled up to three with the fallback
    // point (0, 63).
    EXPECT_EQ(p.uvMapping[2], (std::vector<cv::Point2d>{{1, 2}, {0, 63}, {0, 63}}));

    p.faceIndex2patchIndex.clear();
    EXPECT_THROW(mesh.fillUvMapping(), cv::Exception);

    p.patches.resize(2);
    p.patches[1].imageIndex = 5;
    p.fillImageIndex2patchesIndices();
    // The second call must rebuild the lists, not append to them, or each patch would be listed
    // twice.
    p.fillImageIndex2patchesIndices();
    ASSERT_EQ(p.imageIndex2patchesIndices.size(), 6u);
    EXPECT_EQ(p.imageIndex2patchesIndices[0], std::vector<size_t>{0});
    EXPECT_EQ(p.imageIndex2patchesIndices[5], std::vector<size_t>{1});
    EXPECT_ANY_THROW(p.computePatchesMasks());
}

} // namespace
} // namespace vendrill
