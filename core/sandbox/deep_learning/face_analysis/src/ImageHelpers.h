#pragma once

// Image and rectangle helpers of the face crops.

#include "base/Types.h"

#include <opencv2/core.hpp>

#include <istream>

namespace vendrill::face_analysis {

/// The picture turned upright for a camera held in `orientation`.
void orientImage(const cv::Mat& in, DeviceOrientation orientation, cv::Mat& out);
/// A point of the upright image in the picture of `size` (width, height).
cv::Point2f deorientPoint(cv::Point2f p, const cv::Size& size, DeviceOrientation orientation);

/// The square of side max(width, height) about the same centre, corners truncated toward zero.
cv::Rect rect2square(const cv::Rect& r);
/// The rectangle scaled by s about its centre.
cv::Rect scaleRect(const cv::Rect& r, float s);

/// Shrinks by halving while the target is under half the image, then resizes once.
cv::Mat resizeImagePyramidal(const cv::Mat& src, const cv::Size& size, double fx, double fy, int interpolation);
/// The image warped by a 2 x 3 similarity into exactly `size`; a scale below 1 is done by pyramidal shrinking.
cv::Mat applySimilarityToImage(const cv::Mat& image, const cv::Mat& similarity, const cv::Size& size,
                               const cv::Scalar& border, int interpolation);

/// rows x cols floats, white-space separated, row by row.
cv::Mat loadFloatMatFromStream(std::istream& stream, int rows, int cols);

} // namespace vendrill::face_analysis
