#pragma once

// Debugging aids. The window functions live in the separate diagnostic_windows library, so that nothing else pulls
// in the window toolkit.

#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

/// A BGR copy of the image (grey is converted) with the mask's outline drawn; a negative thickness fills it.
cv::Mat drawSegmentation(const cv::Mat& image, const cv::Mat& mask, const cv::Scalar& colour, int thickness);
/// Not supported: these fail at once.
cv::Mat drawEdgels(const std::vector<cv::Mat>& images, const std::vector<cv::Point3f>& edgels, const PoseRT& pose,
                   const std::vector<PinholeCamera>& cameras, const cv::Scalar& colour, float size);
cv::Mat drawEdgels(const cv::Mat& image, const std::vector<cv::Point3f>& edgels, const PoseRT& pose,
                   const PinholeCamera& camera, const cv::Scalar& colour, float size);
void showEdgels(const std::vector<cv::Mat>& images, const std::vector<cv::Point3f>& edgels, const PoseRT& pose,
                const std::vector<PinholeCamera>& cameras, const std::string& windowName, const cv::Scalar& colour);
void showEdgels(const cv::Mat& image, const std::vector<cv::Point3f>& edgels, const PoseRT& pose,
                const PinholeCamera& camera, const std::string& windowName, const cv::Scalar& colour);
/// Backward differences of a three-dimensional float volume along its three dimensions, zero at each start.
cv::Mat computeBackwardGradient3d(const cv::Mat& matrix3d);
/// One information line with the dimensions, size, channels and depth code.
void printMatInfo(const cv::Mat& m);
