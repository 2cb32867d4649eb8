#pragma once

// Blendshape sets as folders of ".bin" files, one per shape and named after it: the displacement of every vertex
// as three little-endian 32-bit floats, nothing else, so a file is 12 bytes per vertex. Shape names must be plain
// file names; names that would leave the folder are refused.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

/// Writes one file per shape; displacements shorter than `threshold` are stored as zero. Creates the folder.
/// Throws when a file cannot be written.
void saveBinBlendshapes(const std::string& outputBlendshapesDirPath, const std::vector<std::string>& blendshapesNames,
                        const std::vector<std::vector<cv::Point3f>>& targetVertices, float threshold);

/// Replaces `deltaVertices` by the named shapes; each file must hold exactly `verticesCount` points.
bool loadBinBlendshapes(const std::string& inputBlendshapesDirPath, const size_t& verticesCount,
                        const std::vector<std::string>& blendshapesNames,
                        std::vector<std::vector<cv::Point3f>>& deltaVertices);

/// One CV_32F row of `valuesPerShape` floats per name; each file must hold exactly that many.
bool loadBinBlendshapes(const std::string& inputBlendshapesDirPath, const size_t& valuesPerShape,
                        const std::vector<std::string>& blendshapesNames, cv::Mat& blendshapes);

/// Appends the shapes of the folder and of its sub-folders, depth first, each level in byte order; a missing
/// folder adds nothing.
void loadBin2BlendshapesInFolder(const std::string& inputBlendshapesDirPath, const size_t& verticesCount,
                                 std::vector<std::string>& blendshapesNames,
                                 std::vector<std::vector<cv::Point3f>>& deltaVertices);
