#pragma once

#include "utils/meshLists.h"

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <vector>

namespace vendrill {
class Mesh;
}

// Faces are lists of vertex indices with cyclic corners; a face is degenerate when a corner equals the next one.
// Vertices are "equal" only when all three coordinates compare equal as floats (NaN equals nothing).

bool isFaceDegenerated(const std::vector<size_t>& face);

/// Keeps the vertices that some face uses, in their order, and renumbers the faces; the plain-list helper of utils.
using vendrill::removeUnreferencedVertices;

/// Collapses every face whose edges are all at most `maxEdgeLength` into a vertex at its centroid, drops small and
/// degenerate faces and compacts the vertices.
void removeSmallFaces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces, float maxEdgeLength);

/// Removes every face whose edges all belong to one other face, and that other face too (both copies go).
void removeDublicatedFaces(std::vector<std::vector<size_t>>& faces,
                           std::vector<std::vector<cv::Point2d>>* uvMapping = nullptr);

/// Points every corner at the first vertex equal to its own; the vertex list is unchanged (compact afterwards).
void mergeCloseVertices(const std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces);

/// Welds equal vertices (bucketed by cells of `cellSize`), compacts them and drops faces that became degenerate,
/// moving the last live face into the gap.
void mergeSameVertices(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces, float cellSize,
                       std::vector<std::vector<cv::Point2d>>* uvMapping = nullptr,
                       std::vector<size_t>* oldToNewIndices = nullptr, std::vector<size_t>* newToOldIndices = nullptr);

/// Components of faces joined through shared vertices, numbered by their first face; each holds copies of its faces.
void findMeshConnectedComponents(size_t verticesCount, const std::vector<std::vector<size_t>>& faces,
                                 std::vector<std::vector<std::vector<size_t>>>& connectedComponents,
                                 std::vector<size_t>* faceComponentIndices = nullptr);

/// Components of face indices joined through shared edges (any shared vertex pair of the faces).
void findMeshConnectedByFaceComponents(const std::vector<std::vector<size_t>>& faces,
                                       std::vector<std::vector<size_t>>& components,
                                       std::vector<int>* faceComponentIndices = nullptr);

/// Reduces the mesh to its largest component, or its largest watertight one when that, times `watertightFactor`,
/// has more faces than the largest. Every per-vertex list (normals, colours, weights, blendshapes) is compacted with
/// the vertices. The other faces go to `restMesh`, which must have none, with the same per-vertex data.
void selectMaxConnectedComponent(vendrill::Mesh& mesh, vendrill::Mesh* restMesh, bool preferWatertight,
                                 size_t watertightFactor);

/// Without `keepBestPieces`, drops the pieces with fewer than `minFacesCount` faces or a radius below
/// `minPieceSize`; with it, keeps only the largest, the widest and (with weights) the best-weighted and heaviest
/// pieces. Faces come out grouped by piece. A result without faces leaves the mesh as it was.
void RemoveIsolatedPieces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                          size_t minFacesCount, float minPieceSize, bool keepBestPieces,
                          const std::vector<float>* verticesWeightsPtr = nullptr);
