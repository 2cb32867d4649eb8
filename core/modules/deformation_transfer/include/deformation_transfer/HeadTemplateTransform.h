#pragma once
// Pulling the head template onto target points of an avatar fit.
#include <opencv2/core.hpp>

#include <cstddef>
#include <utility>
#include <vector>

/// Pre-aligns the vertices by the similarity from `sourcePoints` onto `targetPoints` (then by the built-in head
/// correction when asked), and solves membrane displacements in which every vertex with a negative weight that
/// equals a source point exactly is pulled towards that point's target with strength -weight. A NaN weight makes a
/// free vertex. `extraNeighbors` joins further vertex pairs. A piece without an anchor keeps its aligned position.
void transferTransformHead(std::vector<cv::Point3f>& vertices, const std::vector<float>& verticesWeights,
                           const std::vector<std::vector<size_t>>& faces, const std::vector<cv::Point3f>& sourcePoints,
                           const std::vector<cv::Point3f>& targetPoints, float edgeWeight, float radius,
                           float minEdgeLength, bool applyHeadCorrection,
                           const std::vector<std::pair<size_t, size_t>>* extraNeighbors);

/// The geometric mean of the standard deviations of a 2-D point set along its principal axes. Needs two points.
double computeImageScale(const std::vector<cv::Point2f>& points);
