#pragma once

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <vector>

/// Splits the border-edge graph (per vertex, its border neighbours; symmetric) into closed contours of at least
/// `minContourLength` vertices, appended to `contours`. The lists are consumed (reordered).
void findInitialHoleContours(std::vector<std::vector<size_t>>& borderNeighbors,
                             std::vector<std::vector<size_t>>& contours, size_t minContourLength);

/// Cleans the borders of a freshly cut mesh: drops fin triangles hanging on a border by two edges, closes notches
/// narrower than `maxGap` with new faces (texture rows follow), smooths the contours and compacts the vertices.
/// A result without faces, or a cancellation, leaves the mesh exactly as it was.
void refineBorders(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                   std::vector<std::vector<cv::Point2d>>* uvMapping, float maxGap);

/// `refineBorders` with a gap of 0.02 on every edge-connected piece on its own.
void refineBordersOnConnectedComponents(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                                        std::vector<std::vector<cv::Point2d>>* uvMapping);

/// Per contour point, the arc length from the first point over the whole length (0 for a single point).
std::vector<float> getScales(const std::vector<size_t>& contour, const std::vector<cv::Point3f>& vertices);

/// Moves the interior points of the open contour so that their relative arc-length positions equal those the
/// contour has on `referenceVertices`; the ends stay.
void refindAlongContour(const std::vector<size_t>& contour, const std::vector<cv::Point3f>& referenceVertices,
                        std::vector<cv::Point3f>& vertices);
