#pragma once

// Mesh helpers on plain vertex and face lists. A face lists vertex indices; the normal of a triangle (p0, p1, p2) is
// (p1 - p0) x (p2 - p0), so its corners run counter-clockwise seen from the side it points to.

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <vector>

namespace vendrill {

inline constexpr size_t triangleVerticesCount = 3;

/// The unnormalised normal of a triangle; its length is twice the area. Other faces fail a check.
cv::Point3f computeFaceNormal(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face);

/// Drops the vertices that no face uses and renumbers the faces; the survivors keep their order. The optional
/// weights (one per vertex) are compacted alike, and `keptIndices` receives each survivor's old index.
void removeUnreferencedVertices(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                                std::vector<float>* verticesWeights = nullptr,
                                std::vector<size_t>* keptIndices = nullptr);

} // namespace vendrill
