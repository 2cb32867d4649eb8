#pragma once

#include "base/ImageSizes.h"
#include "base/Types.h"

#include <opencv2/core/types.hpp>

/// One face found in a frame of a scan.
struct DetectedFace {
    cv::Rect rect; ///< pixels of the frame's image
    float confidence = 0;
    vendrill::DeviceOrientation orientation{};
};

/// Settings of the per-vertex simplification weights raised where the scan's frames saw a face.
struct ComputeSimplificationWeightsParams {
    bool enabled = true;
    /// The camera and the detections are scaled to this image width before vertices are projected.
    int processingWidth = IMAGE_SIZE_QVGA.width;
    /// Side of the square minimum filter that widens the nearest surface of each face's depth map.
    int erosionKernelSize = 15;
    /// How far (mesh units) a vertex may lie behind that surface and still count as seen.
    float value1 = 0.05f;
    /// Factor on a vertex's summed face confidences.
    float confidenceScale = 2.0f;
    /// Upper bound of the factor a weight is multiplied by; the factor is at least 1.
    float maxWeightFactor = 10.0f;
};
