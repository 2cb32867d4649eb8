#pragma once

#include <opencv2/core/types.hpp>

#include <string>
#include <vector>

namespace vendrill {

/// Appends the motion-capture blendshape names, the whitespace-separated words of the resource
/// "motion_capture/list.txt", to `names`. False, with nothing appended, when the resource cannot be read.
bool loadBlendshapeNames(std::vector<std::string>& names);

} // namespace vendrill

/// Reads one offset file per name, `folder`/<name>.bin: `vertexCount` vertices of three little-endian float32 each.
/// A longer file serves with its first vertices. False when a file cannot be opened; throws `std::runtime_error`
/// for a file too short for the vertices, and for an empty name list.
bool readBinBlendshapes(const std::string& folder, const std::vector<std::string>& names, size_t vertexCount,
                        std::vector<std::vector<cv::Point3f>>& blendshapes);
