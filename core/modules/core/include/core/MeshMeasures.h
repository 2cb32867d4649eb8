#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vendrill {

class Mesh;

/// Centre and signed volume (positive for outward faces) of the solid a closed triangle mesh encloses; faces
/// that are not triangles are logged and skipped.
void calcCenterOfMass(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                      cv::Point3f& centre, float* volume);
cv::Point3f computeFaceCenter(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face);
void computeFaceCenters(const Mesh& mesh, std::vector<cv::Point3f>& centres);
/// The triangle's plane with a unit normal; four NaNs for a degenerate triangle.
cv::Vec4f face2plane(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face);
void getFaceVertices(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     size_t faceIndex, std::vector<cv::Point3f>& corners);
void getFaceVertices(const Mesh& mesh, size_t faceIndex, std::vector<cv::Point3f>& corners);
/// Component-wise extremes; the points must not be empty.
void computeBBox(const std::vector<cv::Point3f>& points, cv::Point3f* minimum, cv::Point3f* maximum);
/// (0, 0, 0) with a warning for no points.
cv::Point3_<double> meanPoint(const std::vector<cv::Point3f>& points);
void scaleModelPivot(std::vector<cv::Point3f>& points, float scale, cv::Point3f pivot);
/// Scales about the mean; a scale that is not positive is refused with a log line.
void scaleModel(std::vector<cv::Point3f>& points, float scale);
/// An 8-bit BGR image becomes BGRA; anything but 8-bit four channels then fails a check.
void cvtTextureToBGRA(cv::Mat& texture);

} // namespace vendrill

namespace vendrill {

/// (alpha, beta, gamma) of the point's projection onto the triangle's plane, the weights of corners 0, 1, 2 summing
/// to 1; a point more than 0.1 from the plane is logged and refused.
cv::Point3f findBarycentricCoordinates(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face,
                                       const cv::Point3f& point);
/// Rasterises the face (2D positions indexed by vertex) into a mask of its rounded bounding rectangle, whose
/// top-left pixel goes to `topLeft`; optionally the perimeter over the area (at least 0.1).
void computeFaceProjectionMask(const std::vector<size_t>& face, const std::vector<cv::Point2f>& positions,
                               cv::Mat& mask, cv::Point& topLeft, double* perimeterRatio);

} // namespace vendrill
