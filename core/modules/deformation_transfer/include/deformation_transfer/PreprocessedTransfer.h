#pragma once
// Carrying a template deformation onto a mesh that hangs on the template (a haircut) without searching at run time.
// The preprocessed transfer data records, per mesh vertex, its nearest template vertex and its neighbours; with the
// template's affine displacement maps (`extractTransform`) each vertex then gets a map of its own and moves by it.
//
// Data layout, little-endian int32: vertex count, then per vertex its nearest template vertex, its neighbour count and
// its neighbours.
#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <vector>

/// Writes the preprocessed transfer data of `vertices` (neighbours within 5 mm and along faces) to `path`. Throws
/// when the file cannot be written.
void transferTransformPrepareData(const std::vector<cv::Point3f>& templateVertices,
                                  const std::vector<cv::Point3f>& vertices,
                                  const std::vector<std::vector<size_t>>& faces, const std::string& path);

/// Moves every vertex by its own affine map, pulled towards its nearest template vertex's map in `transforms` with
/// the vertex's match weight and smooth over the recorded neighbours; a NaN weight takes the template map as it is.
/// `vertexTransforms`, when given, receives one 3 x 4 CV_32F matrix per vertex (coefficients 3k + c in storage order).
/// Throws on short or inconsistent data, before any vertex moves.
void transferTransform(std::istream& preprocessedDataStream, const cv::Mat& transforms,
                       std::vector<cv::Point3f>& vertices, const std::vector<float>& matchWeights,
                       std::vector<cv::Mat>* vertexTransforms);
void transferTransform(const std::string& path, const cv::Mat& transforms, std::vector<cv::Point3f>& vertices,
                       const std::vector<float>& matchWeights, std::vector<cv::Mat>* vertexTransforms);
