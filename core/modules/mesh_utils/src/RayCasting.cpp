/*
 * Prepares a mesh for casting one ray per pixel and answers the questions about single faces that
 * the casting asks. The scene must be prepared first, because the face functions read the
 * camera-space vertices and the shifted pixels stored in it. For one face, the box limits the
 * pixels to try, the plane gives the point that a ray hits, and the inside test accepts or rejects
 * that point.
 */
#include "RayCasting.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "core/MeshMeasures.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace raycasting {
namespace {

constexpr float insideTolerance = -1e-8f;
constexpr double minSide = 1e-8;

} // namespace

cv::Rect clippedBox(float minX, float minY, float maxX, float maxY, int width, int height)
{
    // Both ends are clamped, so a box outside the image collapses to zero size: 12 to 15 with a
    // limit of 10 becomes 10 to 10. A span from -3.2 to 4.1 becomes 0 to 5.
    const int ax = std::clamp(int(std::floor(minX)), 0, width), ay = std::clamp(int(std::floor(minY)), 0, height);
    const int bx = std::clamp(int(std::ceil(maxX)), 0, width), by = std::clamp(int(std::ceil(maxY)), 0, height);
    const int x = std::min(ax, bx), y = std::min(ay, by);
    return {x, y, std::max(ax, bx) - x, std::max(ay, by) - y};
}

bool prepareScene(const vendrill::Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose, cv::Rect& rect,
                  Scene& scene)
{
    project3dPoints(mesh.vertices, pose, scene.transformedVertices);
    // The pose is already applied to transformedVertices, so the projection gets a default one.
    camera.projectPoints(scene.transformedVertices, PoseRT(), scene.projected);
    float minX = std::numeric_limits<float>::max(), minY = minX;
    float maxX = std::numeric_limits<float>::lowest(), maxY = maxX;
    for (const auto& p : scene.projected) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    }
    rect = clippedBox(minX, minY, maxX, maxY, camera.imageSize.width, camera.imageSize.height);
    if (rect.width < 1 || rect.height < 1)
        return false;
    // The pixels are relative to the rectangle only from here on; after a false return they still
    // count from the image corner.
    for (auto& p : scene.projected)
        p -= cv::Point2f(float(rect.x), float(rect.y));

    // The camera refuses distortion and extrinsics here; the rays (x, y, 1) then follow from the intrinsics alone.
    camera.reprojectPoints(cv::Point2f(float(rect.x) + 0.5f, float(rect.y) + 0.5f));
    double fx = 0, fy = 0, cx = 0, cy = 0;
    camera.getIntrinsicParameters(&fx, &fy, &cx, &cy);
    scene.pixelRays.clear();
    scene.pixelRays.reserve(size_t(rect.width) * size_t(rect.height));
    // A pixel's ray ends up at index row * rect.width + column, which castFace relies on. With
    // rect.x 10, cx 320.5 and fx 500, column 0 gets x = (10.5 - 320.5) / 500 = -0.62.
    for (int row = 0; row < rect.height; ++row)
        for (int column = 0; column < rect.width; ++column)
            scene.pixelRays.emplace_back(float((rect.x + column + 0.5 - cx) / fx),
                                         float((rect.y + row + 0.5 - cy) / fy), 1.f);
    return true;
}

cv::Rect faceBox(const Scene& scene, const std::vector<size_t>& face, const cv::Rect& rect)
{
    const cv::Point2f &p0 = scene.projected[face[0]], &p1 = scene.projected[face[1]], &p2 = scene.projected[face[2]];
    return clippedBox(std::min({p0.x, p1.x, p2.x}), std::min({p0.y, p1.y, p2.y}), std::max({p0.x, p1.x, p2.x}),
                      std::max({p0.y, p1.y, p2.y}), rect.width, rect.height);
}

bool facePlane(const Scene& scene, const std::vector<size_t>& face, cv::Vec4f& plane)
{
    const auto& q = scene.transformedVertices;
    if (vectorLength(q[face[0]] - q[face[1]]) < minSide || vectorLength(q[face[1]] - q[face[2]]) < minSide ||
        vectorLength(q[face[0]] - q[face[2]]) < minSide)
        return false;
    // The output is overwritten even when the NaN test below then returns false.
    plane = vendrill::face2plane(q, face);
    return !(std::isnan(plane[0]) || std::isnan(plane[1]) || std::isnan(plane[2]) || std::isnan(plane[3]));
}

bool isInsideFace(const Scene& scene, const std::vector<size_t>& face, const cv::Point3f& normal,
                  const cv::Point3f& point)
{
    for (size_t k = 0; k < 3; ++k) {
        const cv::Point3f& a = scene.transformedVertices[face[k]];
        const cv::Point3f& b = scene.transformedVertices[face[(k + 1) % 3]];
        // The product is zero on the edge's line and positive on its inner side, provided that the
        // normal follows the winding of the corners.
        if (normal.dot((b - a).cross(point - a)) < insideTolerance)
            return false;
    }
    return true;
}

} // namespace raycasting
