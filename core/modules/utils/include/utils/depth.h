#pragma once

// Depth maps: 16-bit millimetres with 0 for no measurement, or float metres with NaN for none.

#include <opencv2/core.hpp>

/// Float metres; a float map is returned as it is (shared pixels).
cv::Mat depth2float(const cv::Mat& srcDepth);
/// 16-bit millimetres, rounded and saturated; NaN becomes 0.
cv::Mat depth2ushort(const cv::Mat& depth32F);
/// 255 where the depth is missing and the registration mask is 0.
cv::Mat getInvalidDepthMask(const cv::Mat& depthMat, const cv::Mat& registrationMask);
/// 255 where the central difference across rows or columns exceeds the threshold (in the depth's unit).
void findDepthEdges(const cv::Mat& depth, float threshold, cv::Mat& edges);
/// Always 1.
float depth2Confidence(float depth);
/// Per column, the element at sorted position rows / 2 (the upper median for an even count).
void computeMedianPerColumn(const cv::Mat& samples, cv::Mat& medians);
