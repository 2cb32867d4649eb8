#pragma once

#include <opencv2/core/mat.hpp>

#include <string>

namespace vendrill {

class Resource;

/// Decodes the resource's bytes with OpenCV's read flags: -1 keeps the image as it is stored, 1 makes it colour.
cv::Mat resourceToImage(Resource& resource, int flags);

} // namespace vendrill

/// Decodes encoded image bytes; an empty matrix when they hold no image. The name plays no part in decoding.
cv::Mat bufferToImage(const std::string& name, const std::string& bytes, int flags);
