#pragma once

// The head crop that the pipeline gives the head network, cut from a photo by the face's 68 points, for programs
// that must show the network the same crops (its training data).

#include "engine/NetFile.h"

#include <opencv2/core.hpp>

#include <functional>
#include <vector>

namespace vendrill {

struct HeadCrop {
    cv::Mat image; ///< 8-bit BGR, the head network's input size
    /// Where a pixel of the photo lies in the crop: the alignment on the 68 points, then the registered rows.
    std::function<cv::Point2f(cv::Point2f)> place;
    /// The alignment's scale, crop pixels per photo pixel.
    double scale = 1;
};

/// The crop as the pipeline cuts it from `photo` (8-bit BGR, prepared as the pipeline prepares a photo: its shorter
/// side 960) whose 68 face points lie at `landmarks`, its smile removed as the pipeline removes it when
/// `smileRemoval` (the loaded smile-removal network, which is only read) is given, and with `relit` as the pipeline
/// then takes the light out of it. Without the network the smile is kept.
HeadCrop cutHeadCrop(const cv::Mat& photo, const std::vector<cv::Point2f>& landmarks, bool relit,
                     const fvec<net_layer>* smileRemoval = nullptr);

} // namespace vendrill
