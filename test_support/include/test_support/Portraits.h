#pragma once
// A portrait as a camera would see it, for the tests of tracking and of the live road. Header only: its users bring
// OpenCV's imgcodecs and imgproc.

#include "test_support/Files.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace test_support {

/// The portrait scaled to 440 pixels high into a grey 640 x 480 frame, 20 pixels below its top and centred across,
/// then turned by `rollDegrees` (counter-clockwise on screen) about the frame centre, the edges repeated outwards.
inline cv::Mat portraitFrame(double rollDegrees, const cv::Mat& portrait = cv::imread(hopperPortrait))
{
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::Mat scaled;
    const double scale = 440.0 / portrait.rows;
    cv::resize(portrait, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    scaled.copyTo(frame(cv::Rect((640 - scaled.cols) / 2, 20, scaled.cols, scaled.rows)));
    cv::warpAffine(frame, frame, cv::getRotationMatrix2D(cv::Point2f(320, 240), rollDegrees, 1), frame.size(),
                   cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return frame;
}

} // namespace test_support
