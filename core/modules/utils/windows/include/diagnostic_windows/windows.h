#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

/// Lets the developer trace a contour with the left mouse button in a window; the r key starts over, any other key
/// ends. Fails when nothing was traced.
void markContourByUser(const cv::Mat& image, std::vector<cv::Point>& contour, const std::string& windowName);
/// Shows the image at most 800 pixels on its longer side, never enlarged.
void imshowScaled(const std::string& windowName, const cv::Mat& image);
