#pragma once

// A light from one side, evened out on the face crop. The relighting network takes out most of a side light, but
// what it leaves, and what a harder light burns in, stays in the texture as one cheek brighter than the other. Here
// the brightness's difference between the face's two halves is measured on the skin, mirrored pixel against pixel
// across the face's middle, as a smooth function of the distance from the middle, and each half is brought to their
// mean. Every colour of a pixel is multiplied by the same factor, so the skin keeps its hue.

#include <opencv2/core.hpp>

namespace vendrill {

/// How much brighter the face's right half of the image is than its left, as the logarithm of the brightness's
/// ratio, at `across` half-widths of the face from its middle (0 to 1).
struct SideLight {
    double linear = 0, cubic = 0;
    double at(double across) const { return linear * across + cubic * across * across * across; }
};

/// The side light of a face crop (CV_8UC3) whose 68 face points are `landmarks` (68 x 1 CV_32FC2, or 68 points as
/// CV_32F 68 x 2), measured on the pixels of skin within the face's outline. Zero without enough skin on both sides.
SideLight measureSideLight(const cv::Mat& crop, const cv::Mat& landmarks);

/// Evens the measured side light out across the whole crop, in place; beyond the face's outline the correction keeps
/// its value at the outline.
void evenSideLight(cv::Mat& crop, const cv::Mat& landmarks);

} // namespace vendrill
