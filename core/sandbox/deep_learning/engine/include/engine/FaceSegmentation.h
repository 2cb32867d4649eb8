#pragma once

#include "engine/DnnManager.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vendrill {

struct SegmentationParams {
    /// Side of the face square in landmark spreads (the geometric mean of the two principal deviations).
    float roiScale;
    /// Side in pixels of the network's input.
    int networkInputSize;
    std::string serverAddress;
    /// Rows of the rescaled output photo.
    int outputHeight;
    cv::Scalar backgroundColor;
};

/// The resource of the segmentation model. None is shipped: the call then fails in the resource layer.
inline constexpr const char* segmentationModelFile = "segmentation/model.bin";

/// Runs the model "segmentation" on a square around the landmarks. `faceMask` is an 8-bit mask of the photo's size;
/// `segmentedImage` the photo scaled to `outputHeight` rows with everything outside the face in the background colour.
void segmentFace(DnnManager& manager, const cv::Mat& image, const std::vector<cv::Point2f>& landmarks,
                 cv::Mat& segmentedImage, cv::Mat& faceMask, const SegmentationParams& params);

/// Refines a face mask (non-zero = face) with GrabCut.
void postProcessSegmentation(const cv::Mat& image, cv::Mat& mask);

} // namespace vendrill
