#pragma once

#include <opencv2/core/mat.hpp>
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
/// for a file too short for the vertices, and a failed check for an empty name list.
bool readBinBlendshapes(const std::string& folder, const std::vector<std::string>& names, size_t vertexCount,
                        std::vector<std::vector<cv::Point3f>>& blendshapes);

/// Copies the block of `rect`'s size whose top-left pixel in `source` is `rect`'s corner into `destination` with its
/// top-left pixel at (x, y), one byte per channel (8-bit images with the destination's channel count). A rectangle
/// without height copies nothing. There is no bounds test: the caller keeps both blocks inside their images.
void copy_img(cv::Mat& destination, const cv::Mat& source, int x, int y, const cv::Rect& rect);
