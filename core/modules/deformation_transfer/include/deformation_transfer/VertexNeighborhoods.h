#pragma once
// Neighbour lists over the vertices of a mesh, the base of every deformation system here. A list may hold a vertex
// twice (a pair in one grid cell is found from both ends), and every entry is mirrored: K appears in the list of D as
// often as D appears in the list of K.
#include "utils/geometry.h"

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <vector>

using VertexNeighborhoods = std::vector<std::vector<size_t>>;

/// One list per vertex: the pairs that share a face, and with a positive radius (units of the coordinates) the pairs
/// strictly closer than it, found on a grid whose cell edge is the radius. A face pair shorter than the radius is left
/// to the grid search, which looks at a vertex's own cell and the seven on its positive side; a short face pair the
/// grid cannot see is entered once by the face pass.
void computeVerticesNeighborhoods(const std::vector<cv::Point3f>& vertices,
                                  const std::vector<std::vector<size_t>>& faces, VertexNeighborhoods& neighborhoods,
                                  float radius);

/// Per vertex: true when no vertex of its connected piece (through the lists) has `hasTerm` set. Such a piece leaves
/// a deformation system without anything to hold it, so solvers give it no displacement.
std::vector<bool> findPiecesWithoutTerm(const VertexNeighborhoods& neighborhoods, const std::vector<bool>& hasTerm);
