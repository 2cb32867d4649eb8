#pragma once
// A fitted mesh expressed through a linear shape model on some of its vertices: non-negative component weights and
// a similarity placement, after which the mesh is rebuilt from its template so that it follows the model exactly.
#include <json/value.h>
#include <opencv2/core.hpp>

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

/// The data: two text lines with the component count K and the point count M, K component names, then binary M
/// vertex indices (int32), the mean (M x 3 float32) and K offset blocks (M x 3 float32 each). `fullVertices` is
/// replaced by the template carried onto the placed model shape; `result` gets one value per component name, then
/// "scale", "rigidPoseRvecX/Y/Z" and "rigidPoseTvecX/Y/Z". Throws on short data and on an index outside the mesh.
void applyDecomposition(std::istream& dataStream, const std::vector<cv::Point3f>& templateFullVertices,
                        std::vector<cv::Point3f>& fullVertices, const std::vector<std::vector<size_t>>& faces,
                        Json::Value& result, size_t iterations, double regularization);
void applyDecomposition(const std::string& dataPath, const std::vector<cv::Point3f>& templateFullVertices,
                        std::vector<cv::Point3f>& fullVertices, const std::vector<std::vector<size_t>>& faces,
                        Json::Value& result, size_t iterations, double regularization);
