/*
 * Renders a small textured plane through a pinhole camera and compares the mask, face ids, depth
 * and colour with values computed from the plane's equation. The maps cover only the returned
 * rectangle, so a map pixel is turned into an image pixel by adding the rectangle's corner. The
 * other tests cover ties in depth, reversed winding, a mesh outside the image and refused input.
 */
#include "mesh_utils/Rendering.h"

#include "core/Mesh.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>

namespace {

// Shared by the camera and by the analytic check, which must invert the same projection.
constexpr double fx = 400, fy = 400, cx = 160, cy = 120;

PinholeCamera camera()
{
    cv::Mat K = (cv::Mat_<double>(3, 3) << fx, 0, cx, 0, fy, cy, 0, 0, 1);
    return PinholeCamera(K, cv::Mat(), PoseRT(), cv::Size(320, 240));
}

/// The plane z = 2 + 0.5 x over x, y in [-0.3, 0.3], two triangles, with a texture whose colour encodes its pixel.
vendrill::Mesh tiltedPlane()
{
    vendrill::Mesh mesh;
    auto z = [](float x) { return 2.f + 0.5f * x; };
    mesh.vertices = {{-0.3f, -0.3f, z(-0.3f)}, {0.3f, -0.3f, z(0.3f)}, {0.3f, 0.3f, z(0.3f)}, {-0.3f, 0.3f, z(-0.3f)}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    cv::Mat texture(256, 256, CV_8UC3);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            texture.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x), uchar(y), 128);
    mesh.parametrization.texture = texture;
    // Texture x follows mesh x and texture y mesh y, both over the full 256 pixels.
    auto uv = [](const cv::Point3f& p) { return cv::Point2d((p.x + 0.3) / 0.6 * 256, (p.y + 0.3) / 0.6 * 256); };
    for (const auto& face : mesh.faces)
        mesh.parametrization.uvMapping.push_back(
            {uv(mesh.vertices[face[0]]), uv(mesh.vertices[face[1]]), uv(mesh.vertices[face[2]])});
    return mesh;
}

TEST(Rendering, GivesAnalyticDepthAndTextureOnATiltedPlane)
{
    const vendrill::Mesh mesh = tiltedPlane();
    cv::Rect rect;
    cv::Mat mask, ids, depth, image;
    renderMesh(mesh, camera(), PoseRT(), rect, &mask, &ids, &depth, &image);
    ASSERT_FALSE(rect.empty());
    cv::imwrite(std::string(::testing::TempDir()) + "tilted_plane.png", image);
    int covered = 0;
    for (int row = 0; row < rect.height; ++row)
        for (int column = 0; column < rect.width; ++column) {
            // Uncovered pixels inside the rectangle hold NaN depth and id -1, since 0 is a valid
            // face id.
            if (!mask.at<uchar>(row, column)) {
                EXPECT_TRUE(std::isnan(depth.at<float>(row, column)));
                EXPECT_EQ(ids.at<int>(row, column), -1);
                continue;
            }
            ++covered;
            // The ray (u, v, 1) meets z = 2 + 0.5 x at t = 2 / (1 - 0.5 u).
            const double u = (rect.x + column + 0.5 - cx) / fx, v = (rect.y + row + 0.5 - cy) / fy;
            // In image column 160, u = 0.5 / 400 = 0.00125 and t is about 2.00125, so x is about
            // 0.0025.
            const double t = 2 / (1 - 0.5 * u);
            ASSERT_NEAR(depth.at<float>(row, column), t, 1e-5);
            const double x = u * t, y = v * t;
            ASSERT_LE(std::abs(x), 0.3 + 1e-5);
            ASSERT_LE(std::abs(y), 0.3 + 1e-5);
            const cv::Vec3b colour = image.at<cv::Vec3b>(row, column);
            // Texel k has its centre at k + 0.5 and stores k, hence the -0.5. For x = 0.0025 the
            // expected blue value is about 128.6; the tolerance allows about one level for
            // rounding and sampling.
            ASSERT_NEAR(colour[0], (x + 0.3) / 0.6 * 256 - 0.5, 1.01);
            ASSERT_NEAR(colour[1], (y + 0.3) / 0.6 * 256 - 0.5, 1.01);
            ASSERT_EQ(colour[2], 128);
        }
    EXPECT_GT(covered, 10000);
}

TEST(Rendering, KeepsTheLowerFaceOnEqualDepthAndDrawsBackFaces)
{
    vendrill::Mesh mesh = tiltedPlane();
    // Two identical faces tie in depth at every pixel, so any id other than 0 means the later face
    // overwrote the earlier one.
    mesh.faces = {{0, 1, 2}, {0, 1, 2}};
    cv::Rect rect;
    cv::Mat ids, depthOnly, depth, front, back;
    renderMesh(mesh, camera(), PoseRT(), rect, &front, &ids, &depth, nullptr);
    renderMesh(mesh, camera(), PoseRT(), rect, nullptr, nullptr, &depthOnly, nullptr);
    int covered = 0;
    for (int i = 0; i < int(ids.total()); ++i)
        if (ids.at<int>(i) != -1) {
            ++covered;
            ASSERT_EQ(ids.at<int>(i), 0);
        }
    EXPECT_GT(covered, 1000);
    // NaN differs from itself, so each comparison marks the uncovered pixels; equal norms mean
    // equally many of them.
    EXPECT_EQ(cv::norm(depth != depth), cv::norm(depthOnly != depthOnly));
    cv::Mat nanFree = depth.clone(), nanFreeOnly = depthOnly.clone();
    // A NaN would spoil the maximum difference. The plane lies near z = 2, so -1 cannot pass for a
    // depth, and a pixel covered in only one map shows up as a difference.
    cv::patchNaNs(nanFree, -1);
    cv::patchNaNs(nanFreeOnly, -1);
    EXPECT_EQ(cv::norm(nanFree, nanFreeOnly, cv::NORM_INF), 0);
    mesh.faces = {{0, 2, 1}};
    renderMesh(mesh, camera(), PoseRT(), rect, &back, nullptr, nullptr, nullptr);
    // Only pixels on the edges, where the inside test rounds the other way, may differ.
    EXPECT_LE(cv::countNonZero(front != back), 10);
}

TEST(Rendering, AnOffScreenMeshGivesAnEmptyRectangleAndLeavesTheMaps)
{
    const vendrill::Mesh mesh = tiltedPlane();
    for (const double shift : {-5.0, 5.0}) {
        PoseRT pose;
        // At a depth near 2, a shift of 5 moves the projection by about 400 * 5 / 2 = 1000 pixels,
        // well past the 320 columns.
        pose.getTvec().at<double>(0) = shift;
        cv::Rect rect(1, 2, 3, 4);
        cv::Mat mask(2, 2, CV_8UC1, cv::Scalar(7));
        // The rectangle starts non-empty and the mask holds 7, so the checks can tell that the
        // first is overwritten and the second is not.
        renderMesh(mesh, camera(), pose, rect, &mask, nullptr, nullptr, nullptr);
        EXPECT_TRUE(rect.empty());
        EXPECT_GE(rect.x, 0);
        EXPECT_LE(rect.x, 320);
        EXPECT_EQ(mask.at<uchar>(0, 0), 7);
    }
}

TEST(Rendering, RefusesAnEmptyCameraAMeshWithoutFacesAndAnUntexturedColourPass)
{
    vendrill::Mesh mesh = tiltedPlane();
    cv::Rect rect;
    cv::Mat image;
    EXPECT_THROW(renderMesh(mesh, PinholeCamera(), PoseRT(), rect, nullptr, nullptr, nullptr, nullptr), std::exception);
    mesh.parametrization.texture = cv::Mat();
    EXPECT_THROW(renderMesh(mesh, camera(), PoseRT(), rect, nullptr, nullptr, nullptr, &image), std::exception);
    mesh.faces.clear();
    // No image is requested, so the empty face list is what is tested here, not the texture
    // removed above.
    EXPECT_THROW(renderMesh(mesh, camera(), PoseRT(), rect, nullptr, nullptr, nullptr, nullptr), std::exception);
}

} // namespace
