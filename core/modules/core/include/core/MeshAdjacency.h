#pragma once

#include "utils/meshLists.h"

#include <opencv2/core/types.hpp>

#include <map>
#include <utility>
#include <vector>

namespace vendrill {

class Mesh;

/// (smaller vertex, larger vertex) -> the ascending faces that contain both; every pair of a face's corners.
using EdgeToFaces = std::map<std::pair<size_t, size_t>, std::vector<size_t>>;

/// Area-weighted unit normals, one per vertex; NaN for a vertex of no usable triangle.
void computeVerticesNormals(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                            std::vector<cv::Point3f>& normals);
/// Adds every face to the entries of its vertex pairs; the map is not emptied first.
void computeEdgeToFacesMap(const std::vector<std::vector<size_t>>& faces, EdgeToFaces& edgeToFaces);
/// No vertex pair of a face belongs to that face alone.
bool isMeshWatertight(const std::vector<std::vector<size_t>>& faces);
/// The sorted distinct vertices of single-face pairs, merged with what `boundary` holds.
void computeBoundaryVertices(const std::vector<std::vector<size_t>>& faces, std::vector<size_t>& boundary);
/// Per vertex, its neighbours along the faces' sides, in order of discovery.
void computeVerticesAdjacency(Mesh& mesh, std::vector<std::vector<size_t>>& adjacency);

} // namespace vendrill
