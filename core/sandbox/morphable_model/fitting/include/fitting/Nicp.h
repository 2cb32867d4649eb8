#pragma once
// Non-rigid ICP: deforms a template until its surface lies on a target mesh, keeping the template's topology and
// vertex order. Coordinates are in metres; target faces must be triangles.
#include <opencv2/core.hpp>

#include <cstddef>
#include <utility>
#include <vector>

/// (point on or near the template, the point it must reach): steers the fit from the first solve on.
using PresetMatches = std::vector<std::pair<cv::Point3f, cv::Point3f>>;

/// One displacement per template vertex over `iterationsCount` + 1 solves. The matching distance shrinks
/// geometrically from `maxDistance` to 5 mm and the smoothness weight from 10 to 0.0005. A vertex with a preset
/// weight <= 0 is never matched and its links are 30 times stiffer; a positive weight scales its match weight. A
/// preset match pulls every template vertex within 1 cm of its source point. A piece of the template that has
/// neither a match nor a preset match in a solve keeps its rest position.
void transformTemplateToTargetFast(const std::vector<cv::Point3f>& templateVertices,
                                   const std::vector<float>& templateVerticesPresetMatchesWeights,
                                   const std::vector<std::vector<size_t>>& templateFaces,
                                   const PresetMatches& presetMatches, const std::vector<cv::Point3f>& targetVertices,
                                   const std::vector<std::vector<size_t>>& targetFaces,
                                   std::vector<cv::Point3f>& resultVertices, size_t iterationsCount, float maxDistance,
                                   bool verbose);

/// The classic formulation: a 4 x 3 affine displacement per point, 41 solves, stiffness towards the similarity that
/// the preset matches give. Throws when the system stays singular after a bounded number of stiffer retries.
void transformTemplateToTarget(const std::vector<cv::Point3f>& templateVertices,
                               const std::vector<float>& templateVerticesPresetMatchesWeights,
                               const std::vector<std::vector<size_t>>& templateFaces,
                               const PresetMatches& presetMatches, const std::vector<cv::Point3f>& targetVertices,
                               const std::vector<std::vector<size_t>>& targetFaces,
                               std::vector<cv::Point3f>& resultVertices, bool verbose);

/// Moves each point by its affine displacement: `transforms` holds up to three coefficient matrices (x, y, z), whose
/// elements 4i .. 4i + 3 multiply (x, y, z, 1) of point i. Throws for more than three matrices or short ones.
void applyTransforms(const std::vector<cv::Point3f>& vertices, const std::vector<cv::Mat>& transforms,
                     std::vector<cv::Point3f>& resultVertices);
