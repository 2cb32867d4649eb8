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
