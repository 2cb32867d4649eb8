#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

namespace vendrill {

class Mesh;

// Exact matching: points match when x, y and z compare equal as floats (0 matches -0, NaN matches nothing).

/// For each point of `src`, the ascending indices of the equal points of `dst`, or the single value SIZE_MAX.
void mapPointClouds(const std::vector<cv::Point3f>& src, const std::vector<cv::Point3f>& dst,
                    std::vector<std::vector<size_t>>& mapping);
/// The smallest equal point of `dst`, or SIZE_MAX; several equal points are logged.
void mapPointClouds(const std::vector<cv::Point3f>& src, const std::vector<cv::Point3f>& dst,
                    std::vector<size_t>& mapping);
/// For each face of `a`, the face of `b` with exactly the same centre, or SIZE_MAX.
void mapMeshFaces(const Mesh& a, const Mesh& b, std::vector<size_t>& mapping);
/// The sub-mesh of the faces of `a` that `b` lacks.
void findFacesDifference(const Mesh& a, const Mesh& b, Mesh& out);
/// `mesh_1` with the faces of `mesh_2` appended; vertices of the second that equal vertices of the first are
/// welded to them, and the second texture goes below the first in the combined one. Neither may have normals.
void joinMeshes(const Mesh& mesh_1, const Mesh& mesh_2, Mesh& result);

// Face selections come out sorted and without repeats; the optional outputs are a face list and the sub-mesh of
// those faces (all vertices kept). Face and vertex indices are checked against the mesh.

/// The faces reachable from the seeds through shared edges.
void selectConnectedComponents(const Mesh& mesh, const std::vector<size_t>& seeds, std::vector<size_t>* facesOut,
                               Mesh* meshOut);
/// The selection grown by one ring (or `rings`, at least one) of faces sharing an edge.
void dilateSelection(const Mesh& mesh, const std::vector<size_t>& selection, std::vector<size_t>* facesOut,
                     Mesh* meshOut);
void dilateSelection(const Mesh& mesh, const std::vector<size_t>& selection, int rings, std::vector<size_t>* facesOut,
                     Mesh* meshOut);
/// The selection grown by every face sharing a vertex with it.
void dilateSelectionByVertexNeighbourhood(const Mesh& mesh, const std::vector<size_t>& selection,
                                          std::vector<size_t>* facesOut, Mesh* meshOut);
/// The component of every face through shared edges, numbered in the order of their lowest face.
void findConnectedComponents(const Mesh& mesh, std::vector<size_t>& numbering);
/// Faces with fewer edge neighbours than corners.
void findBoundary(const Mesh& mesh, std::vector<size_t>* facesOut, Mesh* meshOut);
/// The boundary edges of the border loop through the vertex, face by face along the walk.
void getBoundaryWithVertex(Mesh& mesh, size_t vertex, std::vector<std::pair<size_t, size_t>>& boundary);
/// The sides of a face in its corner order, each as (smaller, larger).
void getFaceEdges(const std::vector<size_t>& face, std::vector<std::pair<size_t, size_t>>& edges);

} // namespace vendrill
