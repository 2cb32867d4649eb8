/*
 * Flags which mesh faces a camera sees, by clearing the flags of faces that fail a chain of tests
 * against a rendering of the mesh. The mesh is moved into the camera's frame and projected once,
 * and the tests share that view. Occlusion and image border come first and their result is copied
 * to the second list; the normal test then applies a separate threshold to each list, and the
 * optional depth edge test touches the first list. No test sets a flag again. Face ids, region and
 * depth are indexed relative to the rectangle, projections relative to the whole image.
 */
#include "mesh_utils/Visibility.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "utils/PinholeCamera.h"
#include "utils/Pose.h"
#include "utils/PoseRT.h"
#include "utils/depth.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <optional>

namespace {

// In pixels: in an image 640 wide, a corner must have x above 4 and below 636 to pass.
constexpr float borderMargin = 4;
constexpr float nearestDepth = 0.1f;
constexpr double unitTolerance = 0.001;

/// The plane z = a x + b y + c through three projected corners, by Cramer's rule; empty when they are collinear.
std::optional<cv::Vec3f> depthPlane(const cv::Point2f p[3], const float z[3])
{
    const cv::Matx33f m(p[0].x, p[0].y, 1, p[1].x, p[1].y, 1, p[2].x, p[2].y, 1);
    const double det = cv::determinant(cv::Matx33d(m));
    // The determinant is twice the signed area of the projected triangle, so zero means a face
    // seen edge-on. The negated comparison also catches NaN. Corners (0, 0), (4, 0), (0, 2) give
    // 8, and depths 1, 3, 2 there give the plane 0.5 x + 0.5 y + 1.
    if (!(std::abs(det) > 0)) {
        LOG(WARNING) << "Wrong system: " << cv::Mat(m) << " " << cv::Mat(cv::Matx31f(z[0], z[1], z[2]));
        return std::nullopt;
    }
    const cv::Matx33d inverse = cv::Matx33d(m).inv(cv::DECOMP_LU);
    const cv::Vec3d abc = inverse * cv::Vec3d(z[0], z[1], z[2]);
    return cv::Vec3f(float(abc[0]), float(abc[1]), float(abc[2]));
}

/// A zeroed 8-bit view of the given size on a buffer that grows as needed, so that faces cost no allocation.
cv::Mat scratchView(cv::Mat& buffer, cv::Size size)
{
    // Each dimension grows separately and never shrinks: a 10 x 50 buffer asked for 20 rows and 30
    // columns becomes 20 x 50.
    if (buffer.rows < size.height || buffer.cols < size.width)
        buffer.create(std::max(buffer.rows, size.height), std::max(buffer.cols, size.width), CV_8UC1);
    // The view shares the buffer's memory, so the next call may overwrite it. Finish with one view
    // before asking for another.
    cv::Mat view = buffer(cv::Rect(cv::Point(0, 0), size));
    view.setTo(0);
    return view;
}

// Returns the share of the face's drawn pixels that show it, from 0 to 1, or -1 when its box
// within the rectangle is empty. Pixels with NaN depth are not counted at all, whereas pixels
// outside the region count as unseen and lower the share.
float visibleFraction(size_t faceIndex, const cv::Point2f p[3], const cv::Vec3f& plane, const cv::Rect& rect,
                      const cv::Mat& faceIds, const cv::Mat& region, const cv::Mat& depth, float depthTolerance,
                      cv::Mat& buffer)
{
    const float minX = std::min({p[0].x, p[1].x, p[2].x}), maxX = std::max({p[0].x, p[1].x, p[2].x});
    const float minY = std::min({p[0].y, p[1].y, p[2].y}), maxY = std::max({p[0].y, p[1].y, p[2].y});
    // Clamping keeps the box inside the rectangle, so the lookups below stay within the images. A
    // span from 2.3 to 5.6 becomes columns 2 to 5.
    const int x0 = std::clamp(int(std::floor(minX)), 0, rect.width),
              x1 = std::clamp(int(std::ceil(maxX)), 0, rect.width);
    const int y0 = std::clamp(int(std::floor(minY)), 0, rect.height),
              y1 = std::clamp(int(std::ceil(maxY)), 0, rect.height);
    const cv::Rect box(std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0));
    if (box.area() <= 0)
        return -1;
    cv::Mat drawn = scratchView(buffer, box.size());
    cv::Point corners[3];
    for (int k = 0; k < 3; ++k)
        corners[k] = cv::Point(cvRound(p[k].x) - box.x, cvRound(p[k].y) - box.y);
    cv::fillConvexPoly(drawn, corners, 3, cv::Scalar(255), cv::LINE_8, 0);
    double sum = 0;
    int count = 0;
    for (int row = 0; row < box.height; ++row) {
        const uchar* inside = drawn.ptr<uchar>(row);
        const int y = box.y + row;
        for (int column = 0; column < box.width; ++column) {
            if (!inside[column])
                continue;
            const int x = box.x + column;
            const float rendered = depth.at<float>(y, x);
            if (std::isnan(rendered))
                continue;
            ++count;
            if (!region.at<uchar>(y, x))
                continue;
            const int id = faceIds.at<int>(y, x);
            // A pixel carrying the face's own id counts in full, whatever its depth.
            if (id == int(faceIndex))
                sum += 1;
            else if (depthTolerance > 0 && id >= 0) {
                // Another face won this pixel, so credit falls linearly with the distance behind
                // it, which lets nearly coincident faces both count as seen. With tolerance 0.02,
                // own depth 2.015 and rendered 2.0, the pixel adds 0.25; a face in front is capped
                // at 1.
                const float own = plane[0] * float(x) + plane[1] * float(y) + plane[2];
                sum += std::min(1.f, std::max(0.f, 1 - (own - rendered) / depthTolerance));
            }
        }
    }
    // With no pixel to judge by, the face counts as fully visible.
    return count == 0 ? 1.f : float(sum / count);
}

/// The mesh in the camera's frame: its points, their normals and their projections into the image.
struct CameraView {
    std::vector<cv::Point3f> points, normals;
    std::vector<cv::Point2f> projected;
};

/// Hides the faces of which less than `minVisibleRatio` shows in the rendering within the region.
void hideOccludedFaces(const vendrill::Mesh& mesh, const CameraView& view, const cv::Rect& rect,
                       const cv::Mat& renderedFaceIds, const cv::Mat& region, const cv::Mat& renderedDepth,
                       float depthTolerance, float minVisibleRatio, cv::Mat& buffer, std::vector<uchar>& visibleFaces)
{
    const cv::Point2f origin(float(rect.x), float(rect.y));
    for (size_t faceIndex = 0; faceIndex < mesh.faces.size(); ++faceIndex) {
        const auto& face = mesh.faces[faceIndex];
        CHECK(mesh.faces[faceIndex].size() == 3);
        cv::Point2f p[3];
        float z[3];
        for (int k = 0; k < 3; ++k) {
            // Projections are in image pixels, the rendered maps start at the rectangle's corner.
            p[k] = view.projected[face[size_t(k)]] - origin;
            z[k] = view.points[face[size_t(k)]].z;
        }
        const auto plane = depthPlane(p, z);
        // An edge-on face has no depth plane and keeps its flag; the later tests may still hide
        // it.
        if (!plane)
            continue;
        const float fraction =
            visibleFraction(faceIndex, p, *plane, rect, renderedFaceIds, region, renderedDepth, depthTolerance, buffer);
        // The -1 of a face outside the rectangle must not read as a low share, so only measured
        // fractions hide a face.
        if (fraction >= 0 && fraction < minVisibleRatio)
            visibleFaces[faceIndex] = 0;
    }
}

/// Hides the faces with a corner near the image's border or nearer to the camera than it sees.
void hideFacesAtTheBorder(const vendrill::Mesh& mesh, const CameraView& view, const cv::Size& image,
                          std::vector<uchar>& visibleFaces)
{
    for (size_t faceIndex = 0; faceIndex < mesh.faces.size(); ++faceIndex)
        for (size_t v : mesh.faces[faceIndex]) {
            const cv::Point2f& q = view.projected[v];
            // One failing corner is enough to hide the face. The depth limit also rejects corners
            // behind the camera, whose z is negative.
            if (q.x <= borderMargin || q.y <= borderMargin || q.x + borderMargin >= float(image.width) ||
                q.y + borderMargin >= float(image.height) || view.points[v].z < nearestDepth)
                visibleFaces[faceIndex] = 0;
        }
}

/// Hides, in each list, the faces with a corner whose unit normal turns from the camera past its threshold; a
/// corner without a unit normal hides nothing.
void hideFacesTurnedAway(const vendrill::Mesh& mesh, const CameraView& view, float normalThreshold,
                         float normalThreshold2, std::vector<uchar>& visibleFaces, std::vector<uchar>& visibleFaces2)
{
    for (size_t faceIndex = 0; faceIndex < mesh.faces.size(); ++faceIndex)
        for (size_t v : mesh.faces[faceIndex]) {
            const cv::Point3f& n = mesh.verticesNormals[v];
            // Length is tested on the mesh's own normal, direction on the rotated one. The negated
            // comparison also skips NaN normals.
            if (!(std::abs(std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z) - 1) <= unitTolerance))
                continue;
            if (view.normals[v].z < normalThreshold)
                visibleFaces[faceIndex] = 0;
            if (view.normals[v].z < normalThreshold2)
                visibleFaces2[faceIndex] = 0;
        }
}

/// Hides the visible faces that touch a depth edge of the rendering, dilated `borderDilation` times.
void hideFacesOnDepthEdges(const vendrill::Mesh& mesh, const CameraView& view, const cv::Rect& rect,
                           const cv::Mat& renderedDepth, float depthEdgeThreshold, int borderDilation, cv::Mat& buffer,
                           std::vector<uchar>& visibleFaces)
{
    cv::Mat edges;
    findDepthEdges(renderedDepth, depthEdgeThreshold, edges);
    // Each pass widens the edges by one pixel on every side, so two passes reach as far as a 5 x 5
    // square.
    for (int i = 0; i < borderDilation; ++i)
        cv::dilate(edges, edges, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
    for (size_t faceIndex = 0; faceIndex < mesh.faces.size(); ++faceIndex) {
        if (!visibleFaces[faceIndex])
            continue;
        // The face drawn over its rounded corners' bounding rectangle, in image pixels.
        cv::Point corners[3];
        for (int k = 0; k < 3; ++k)
            corners[k] = cv::Point(cvRound(view.projected[mesh.faces[faceIndex][size_t(k)]].x),
                                   cvRound(view.projected[mesh.faces[faceIndex][size_t(k)]].y));
        const int left = std::min({corners[0].x, corners[1].x, corners[2].x});
        const int top = std::min({corners[0].y, corners[1].y, corners[2].y});
        // The added 1 counts both end pixels: corners from x = 3 to x = 7 need 5 columns.
        const cv::Rect bounds(left, top, std::max({corners[0].x, corners[1].x, corners[2].x}) - left + 1,
                              std::max({corners[0].y, corners[1].y, corners[2].y}) - top + 1);
        const cv::Point corner = bounds.tl();
        for (auto& c : corners)
            c -= corner;
        cv::Mat faceMask = scratchView(buffer, bounds.size());
        cv::fillConvexPoly(faceMask, corners, 3, cv::Scalar(255));
        bool touches = false;
        for (int row = 0; row < faceMask.rows && !touches; ++row)
            for (int column = 0; column < faceMask.cols && !touches; ++column) {
                if (!faceMask.at<uchar>(row, column))
                    continue;
                // The bounds are not clipped to the rectangle, so each pixel is moved into its
                // coordinates and checked before the edge lookup.
                const int x = corner.x + column - rect.x, y = corner.y + row - rect.y;
                touches = x >= 0 && y >= 0 && x < rect.width && y < rect.height && edges.at<uchar>(y, x);
            }
        if (touches)
            visibleFaces[faceIndex] = 0;
    }
}

} // namespace

void computeVisibility(const vendrill::Mesh& mesh, const PinholeCamera& camera, const Pose& pose,
                       const cv::Mat& renderedFaceIds, const cv::Mat& regionMask, const cv::Mat& renderedDepth,
                       cv::Rect rect, std::vector<uchar>& visibleFaces, std::vector<uchar>& visibleFaces2,
                       float normalThreshold, float normalThreshold2, float depthTolerance, float minVisibleRatio,
                       bool filterBorderFaces, float depthEdgeThreshold, int borderDilation, const cv::Mat& mask)
{
    const size_t facesCount = mesh.faces.size();
    // Without a rendering nothing can be tested, so entries added here start as hidden.
    if (rect.width * rect.height < 1) {
        visibleFaces.resize(facesCount, 0);
        visibleFaces2.resize(facesCount, 0);
        return;
    }
    CHECK(renderedDepth.size() == rect.size() && renderedDepth.type() == CV_32FC1)
        << "the occlusion test needs the rendered depth of the rectangle";
    // The pixel lookups read these maps with fixed element types and the rectangle's indices, so
    // type and size must match.
    CHECK(renderedFaceIds.size() == rect.size() && renderedFaceIds.type() == CV_32SC1);
    CHECK(regionMask.size() == rect.size() && regionMask.type() == CV_8UC1);
    // Cloned because the mask is combined in place, which would otherwise write into the caller's
    // pixels.
    cv::Mat region = regionMask.clone();
    if (!mask.empty()) {
        CHECK(mask.size() == camera.imageSize);
        CHECK(mask.type() == CV_8UC1);
        // The mask covers the whole image, so it is cropped to the rectangle, which must lie
        // inside it.
        cv::bitwise_and(region, mask(rect), region);
    }
    CameraView view;
    pose.transformPointsWithNormalsFromGlobalToLocalCoordinateSystem(mesh.vertices, mesh.verticesNormals, view.points,
                                                                     view.normals);
    camera.projectPoints(view.points, PoseRT(), view.projected);
    // Only entries added by resize get 255; those already in the list keep their value.
    visibleFaces.resize(facesCount, 255);
    cv::Mat buffer;
    hideOccludedFaces(mesh, view, rect, renderedFaceIds, region, renderedDepth, depthTolerance, minVisibleRatio, buffer,
                      visibleFaces);
    // Must precede the depth edge test: it leaves faces whose corners lie inside the image, which
    // bounds the mask drawn for each.
    hideFacesAtTheBorder(mesh, view, camera.imageSize, visibleFaces);
    // The second list starts from the two tests above. If a caller passes one vector for both,
    // both normal thresholds act on it and the larger decides.
    if (&visibleFaces2 != &visibleFaces)
        visibleFaces2 = visibleFaces;
    hideFacesTurnedAway(mesh, view, normalThreshold, normalThreshold2, visibleFaces, visibleFaces2);
    if (filterBorderFaces)
        hideFacesOnDepthEdges(mesh, view, rect, renderedDepth, depthEdgeThreshold, borderDilation, buffer,
                              visibleFaces);
}
