#pragma once

#include <opencv2/core/matx.hpp>

/// Component-wise, following IEEE rules (no zero test).
cv::Vec3f operator/(const cv::Vec3f& a, const cv::Vec3f& b);
/// Component-wise; the second argument's component only when strictly greater (smaller).
cv::Vec3f max(const cv::Vec3f& a, const cv::Vec3f& b);
cv::Vec3f min(const cv::Vec3f& a, const cv::Vec3f& b);
/// The index of the largest of three values, ties to the lower index; a NaN fails a check.
int argmax(float p, float q, float r);
/// The arc cosine with its argument taken as 1 above 0.999999 and as -1 below -0.999999.
float safeAcos(float x);
