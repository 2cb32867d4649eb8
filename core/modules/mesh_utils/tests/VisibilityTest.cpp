#include "mesh_utils/Visibility.h"

#include "core/Mesh.h"
#include "mesh_utils/Rendering.h"
#include "utils/PinholeCamera.h"
#include "utils/Pose.h"
#include "utils/PoseRT.h"

#include <gtest/gtest.h>

namespace {

PinholeCamera camera()
{
    cv::Mat K = (cv::Mat_<double>(3, 3) << 300, 0, 160, 0, 300, 120, 0, 0, 1);
    return PinholeCamera(K, cv::Mat(), PoseRT(), cv::Size(320, 240));
}

/// Squares of two faces each: one at z = 2, a larger one at z = 3 that frames it on screen, and a small one at
/// z = 2.5 wholly behind the first.
vendrill::Mesh occludedPlanes()
{
    vendrill::Mesh mesh;
    auto square = [&](float half, float z) {
        const size_t base = mesh.vertices.size();
        for (const cv::Point2f p : {cv::Point2f(-1, -1), cv::Point2f(1, -1), cv::Point2f(1, 1), cv::Point2f(-1, 1)})
            mesh.vertices.emplace_back(p.x * half, p.y * half, z);
        mesh.faces.push_back({base, base + 1, base + 2});
        mesh.faces.push_back({base, base + 2, base + 3});
    };
    square(0.3f, 2.f);
    square(0.8f, 3.f);
    square(0.3f, 2.5f);
    // Normals as the texturing step passes them: towards +z for surfaces facing the camera.
    mesh.verticesNormals.assign(mesh.vertices.size(), cv::Point3f(0, 0, 1));
    return mesh;
}

struct Visibility {
    std::vector<uchar> first, second;
};

Visibility visibility(const vendrill::Mesh& mesh, float depthTolerance, float normalThreshold2 = 1.f,
                      bool filterBorders = false)
{
    cv::Rect rect;
    cv::Mat mask, ids, depth;
    renderMesh(mesh, camera(), PoseRT(), rect, &mask, &ids, &depth, nullptr);
    Visibility result;
    computeVisibility(mesh, camera(), Pose(PoseRT()), ids, mask, depth, rect, result.first, result.second, 0.5f,
                      normalThreshold2, depthTolerance, 0.2f, filterBorders, 0.05f, 4, cv::Mat());
    return result;
}

TEST(Visibility, HidesFacesBehindOthersAndKeepsThoseInFront)
{
    const vendrill::Mesh mesh = occludedPlanes();
    const Visibility seen = visibility(mesh, 0.2f);
    EXPECT_EQ(seen.first, (std::vector<uchar>{255, 255, 255, 255, 0, 0}));
    // The second list uses a normal threshold of 1: normals exactly along +z still pass.
    EXPECT_EQ(seen.second, seen.first);

    // Tilting the normals fails the first threshold but not the second when it is lower.
    vendrill::Mesh tilted = mesh;
    for (auto& n : tilted.verticesNormals)
        n = cv::Point3f(std::sqrt(1 - 0.4f * 0.4f), 0, 0.4f);
    const Visibility lower = visibility(tilted, 0.2f, 0.0f);
    EXPECT_EQ(lower.first, (std::vector<uchar>(6, 0)));
    EXPECT_EQ(lower.second, seen.first);
}

TEST(Visibility, DropsFacesNearTheBorderOrTooCloseAndFacesOnDepthEdges)
{
    vendrill::Mesh mesh = occludedPlanes();
    // Move the back square so that a corner lands on the image's left margin.
    for (size_t v = 4; v < 8; ++v)
        mesh.vertices[v].x -= 1.5f;
    mesh.vertices.resize(8);
    mesh.verticesNormals.resize(8);
    mesh.faces.resize(4);
    EXPECT_EQ(visibility(mesh, 0.2f).first[2], 0);
    vendrill::Mesh close = occludedPlanes();
    for (size_t v = 0; v < 4; ++v)
        close.vertices[v].z = 0.09f;
    EXPECT_EQ(visibility(close, 0.2f).first[0], 0);
    // The front square's outline is a depth edge: filtering drops its faces from the first list only.
    const Visibility filtered = visibility(occludedPlanes(), 0.2f, 1.f, true);
    EXPECT_EQ(filtered.first[0], 0);
    EXPECT_EQ(filtered.second[0], 255);
}

TEST(Visibility, AnEmptyRectangleMarksEveryFaceHidden)
{
    const vendrill::Mesh mesh = occludedPlanes();
    std::vector<uchar> first, second;
    computeVisibility(mesh, camera(), Pose(PoseRT()), cv::Mat(), cv::Mat(), cv::Mat(), cv::Rect(), first, second, 0.5f,
                      1.f, 0.f, 0.2f, false, 0.05f, 4, cv::Mat());
    EXPECT_EQ(first, (std::vector<uchar>(6, 0)));
    EXPECT_EQ(second, (std::vector<uchar>(6, 0)));
}

} // namespace
