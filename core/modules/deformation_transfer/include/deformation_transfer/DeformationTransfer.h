#pragma once
// Carrying a deformation known on a template (before: `initialVertices`, after: `transformedVertices`, same count and
// order) onto other point sets. Every function changes the caller's vertices in place and keeps their count and
// order; faces and template inputs are only read. Lengths are in the units of the coordinates (metres).
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

/// Vertices bit-equal to a template vertex are anchors and take its deformed position (the lowest equal index wins);
/// the displacements of the others are solved smooth over the neighbour lists of `vertices` (see
/// `computeVerticesNeighborhoods`). `shapeSmoothing` (0..1) fairs the free region's own shape, `damping` pulls free
/// displacements towards zero, and with `edgeWeight` > 0 a membrane term weighs each edge by
/// edgeWeight / max(length, minEdgeLength)^2. A free piece that touches no anchor, and a free vertex without
/// neighbours, keep their (pre-aligned) positions.
void transferTransform(const std::vector<cv::Point3f>& initialVertices,
                       const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>& vertices,
                       const std::vector<std::vector<size_t>>& faces, bool alignFirst, float edgeWeight, float radius,
                       float minEdgeLength, float shapeSmoothing, float damping);

/// The same for a separate mesh lying near the template surface: closest points strictly nearer than
/// `maxMatchDistance` link the two meshes (from each template vertex onto the mesh when `linkFromTemplate`, else
/// from each mesh vertex onto the template), and the template joins the system as anchors.
void transferTransform2(const std::vector<cv::Point3f>& initialVertices,
                        const std::vector<std::vector<size_t>>& initialFaces,
                        const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>& vertices,
                        const std::vector<std::vector<size_t>>& faces, bool alignFirst, float edgeWeight,
                        float maxMatchDistance, float radius, float minEdgeLength, float shapeSmoothing, float damping,
                        bool linkFromTemplate);

/// Pulls the vertices with a weight above 0 exactly onto their targets, after a rigid (or similarity) alignment
/// estimated from them, and the rest along through membrane edges. `pose` receives the alignment's rotation and
/// translation (not its scale). A piece without a weighted vertex and without damping keeps its aligned position.
void yaTransferTransform(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                         const std::vector<cv::Point3f>& targetVertices, const std::vector<float>& verticesWeights,
                         bool rigidAlignment, float edgeWeight, float radius, float minEdgeLength, float damping,
                         PoseRT* pose);

enum AlignType { ALIGN_VERTICES_TO_TEMPLATE = 0, ALIGN_TEMPLATE_TO_VERTICES = 1 };

/// Makes the difference between the vertices and the template smooth over the template surface. Per vertex weight:
/// NaN keeps the vertex as a fixed boundary, negative snaps it to the (aligned) template, zero or more solves it with
/// that strength of its own offset.
void regularizeMesh(const std::vector<cv::Point3f>& templateVertices, std::vector<cv::Point3f>& vertices,
                    const std::vector<float>& verticesWeights, const std::vector<std::vector<size_t>>& faces,
                    AlignType alignType, float stiffness, float radius, float minDistance);

/// One affine displacement map per template vertex, smooth over the template's neighbour lists: a 4n x 1 CV_32FC3
/// matrix whose row 4i + k, channel c holds the coefficient of h[k] (h = (x, y, z, 1)) in component c of vertex i's
/// displacement. The coupling is smoothWeight * length^distancePower (0: no distance term).
void extractTransform(const std::vector<cv::Point3f>& initialVertices, const std::vector<std::vector<size_t>>& faces,
                      const std::vector<cv::Point3f>& transformedVertices, cv::Mat& transforms, float radius,
                      float smoothWeight, int distancePower);
