#pragma once

// Masks of a face's skin: 8-bit single-channel images of the photo's size, 0 outside, 255 inside.

#include <opencv2/core.hpp>

#include <vector>

namespace vendrill {

/// Fills the convex hull of landmarks 17 to 47 (brows, nose, eyes) and grows the whole mask `iterations` times by one
/// pixel. Fewer than 48 landmarks leave the mask as it was, with an error in the log.
void fillInternalFaceMask(cv::Mat& mask, const std::vector<cv::Point>& landmarks, int iterations);

/// Keeps the mask's pixels whose colour passes the three skin tests. When none passes, the mask stays and a warning
/// is logged.
void updateSkinMask(const cv::Mat& image, cv::Mat& mask);

bool skinCheckRGB(int r, int g, int b);
/// `y` plays no part.
bool skinCheckYCrCb(float y, float cr, float cb);
/// Only the hue, rescaled to 0 to 255 with the rest of the image, plays a part.
bool skinCheckHSV(float h, float s, float v);

} // namespace vendrill
