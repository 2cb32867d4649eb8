#pragma once

#include <opencv2/core/types.hpp>

#include <cstdint>
#include <utility>
#include <vector>

/// Adds 1 to the counter of every face seen in an orthographic view along +z (smaller z is nearer) of vertices
/// already in the view's frame. Faces turned away (normal z >= 0) or with all corners in `alreadyCulledVertices`
/// are culled; the rest are tested pairwise for occlusion where their projected boxes overlap.
void computeOrthogonalVisibility(const std::vector<cv::Point3f>& vertices_camera,
                                 const std::vector<std::vector<size_t>>& faces,
                                 std::vector<uint64_t>& visibilityAccumulator,
                                 const std::vector<bool>* alreadyCulledVertices = nullptr);

/// Which of two overlapping triangles hides the other, from their planes (a, b, c, d): 0 the second is hidden,
/// 1 the first, 2 or 4 both (crossing planes), 3 neither (they only meet at the shared corner).
int checkTrianglesOcclusionByPlanes(const std::vector<cv::Point2d>& triangle1, const cv::Vec4f& plane1,
                                    const std::vector<cv::Point2d>& triangle2, const cv::Vec4f& plane2,
                                    const std::pair<int, int>* sharedCorner);
