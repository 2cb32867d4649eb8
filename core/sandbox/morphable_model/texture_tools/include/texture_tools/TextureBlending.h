#pragma once
#include <opencv2/core.hpp>
#include <vector>

/// CV_32FC1 weights from an 8-bit mask: distance to the nearest zero pixel over `maxDistance`, at most 1, and
/// 1 minus that with `invert`. A zero `maxDistance` gives 1 everywhere (0 with `invert`).
void computeBlendingWeights(const cv::Mat& mask, cv::Mat& weights, float maxDistance, bool invert);

/// Merges `texture` into `templateTexture` (both CV_8UC3, one size) without a seam. Where `blendingWeights`
/// (CV_32FC1) is 1 or more the texture is kept; below 1 the shift texture - template is solved on a `size` grid,
/// following the shift with strength textureWeight * w, decaying to zero with templateWeight * (1 - w), smooth
/// between 4-neighbours, and `result` = template + shift. With no pixel below 1, `result` is a copy of `texture`.
void blendTextures(const cv::Mat& texture, const cv::Mat& templateTexture, const cv::Mat& blendingWeights,
                   cv::Mat& result, cv::Size size, float textureWeight, float templateWeight);

/// The same in place, optionally periodic across the borders and with every pair of points of a contour
/// (full-size pixels) linked like grid neighbours. The result is mixed with the original by the weight:
/// (template + shift) * (1 - w) + texture * w; pixels of weight 1 or more are not touched.
void blendTextures(cv::Mat& texture, const cv::Mat& templateTexture, const cv::Mat& blendingWeights, cv::Size size,
                   float textureWeight, float templateWeight, bool wrapHorizontally, bool wrapVertically,
                   std::vector<std::vector<cv::Point2d>>* linkedContours);

/// Replaces the CV_32FC1 map by a membrane that follows its known (non-NaN) values with strength `lambda` and
/// fills the NaN holes smoothly. Every pixel comes back solved, known ones too.
void interpolateWeights(cv::Mat& weights, float lambda);
