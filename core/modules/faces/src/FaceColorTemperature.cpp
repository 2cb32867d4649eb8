/*
 * Averages the colour temperature over the skin pixels of one face. Landmarks, passed in or
 * detected here, outline a region that is narrowed to skin-coloured pixels; the image is scaled to
 * 0..1, converted to XYZ and averaged under that mask.
 */
#include "faces/FaceColorTemperature.h"

#include "faces/FaceAligner.h"
#include "faces/SkinMasks.h"

#include "base/Check.h"
#include "utils/colorTemperature.h"

#include <opencv2/imgproc.hpp>

#include <limits>

float computeFaceColorTemperature(const cv::Mat& image, const cv::Rect& faceRect,
                                  const vendrill::DeviceOrientation& orientation,
                                  const std::vector<cv::Point>* landmarks)
{
    CHECK_EQ(image.type(), CV_8UC3) << "the face's colour temperature needs an 8-bit BGR image";
    std::vector<cv::Point> points;
    if (landmarks)
        points = *landmarks;
    else
        vendrill::FaceAligner().detectLandmarks(image, faceRect, orientation, points);

    cv::Mat mask = cv::Mat::zeros(image.size(), CV_8UC1);
    vendrill::fillInternalFaceMask(mask, points, 8);
    // If no pixel passes as skin, the mask stays the whole outlined region and the average runs
    // over that.
    vendrill::updateSkinMask(image, mask);

    cv::Mat scaled, xyz;
    image.convertTo(scaled, CV_32F, static_cast<double>(1.0f / 255.0f));
    cv::cvtColor(scaled, xyz, cv::COLOR_BGR2XYZ);
    float sum = 0;
    int count = 0;
    for (int y = 0; y < xyz.rows; ++y) {
        const auto* colours = xyz.ptr<cv::Vec3f>(y);
        const auto* inside = mask.ptr<unsigned char>(y);
        for (int x = 0; x < xyz.cols; ++x)
            if (inside[x] != 0) {
                sum += XYZtoCorColorTemp(colours[x]);
                ++count;
            }
    }
    // Too few landmarks leave the mask empty and end here as NaN, so callers must test with isnan
    // rather than compare.
    return count > 0 ? sum / static_cast<float>(count) : std::numeric_limits<float>::quiet_NaN();
}
