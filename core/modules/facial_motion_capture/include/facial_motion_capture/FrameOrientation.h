#pragma once

#include <opencv2/core.hpp>

namespace vendrill {

/// How a camera frame reaches the tracker: `rotationAngle` is the clockwise turn in degrees (0, 90, 180 or 270; any
/// other value counts as 0) that makes it upright, applied first; then the mirrors, left-right and top-bottom.
struct FrameOrientation {
    int rotationAngle = 0;
    bool horizontalMirror = false;
    bool verticalMirror = false;

    bool isIdentity() const;
};

/// The upright frame. `frame` itself is never changed: without a turn or mirror the result shares its pixels,
/// otherwise it is a new image.
cv::Mat orientFrame(const cv::Mat& frame, const FrameOrientation& orientation);

/// Where a point of the upright frame lies in the original frame of `originalSize`: the turn and the mirrors undone.
cv::Point2f toOriginalFrame(cv::Point2f point, cv::Size originalSize, const FrameOrientation& orientation);

} // namespace vendrill
