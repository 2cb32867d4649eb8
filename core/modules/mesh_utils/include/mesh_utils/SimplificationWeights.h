#pragma once

#include "config/SimplificationWeights.h"

#include <opencv2/core/types.hpp>

#include <vector>

class PinholeCamera;
class Pose;

/// Multiplies every vertex weight by max(1, min(S confidenceScale, maxWeightFactor)), S being the summed confidence
/// of the faces the vertex was seen in over the scan's frames: it projects into a face's rectangle and lies at most
/// `value1` behind the nearest surface there (widened by a minimum filter). `poses[i]` carries the vertices into
/// frame i's camera. Detections that fall outside the scaled image are skipped. Throws `CancelException` when
/// cancelled, before any weight changes or after all of them.
void computeSimplificationWeights(
    const std::vector<cv::Point3f>& vertices, const PinholeCamera& camera, const std::vector<Pose>& poses,
    const std::vector<std::vector<DetectedFace>>& allDetectedFaces, std::vector<float>& verticesWeights,
    const ComputeSimplificationWeightsParams& params = ComputeSimplificationWeightsParams());
