#pragma once
// What the two mesh renderers share: the mesh moved into the camera, its pixel rectangle, one ray per pixel of it,
// and the per-face boxes and planes that the rays are cast against.

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vendrill {
class Mesh;
}
class PinholeCamera;
class PoseRT;

namespace raycasting {

/// The pixel span [floor(min), ceil(max)) of a box, clipped to [0, limit] on each axis.
cv::Rect clippedBox(float minX, float minY, float maxX, float maxY, int width, int height);

struct Scene {
    /// The mesh's vertices in camera coordinates.
    std::vector<cv::Point3f> transformedVertices;
    /// Their pixels, relative to the rectangle's corner.
    std::vector<cv::Point2f> projected;
    /// One ray (x, y, 1) per rectangle pixel through its centre, row by row.
    std::vector<cv::Point3f> pixelRays;
};

/// Moves and projects the mesh and sets `rect` to the part of the image its vertices cover. Returns false, with no
/// rays made, when that part is empty. The camera must have neither distortion nor extrinsics.
bool prepareScene(const vendrill::Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose, cv::Rect& rect,
                  Scene& scene);

/// The pixels of the rectangle that the face's projection may cover. The face must be a triangle.
cv::Rect faceBox(const Scene& scene, const std::vector<size_t>& face, const cv::Rect& rect);

/// The face's plane in camera coordinates, or false for a face too small or too thin to have one.
bool facePlane(const Scene& scene, const std::vector<size_t>& face, cv::Vec4f& plane);

/// Whether a point of the face's plane lies inside the face, edges included (to a tolerance of 1e-8).
bool isInsideFace(const Scene& scene, const std::vector<size_t>& face, const cv::Point3f& normal,
                  const cv::Point3f& point);

} // namespace raycasting
