#pragma once

#include "base/Types.h"

#include <opencv2/core.hpp>

#include <vector>

/// The mean correlated colour temperature (kelvin) of the skin of a face in an 8-bit BGR image: the inner face
/// grown by 8 pixels, kept where the colour passes the skin tests. Without `landmarks` (68 points in pixels of
/// `image`) the built-in aligner finds them in `faceRect`, searched upright for `orientation`. NaN when no pixel
/// passes.
float computeFaceColorTemperature(const cv::Mat& image, const cv::Rect& faceRect,
                                  const vendrill::DeviceOrientation& orientation,
                                  const std::vector<cv::Point>* landmarks);
