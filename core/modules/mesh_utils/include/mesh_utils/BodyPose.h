#pragma once

#include "utils/PoseRT.h"

#include <opencv2/core/types.hpp>

#include <vector>

enum class AlignBodyType {
    none = 0,
    /// The long axis to +y, the part of the world x axis orthogonal to it to +x.
    alongWorldX = 1,
    /// The long axis to +y, the direction of least spread (taken towards -z) to +z.
    alongThinnestSide = 2,
};

/// The pose p -> R (p - c) that moves a scanned body upright about its centroid c. The long axis (the one of
/// negative y) comes from principal components of inliers, refined 99 times: the lowest 5 per cent along the axis
/// and the 10 per cent farthest from it are left out.
PoseRT computeBodyPose(const std::vector<cv::Point3f>& vertices, AlignBodyType type);
