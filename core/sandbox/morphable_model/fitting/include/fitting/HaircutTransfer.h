#pragma once
// Meshes that hang on the head template (haircuts, hats) following the template's deformation vertex by vertex.
#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

/// Moves every vertex so that its signed distances from the tangent planes of all template vertices stay as they
/// were before the deformation (plus `offset` along the deformed normals), near template vertices weighing far more
/// (1 / distance^3, distances clamped at 1 mm). Throws when the template lists differ in length, and when the
/// template normals near a vertex do not span space; vertices are then left as they were.
void transferTransform_hair(const std::vector<cv::Point3f>& initialVertices,
                            const std::vector<std::vector<size_t>>& faces,
                            const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>& vertices,
                            float offset);
