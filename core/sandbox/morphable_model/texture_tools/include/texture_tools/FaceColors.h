#pragma once
#include <opencv2/core.hpp>
#include <vector>

// Colours are (blue, green, red, 0) in 0..255; a NaN channel marks a colour that could not be measured.

/// 255 where the pixel's (Cb, Cr) falls in the skin ellipse. Throws unless the photo is CV_8UC3.
void computeSkinMask(const cv::Mat& image, cv::Mat& skinMask);

/// The geometric median of the skin pixels, inside the inner face when the 68 landmarks are given (with fewer, an
/// error line and the whole photo's skin). `skinMask` receives the pixels it was measured on. (0, 0, 0, 0) when
/// there are none.
cv::Scalar computeSkinColor(const cv::Mat& image, const std::vector<cv::Point2f>* landmarks, cv::Mat& skinMask);

/// The iris colour (the middle fifth by brightness of the inner eye quads) and the sclera colour (the brightest
/// twentieth of the eye corner triangles) over both eyes; a null output is skipped. Throws unless the photo is
/// CV_8UC3 and there are 68 landmarks.
void computeEyeColors(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Scalar* irisColor,
                      cv::Scalar* scleraColor);
