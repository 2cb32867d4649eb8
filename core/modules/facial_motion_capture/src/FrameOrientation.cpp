/*
 * Turns a camera frame upright and maps points found in the upright picture back to the original
 * one. The forward path rotates first and mirrors second, so the way back undoes the mirrors first
 * and the rotation last; if one order changes, the other must follow.
 */
#include "facial_motion_capture/FrameOrientation.h"

namespace vendrill {
namespace {

// Angles other than 90, 180 and 270, such as 360 or -90, count as no turn.
int quarterTurns(int rotationAngle)
{
    switch (rotationAngle) {
    case 90: return 1;
    case 180: return 2;
    case 270: return 3;
    default: return 0;
    }
}

} // namespace

bool FrameOrientation::isIdentity() const
{
    return quarterTurns(rotationAngle) == 0 && !horizontalMirror && !verticalMirror;
}

cv::Mat orientFrame(const cv::Mat& frame, const FrameOrientation& orientation)
{
    // The identity case returns a header that shares the caller's pixels, whereas the other cases
    // return new ones.
    if (orientation.isIdentity())
        return frame;
    cv::Mat upright;
    switch (quarterTurns(orientation.rotationAngle)) {
    case 1: cv::rotate(frame, upright, cv::ROTATE_90_CLOCKWISE); break;
    case 2: cv::rotate(frame, upright, cv::ROTATE_180); break;
    case 3: cv::rotate(frame, upright, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: upright = frame.clone();
    }
    constexpr int leftRight = 1;
    constexpr int topBottom = 0;
    if (orientation.horizontalMirror)
        cv::flip(upright, upright, leftRight);
    if (orientation.verticalMirror)
        cv::flip(upright, upright, topBottom);
    return upright;
}

cv::Point2f toOriginalFrame(cv::Point2f point, cv::Size originalSize, const FrameOrientation& orientation)
{
    // Pixel centres: a pixel at column x of a row of width w mirrors to column w - 1 - x.
    const int turns = quarterTurns(orientation.rotationAngle);
    const cv::Size upright = turns % 2 ? cv::Size(originalSize.height, originalSize.width) : originalSize;
    if (orientation.verticalMirror)
        point.y = static_cast<float>(upright.height - 1) - point.y;
    if (orientation.horizontalMirror)
        point.x = static_cast<float>(upright.width - 1) - point.x;
    const float w = static_cast<float>(originalSize.width - 1);
    const float h = static_cast<float>(originalSize.height - 1);
    switch (turns) {
    // For a 640 x 480 original turned once, upright (0, 0) gives (0, 479), the original's
    // bottom-left pixel.
    case 1: return {point.y, h - point.x};
    case 2: return {w - point.x, h - point.y};
    case 3: return {w - point.y, point.x};
    default: return point;
    }
}

} // namespace vendrill
