#pragma once

#include <opencv2/core/types.hpp>

#include <vector>

namespace vendrill {

/// The candidate that overlaps `previousFace` most (intersection over union), when that overlap reaches
/// `overlapThreshold`; the first of equal overlaps wins. Otherwise `face` is all zero, `score` 0, and false.
/// `scores`, when given, runs in step with `faces`; `score` may be null.
bool trackFace(const cv::Rect& previousFace, const std::vector<cv::Rect>& faces, cv::Rect& face,
               const std::vector<float>* scores, float* score, float overlapThreshold);

} // namespace vendrill
