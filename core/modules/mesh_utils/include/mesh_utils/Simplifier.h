#pragma once

#include "base/Types.h"

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <vector>

/// Reduces a triangle mesh by collapsing vertices onto neighbours, cheapest first, into one level of detail per
/// rule; each level continues from the previous one. A collapse costs exp(valence) ((1 - l)^2 + curvatureOffset)
/// d^2 times the vertex weight, l being the smallest cosine between the normals of the faces that meet at an edge
/// the collapse creates, and d the edge length. Open borders only shrink along themselves, texture seams only
/// along seams, and no fold-over face is made. Holds settings only: one object serves any number of runs.
class Simplifier {
public:
    /// `maxThreads` caps the threads of this simplifier's own cost loops; nothing else is affected.
    Simplifier(bool skipSliverFactor, float sliverThreshold, int maxThreads);

    /// Writes one level per rule: positions, triangles, optionally unit normals (NaN for a vertex of no face) and
    /// the input index of every vertex. Only the first three corners of a face are read; `uvMapping` (per face
    /// corner) only marks seam vertices. A level that runs out of allowed collapses logs "Simplification stopped!"
    /// and is written as it stands. Throws `CancelException` when cancelled; levels written by then stay.
    void vmSimplifyMesh(const std::vector<cv::Point3f>& vertices, std::vector<float> verticesWeights,
                        const std::vector<std::vector<size_t>>& faces,
                        const std::vector<vendrill::SimplificationRule>& rules,
                        std::vector<std::vector<cv::Point3f>>& outVertices,
                        std::vector<std::vector<std::vector<size_t>>>& outFaces,
                        std::vector<std::vector<cv::Point3f>>* outNormals = nullptr,
                        std::vector<std::vector<size_t>>* originalVerticesIndices = nullptr,
                        const std::vector<std::vector<cv::Point2d>>* uvMapping = nullptr) const;

    struct Run;
    /// Sets the vertex's cheapest collapse and its cost; reads nothing else it could race on.
    void msComputeEdgeCostAtVertex(Run& run, int vertex, float curvatureOffset) const;
    /// Collapses u onto its target v and marks u's neighbours for a cost update.
    void msCollapse(Run& run, int u, int v) const;

    bool skipSliverFactor;
    float sliverThreshold;
    const float forbiddenCostFactor = 2.0f;
    const float epsilon = 1e-20f;
    int maxThreads;
};
