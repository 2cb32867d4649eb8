#include "mesh_utils/Rendering.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "core/MeshMeasures.h"
#include "mesh_utils/TextureCoordinates.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"
#include "utils/utils2d.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float parallelLimit = 1e-8f;
constexpr float insideTolerance = -1e-8f;
constexpr double minSide = 1e-8;

double sideLength(const cv::Point3f& a, const cv::Point3f& b)
{
    const cv::Point3f d = a - b;
    return std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
}

/// The pixel span [floor(min), ceil(max)) of points, clipped to [0, limit] on each axis.
cv::Rect clippedBox(float minX, float minY, float maxX, float maxY, int width, int height)
{
    const int ax = std::clamp(int(std::floor(minX)), 0, width), ay = std::clamp(int(std::floor(minY)), 0, height);
    const int bx = std::clamp(int(std::ceil(maxX)), 0, width), by = std::clamp(int(std::ceil(maxY)), 0, height);
    const int x = std::min(ax, bx), y = std::min(ay, by);
    return {x, y, std::max(ax, bx) - x, std::max(ay, by) - y};
}

/// Colours covered pixels from the texture, one stripe of rows per task.
class ComputeTextureBody : public cv::ParallelLoopBody {
public:
    ComputeTextureBody(const vendrill::Mesh& mesh, const std::vector<cv::Point3f>& transformedVertices,
                       const cv::Rect& rect, const cv::Mat& mask, const cv::Mat& faceIds,
                       const std::vector<cv::Point3f>& hitPoints, cv::Mat& image)
        : mesh(mesh), transformedVertices(transformedVertices), rect(rect), mask(mask), faceIds(faceIds),
          hitPoints(hitPoints), image(image)
    {
        CHECK(mesh.vertices.size() == transformedVertices.size());
        CHECK(mesh.faces.size() == mesh.parametrization.uvMapping.size());
        CHECK(!mesh.parametrization.texture.empty());
        CHECK(mesh.parametrization.texture.type() == CV_8UC3);
    }

    void operator()(const cv::Range& range) const override
    {
        for (int row = range.start; row < range.end; ++row) {
            const uchar* covered = mask.ptr<uchar>(row);
            const int* faces = faceIds.ptr<int>(row);
            cv::Vec3b* out = image.ptr<cv::Vec3b>(row);
            for (int column = 0; column < rect.width; ++column) {
                if (!covered[column])
                    continue;
                const size_t face = size_t(faces[column]);
                const cv::Point2d uv = point2pixel(transformedVertices, mesh.faces, mesh.parametrization.uvMapping,
                                                   face, hitPoints[size_t(row) * size_t(rect.width) + size_t(column)]);
                if (std::isnan(uv.x) || std::isnan(uv.y))
                    continue;
                const cv::Scalar colour = getInterpolatedValue(
                    mesh.parametrization.texture, cv::Point2f(float(uv.x - 0.5), float(uv.y - 0.5)), nullptr);
                for (int c = 0; c < 3; ++c)
                    out[column][c] = cv::saturate_cast<uchar>(colour[c]);
            }
        }
    }

private:
    const vendrill::Mesh& mesh;
    const std::vector<cv::Point3f>& transformedVertices;
    const cv::Rect& rect;
    const cv::Mat& mask;
    const cv::Mat& faceIds;
    const std::vector<cv::Point3f>& hitPoints;
    cv::Mat& image;
};

} // namespace

void renderMesh(const vendrill::Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose, cv::Rect& rect,
                cv::Mat* renderedMask, cv::Mat* renderedFaceIds, cv::Mat* renderedDepth, cv::Mat* renderedImage)
{
    CHECK(!camera.imageSize.empty());
    CHECK(!mesh.vertices.empty());
    CHECK(!mesh.faces.empty());

    std::vector<cv::Point3f> transformedVertices;
    project3dPoints(mesh.vertices, pose, transformedVertices);
    std::vector<cv::Point2f> projected;
    camera.projectPoints(transformedVertices, PoseRT(), projected);

    float minX = std::numeric_limits<float>::max(), minY = minX;
    float maxX = std::numeric_limits<float>::lowest(), maxY = maxX;
    for (const auto& p : projected) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    }
    rect = clippedBox(minX, minY, maxX, maxY, camera.imageSize.width, camera.imageSize.height);
    if (rect.width < 1 || rect.height < 1) {
        LOG(WARNING) << "Empty rendered rect!";
        return;
    }
    for (auto& p : projected)
        p -= cv::Point2f(float(rect.x), float(rect.y));

    cv::Mat mask(rect.size(), CV_8UC1, cv::Scalar(0));
    cv::Mat depth(rect.size(), CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    cv::Mat faceIds(rect.size(), CV_32SC1, cv::Scalar(-1));
    if (renderedMask)
        *renderedMask = mask;
    if (renderedDepth)
        *renderedDepth = depth;
    if (renderedFaceIds)
        *renderedFaceIds = faceIds;
    const bool keepFaces = renderedFaceIds || renderedImage;
    std::vector<cv::Point3f> hitPoints;
    if (renderedImage)
        hitPoints.resize(size_t(rect.width) * size_t(rect.height));

    // The camera refuses distortion and extrinsics here; the rays (x, y, 1) then follow from the intrinsics alone.
    camera.reprojectPoints(cv::Point2f(float(rect.x) + 0.5f, float(rect.y) + 0.5f));
    double fx = 0, fy = 0, cx = 0, cy = 0;
    camera.getIntrinsicParameters(&fx, &fy, &cx, &cy);
    std::vector<cv::Point3f> pixelRays;
    pixelRays.reserve(size_t(rect.width) * size_t(rect.height));
    for (int row = 0; row < rect.height; ++row)
        for (int column = 0; column < rect.width; ++column)
            pixelRays.emplace_back(float((rect.x + column + 0.5 - cx) / fx), float((rect.y + row + 0.5 - cy) / fy),
                                   1.f);

    for (size_t faceIndex = 0; faceIndex < mesh.faces.size(); ++faceIndex) {
        const auto& face = mesh.faces[faceIndex];
        CHECK(mesh.faces[faceIndex].size() == 3);
        const cv::Point2f &p0 = projected[face[0]], &p1 = projected[face[1]], &p2 = projected[face[2]];
        const cv::Rect box =
            clippedBox(std::min({p0.x, p1.x, p2.x}), std::min({p0.y, p1.y, p2.y}), std::max({p0.x, p1.x, p2.x}),
                       std::max({p0.y, p1.y, p2.y}), rect.width, rect.height);
        if (box.width < 1 || box.height < 1)
            continue;
        const cv::Point3f &q0 = transformedVertices[face[0]], &q1 = transformedVertices[face[1]],
                          &q2 = transformedVertices[face[2]];
        if (sideLength(q0, q1) < minSide || sideLength(q1, q2) < minSide || sideLength(q0, q2) < minSide)
            continue;
        const cv::Vec4f plane = vendrill::face2plane(transformedVertices, face);
        if (std::isnan(plane[0]) || std::isnan(plane[1]) || std::isnan(plane[2]) || std::isnan(plane[3]))
            continue;
        const cv::Point3f n(plane[0], plane[1], plane[2]);
        const cv::Point3f e0 = q1 - q0, e1 = q2 - q1, e2 = q0 - q2;
        for (int row = box.y; row < box.y + box.height; ++row) {
            uchar* covered = mask.ptr<uchar>(row);
            float* depths = depth.ptr<float>(row);
            int* ids = faceIds.ptr<int>(row);
            for (int column = box.x; column < box.x + box.width; ++column) {
                const size_t pixel = size_t(row) * size_t(rect.width) + size_t(column);
                const cv::Point3f& ray = pixelRays[pixel];
                const float denominator = n.dot(ray);
                if (std::abs(denominator) < parallelLimit)
                    continue;
                const float t = -plane[3] / denominator;
                if (t < 0)
                    continue;
                const cv::Point3f hit = t * ray;
                if (n.dot(e0.cross(hit - q0)) < insideTolerance || n.dot(e1.cross(hit - q1)) < insideTolerance ||
                    n.dot(e2.cross(hit - q2)) < insideTolerance)
                    continue;
                const float z = hit.z;
                if (covered[column] && !(z < depths[column]))
                    continue;
                covered[column] = 255;
                depths[column] = z;
                if (keepFaces)
                    ids[column] = int(faceIndex);
                if (renderedImage)
                    hitPoints[pixel] = hit;
            }
        }
    }

    if (renderedImage) {
        *renderedImage = cv::Mat::zeros(rect.size(), CV_8UC3);
        ComputeTextureBody body(mesh, transformedVertices, rect, mask, faceIds, hitPoints, *renderedImage);
        cv::parallel_for_(cv::Range(0, rect.height), body);
    }
}
