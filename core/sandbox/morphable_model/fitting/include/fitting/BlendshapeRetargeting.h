#pragma once
// Per-vertex vector fields (blendshape offsets) carried from the head template onto a mesh whose surface lies on or
// within 1 mm of the template's but whose vertices are its own. A mesh vertex near the template takes the value of a
// coinciding template vertex or interpolates it inside the nearest template triangle; the rest are filled by a
// membrane interpolation over the mesh's vertex neighbourhoods.
#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

using VertexShapes = std::vector<std::vector<cv::Point3f>>;

/// Values weaken with the distance to the template surface and with the neighbourhood steps from an exactly
/// coinciding vertex; vertices more than four steps away are re-solved. `deltaVertices` receives one list per
/// template shape with one value per mesh vertex; the template shapes come back with the interpolated values
/// appended. A piece of the mesh that nothing ties to the template gets zero.
void transferBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                         const std::vector<cv::Point3f>& templateVertices,
                         const std::vector<std::vector<size_t>>& templateFaces, VertexShapes& templateShapes,
                         VertexShapes& deltaVertices);

/// Keeps every template value found and interpolates only the vertices that found none; every shape is replaced by
/// its list of one value per mesh vertex.
void retargetBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                         const std::vector<cv::Point3f>& templateVertices,
                         const std::vector<std::vector<size_t>>& templateFaces, VertexShapes& shapes);
