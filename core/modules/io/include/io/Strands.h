#pragma once

// Hair strand files: a 32-bit strand count, then per strand a 32-bit point count and x, y, z floats per point.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace quillet {

using Strands = std::vector<std::vector<cv::Point3f>>;

/// Replaces `strands`. False when the file cannot be read; counts the file cannot hold are refused.
bool loadStrands(const std::string& path, Strands* strands);

/// Never enciphered.
void saveStrands(const std::string& path, const Strands* strands);

} // namespace quillet
