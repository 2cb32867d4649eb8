#include "core/ClosestPointFinder.h"
#include "core/Mesh.h"
#include "texture_tools/MeshFinishing.h"

#include <gtest/gtest.h>

namespace {

/// A vertical strip of quads, x in [0, 1], y from 0 down to -1 in `rows` steps, its texture laid out top to
/// bottom over a 16 x 100 texture.
vendrill::Mesh verticalStrip(int rows)
{
    vendrill::Mesh mesh;
    for (int j = 0; j <= rows; ++j)
        for (int i = 0; i <= 1; ++i)
            mesh.vertices.emplace_back(float(i), -float(j) / float(rows), 0.f);
    for (int j = 0; j < rows; ++j) {
        const size_t a = size_t(2 * j), b = a + 1, c = a + 2, d = a + 3;
        mesh.faces.push_back({a, b, d});
        mesh.faces.push_back({a, d, c});
    }
    for (const auto& face : mesh.faces) {
        std::vector<cv::Point2d> corners;
        for (size_t v : face)
            corners.emplace_back(15.0 * (v % 2), 100.0 * double(v / 2) / rows);
        mesh.parametrization.uvMapping.push_back(corners);
    }
    mesh.parametrization.texture = cv::Mat(100, 16, CV_8UC3, cv::Scalar(1, 2, 3));
    return mesh;
}

TEST(TemplateCut, SpreadsFromTheBottomOfTheTextureAndStopsAtTheTemplate)
{
    // The template is a line of faces across the strip at y = -0.3: vertices there block the spreading.
    const std::vector<cv::Point3f> templateVertices = {{-1, -0.3f, 0}, {2, -0.3f, 0}, {-1, -0.3f, 0.001f}};
    const std::vector<std::vector<size_t>> templateFaces = {{0, 1, 2}};
    const ClosestPointFinder finder(templateVertices, templateFaces);
    vendrill::Mesh mesh = verticalStrip(10);
    cutMeshByTemplate(finder, mesh);
    // Rows 0 to 3 stay (y from 0 to -0.3); everything below the barrier went.
    ASSERT_EQ(mesh.parametrization.uvMapping.size(), mesh.faces.size());
    float lowest = 0;
    for (const cv::Point3f& v : mesh.vertices)
        lowest = std::min(lowest, v.y);
    EXPECT_NEAR(lowest, -0.3f, 1e-6);
    EXPECT_EQ(mesh.faces.size(), 6u);

    // Without a barrier the seeds eat the whole strip.
    const std::vector<cv::Point3f> far = {{5, 5, 5}, {6, 5, 5}, {5, 6, 5}};
    const ClosestPointFinder farFinder(far, templateFaces);
    vendrill::Mesh all = verticalStrip(10);
    cutMeshByTemplate(farFinder, all);
    EXPECT_TRUE(all.faces.empty());
    EXPECT_TRUE(all.vertices.empty());
}

TEST(TemplateCut, SeedsGoEvenNearTheTemplateAndTheLimitItselfSeedsNothing)
{
    // A barrier at y = -0.3 and a template face along the bottom row, which seeds the cut.
    const std::vector<cv::Point3f> templateVertices = {{-1, -0.3f, 0}, {2, -0.3f, 0}, {-1, -0.3f, 0.001f},
                                                       {-1, -1.f, 0},  {2, -1.f, 0},  {-1, -1.f, 0.001f}};
    const std::vector<std::vector<size_t>> templateFaces = {{0, 1, 2}, {3, 4, 5}};
    const ClosestPointFinder finder(templateVertices, templateFaces);
    vendrill::Mesh mesh = verticalStrip(10);
    cutMeshByTemplate(finder, mesh);
    EXPECT_EQ(mesh.faces.size(), 6u);
    for (const cv::Point3f& v : mesh.vertices)
        EXPECT_GE(v.y, -0.3f - 1e-6f);

    // Only the top six rows have faces: their lowest corners lie exactly at 0.6 of the texture height, which is
    // no seed. Nothing is cut, but the vertices of the rows below go as unused.
    const std::vector<cv::Point3f> far = {{5, 5, 5}, {6, 5, 5}, {5, 6, 5}};
    const std::vector<std::vector<size_t>> farFaces = {{0, 1, 2}};
    const ClosestPointFinder farFinder(far, farFaces);
    vendrill::Mesh top = verticalStrip(10);
    top.faces.resize(12);
    top.parametrization.uvMapping.resize(12);
    cutMeshByTemplate(farFinder, top);
    EXPECT_EQ(top.faces.size(), 12u);
    EXPECT_EQ(top.vertices.size(), 14u);
}

TEST(TextureCrop, KeepsTheUsedAreaAndAMargin)
{
    vendrill::Mesh mesh;
    mesh.faces = {{0, 1, 2}};
    mesh.parametrization.uvMapping = {{{100.2, 50.7}, {300.9, 400.1}, {150, 200}}};
    mesh.parametrization.texture = cv::Mat(420, 320, CV_8UC1);
    cv::randu(mesh.parametrization.texture, 0, 256);
    const cv::Mat original = mesh.parametrization.texture.clone();
    cutUnusedTexture(mesh, 8);
    EXPECT_EQ(mesh.parametrization.texture.size(), cv::Size(217, 367));
    EXPECT_EQ(mesh.parametrization.uvMapping[0][0], cv::Point2d(100.2 - 92, 50.7 - 42));
    EXPECT_EQ(cv::norm(mesh.parametrization.texture, original(cv::Rect(92, 42, 217, 367)), cv::NORM_INF), 0);

    vendrill::Mesh empty;
    EXPECT_ANY_THROW(cutUnusedTexture(empty, 8));
}

TEST(NeckRecoloring, RepaintsBelowTheProtectedRowsAndWrapsTheRegion)
{
    vendrill::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}};
    mesh.parametrization.uvMapping = {{{100, 300}, {600, 300}, {100, 570}}};
    cv::Mat texture(600, 800, CV_8UC3);
    cv::randu(texture, 0, 256);
    mesh.parametrization.texture = texture;
    const cv::Mat original = texture.clone();
    const std::vector<std::vector<size_t>> templateFaces = {{0, 1, 2}};
    const ClosestPointFinder finder(mesh.vertices, templateFaces);
    const cv::Scalar skin(90, 120, 180, 0);
    // No negative weight: the whole region below the protected rows is repainted.
    recolorMeshNeck(finder, templateFaces, {0.f, 1.f, 1.f}, skin, mesh);
    const cv::Mat& out = mesh.parametrization.texture;
    EXPECT_EQ(cv::norm(out(cv::Rect(96, 0, 512, 250)), original(cv::Rect(96, 0, 512, 250)), cv::NORM_INF), 0);
    EXPECT_EQ(out.at<cv::Vec3b>(590, 790), cv::Vec3b(90, 120, 180));
    EXPECT_EQ(cv::norm(out(cv::Rect(0, 0, 96, 576)), out(cv::Rect(512, 0, 96, 576)), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(out(cv::Rect(608, 0, 96, 576)), out(cv::Rect(96, 0, 96, 576)), cv::NORM_INF), 0);
    const cv::Vec3b deep = out.at<cv::Vec3b>(500, 350);
    EXPECT_NEAR(deep[2], 128, 60) << "filled from the rows above, not the noise that was there";

    // A marked template face keeps the pixels of the avatar face over it.
    mesh.parametrization.texture = original.clone();
    recolorMeshNeck(finder, templateFaces, {-1.f, 1.f, 1.f}, skin, mesh);
    EXPECT_EQ(mesh.parametrization.texture.at<cv::Vec3b>(350, 200), original.at<cv::Vec3b>(350, 200));
}

} // namespace
