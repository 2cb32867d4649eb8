#pragma once

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <vector>

/// Splits the longest edges of a triangle mesh at their midpoints, longest first, until no edge is longer than
/// `maxEdgeFactor` times the mean edge length or the face count reaches `maxFacesCount` (tested before each split).
/// With `flipEdges`, an edge between two nearly coplanar triangles of a convex quadrilateral is flipped and its
/// midpoint placed in one of the two new triangles. Texture coordinates follow; nothing is removed.
void divideMeshFaces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                     std::vector<std::vector<cv::Point2d>>* uvMapping, float maxEdgeFactor, size_t maxFacesCount,
                     bool flipEdges);

/// Whether the edge p1-p2 between triangles (p1, p2, p3) and (p2, p1, p4) may be flipped: it is at least
/// `minLengthRatio` times the other diagonal, the normals agree to `minNormalsCos` (either facing) and both
/// diagonals split the quadrilateral into the same area (to `maxAreaDifference`).
bool checkFaceFlip(const cv::Point3f& p1, const cv::Point3f& p2, const cv::Point3f& p3, const cv::Point3f& p4,
                   float minLengthRatio, float minNormalsCos, float maxAreaDifference);
