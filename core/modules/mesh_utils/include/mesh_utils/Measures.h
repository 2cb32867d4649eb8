#pragma once

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <vector>

namespace vendrill {
class Mesh;
}

/// Signed volume of a closed triangle mesh, positive when its faces run counter-clockwise seen from outside.
float calcVolume(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces);

/// Extent along x, y and z; (0, 0, 0) for no points.
void findModelSize(const std::vector<cv::Point3f>& vertices, cv::Point3f& modelSize);

/// The middle of the widest gap between vertex heights within [minZ, maxZ], the band's margins included; on equal
/// widths the lower margin, then the upper one, then the lowest interior gap wins.
float findBestCutZ(const std::vector<cv::Point3f>& vertices, float minZ, float maxZ);

/// Whether the ray from `rayOrigin` along `rayDirection` (t >= 0) meets the triangle, edges included.
bool rayIntersectsFace(const std::vector<cv::Point3f>& vertices, const cv::Point3f& rayOrigin,
                       const cv::Point3f& rayDirection, const std::vector<size_t>& face,
                       cv::Point3f* intersection = nullptr);

/// Appends `other` to `mesh` with the two textures side by side (BGRA, `other` to the right) and the texture
/// coordinates moved to match; `normalizedUv` says they are fractions, else texture pixels. With `mergeVertices`,
/// equal vertices are welded and the blendshapes follow.
void mergeMeshes(vendrill::Mesh& mesh, vendrill::Mesh& other, bool normalizedUv, bool mergeVertices);
