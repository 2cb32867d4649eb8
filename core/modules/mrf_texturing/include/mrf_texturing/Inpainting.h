#pragma once

#include <opencv2/core.hpp>

/// Fills the pixels of `image` (8-bit, 1 to 4 channels; written through the shared buffer) that `mask` marks with
/// the solution of the membrane equation on a `workingSize` grid: each unknown is the mean of its four neighbours,
/// known neighbours acting as boundary values, pulled towards `fillColor` with weight `fillWeight`. Only the pixels
/// outside the mask that `validPixels` marks (all when it is null) count as known; the others are left out.
/// The wrap flags make the grid periodic across the left-right or top-bottom borders. Pixels outside `mask` never
/// change. With `fillWeight` 0 a region that touches no known pixel has no solution and the call throws.
void inpainting2D(cv::Mat image, const cv::Mat& mask, cv::Size workingSize, const cv::Mat* validPixels,
                  float fillWeight, cv::Scalar fillColor, bool wrapHorizontally, bool wrapVertically);

/// The same for a single-channel float image, pulled towards `fillValue`; the result is not clamped.
void inpainting2DFloat(cv::Mat image, const cv::Mat& mask, cv::Size workingSize, const cv::Mat* validPixels,
                       float fillWeight, float fillValue, bool wrapHorizontally, bool wrapVertically);
