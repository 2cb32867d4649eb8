#include "mesh_utils/TransparentRendering.h"

#include "core/Mesh.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

PinholeCamera camera()
{
    cv::Mat K = (cv::Mat_<double>(3, 3) << 300, 0, 80, 0, 300, 60, 0, 0, 1);
    return PinholeCamera(K, cv::Mat(), PoseRT(), cv::Size(160, 120));
}

/// Two squares over each other at z = 2 and z = 3, textured with one BGRA colour of the given alpha.
vendrill::Mesh layers(uchar alpha)
{
    vendrill::Mesh mesh;
    for (const float z : {2.f, 3.f}) {
        const size_t base = mesh.vertices.size();
        for (const cv::Point2f p : {cv::Point2f(-1, -1), cv::Point2f(1, -1), cv::Point2f(1, 1), cv::Point2f(-1, 1)})
            mesh.vertices.emplace_back(p.x * 0.2f * z, p.y * 0.2f * z, z);
        mesh.faces.push_back({base, base + 1, base + 2});
        mesh.faces.push_back({base, base + 2, base + 3});
    }
    mesh.parametrization.texture = cv::Mat(16, 16, CV_8UC4, cv::Scalar(200, 100, 50, alpha));
    mesh.parametrization.uvMapping.assign(mesh.faces.size(), {{4, 4}, {12, 4}, {12, 12}});
    for (size_t f = 1; f < mesh.faces.size(); f += 2)
        mesh.parametrization.uvMapping[f] = {{4, 4}, {12, 12}, {4, 12}};
    return mesh;
}

cv::Vec4b centre(const vendrill::Mesh& mesh, int mode, cv::Mat* maskOut = nullptr)
{
    cv::Rect rect;
    cv::Mat mask, image;
    renderMeshWithTransparency(mesh, camera(), PoseRT(), rect, mask, image, ShadingParam{mode});
    if (maskOut)
        *maskOut = mask;
    return image.at<cv::Vec4b>(image.rows / 2, image.cols / 2);
}

TEST(TransparentRendering, CompositesLayersFrontToBack)
{
    // Two layers of alpha 128: opacity 1 - (1 - 128/255)^2, colour premultiplied by it.
    const cv::Vec4b half = centre(layers(128), 0);
    EXPECT_EQ(half[3], 192);
    EXPECT_NEAR(half[0], 200 * 0.752, 1);
    EXPECT_NEAR(half[2], 50 * 0.752, 1);
    // An opaque front layer hides the back one; a transparent texture adds nothing.
    EXPECT_EQ(centre(layers(255), 0), cv::Vec4b(200, 100, 50, 255));
    cv::Mat mask;
    EXPECT_EQ(centre(layers(0), 0, &mask), cv::Vec4b(0, 0, 0, 0));
    EXPECT_EQ(mask.at<uchar>(mask.rows / 2, mask.cols / 2), 255);
    // Flat shading of a face seen head on at the image centre changes almost nothing.
    EXPECT_NEAR(centre(layers(255), 1)[0], 200, 2);
}

TEST(TransparentRendering, CoversTheBoxesOfFacesBeyondTheirTriangles)
{
    // One triangle per layer: the corner of its box opposite the hypotenuse lies outside every triangle.
    vendrill::Mesh mesh = layers(255);
    mesh.faces = {mesh.faces[0], mesh.faces[2]};
    mesh.parametrization.uvMapping = {mesh.parametrization.uvMapping[0], mesh.parametrization.uvMapping[2]};
    cv::Rect rect;
    cv::Mat mask, image;
    renderMeshWithTransparency(mesh, camera(), PoseRT(), rect, mask, image, ShadingParam{0});
    // Faces (-1,-1), (1,-1), (1,1): the lower left corner of the box is empty.
    const cv::Point outside(2, rect.height - 3), inside(rect.width - 3, 2);
    EXPECT_EQ(mask.at<uchar>(outside), 255);
    EXPECT_EQ(image.at<cv::Vec4b>(outside), cv::Vec4b(0, 0, 0, 0));
    EXPECT_EQ(image.at<cv::Vec4b>(inside), cv::Vec4b(200, 100, 50, 255));
}

TEST(TransparentRendering, FallsBackToOpaqueRenderingWithoutAlpha)
{
    vendrill::Mesh mesh = layers(255);
    cv::cvtColor(mesh.parametrization.texture, mesh.parametrization.texture, cv::COLOR_BGRA2BGR);
    cv::Rect rect;
    cv::Mat mask, image;
    renderMeshWithTransparency(mesh, camera(), PoseRT(), rect, mask, image, ShadingParam{0});
    EXPECT_EQ(image.type(), CV_8UC3);
    EXPECT_EQ(image.at<cv::Vec3b>(image.rows / 2, image.cols / 2), cv::Vec3b(200, 100, 50));
}

} // namespace
