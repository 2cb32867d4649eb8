#pragma once
// Carrying a change of shape known in template space onto an avatar mesh, and the cartoon-style head built on it.
#include "core/Mesh.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

/// Adds to the vertices the smooth part of the difference `templateVertices` - `vertices` (as a bi-Laplacian over
/// the template's neighbour lists sees it), each vertex held back by its weight; a vertex of weight 0 also gets
/// springs to its neighbours of strength springWeight / max(distance, minDistance)^2. Throws on differing lengths,
/// and when a connected piece of the neighbour graph has no positive weight (its displacement is then undefined).
void transferStylization(std::vector<cv::Point3f>& vertices, const std::vector<cv::Point3f>& templateVertices,
                         const std::vector<float>& verticesWeights, const std::vector<std::vector<size_t>>& faces,
                         float radius, float springWeight, float minDistance);

/// Drops, in both lists, every pair with a NaN coordinate on either side; infinite values stay.
void cleanLandmarks(std::vector<cv::Point2f>& landmarks2d, std::vector<cv::Point3f>& landmarks3d);

/// Turns the head mesh (its first vertices follow "template_final.ply" of the folder) into a cartoon-style head with
/// the folder's full head and neck templates and its cartoon shape modification, then blends:
/// result = original * (1 - coeff) + stylized * coeff. The vertex count and faces stay.
void runMeshStylization(vendrill::Mesh& mesh, std::string folder, float coeff);
