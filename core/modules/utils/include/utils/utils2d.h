#pragma once

#include "base/Types.h"

#include <opencv2/core.hpp>

#include <vector>

// Sensor images come in the orientation of the camera; `landscapeLeft` (and face up or down) needs no turn. Every
// rectangle and point function takes the size of the sensor-oriented image. Inputs and outputs may be the same object.

void orientImage(const cv::Mat& src, const vendrill::DeviceOrientation& orientation, cv::Mat& dst);
void deorientImage(const cv::Mat& src, const vendrill::DeviceOrientation& orientation, cv::Mat& dst);
void orientRectangle(const cv::Rect& rect, const cv::Size& imageSize, const vendrill::DeviceOrientation& orientation,
                     cv::Rect& out);
void deorientRectangle(const cv::Rect& rect, const cv::Size& imageSize, const vendrill::DeviceOrientation& orientation,
                       cv::Rect& out);
void deorientPoint(cv::Point2f point, const cv::Size& imageSize, const vendrill::DeviceOrientation& orientation,
                   cv::Point2f& out);
void deorientPoint(cv::Point point, const cv::Size& imageSize, const vendrill::DeviceOrientation& orientation,
                   cv::Point& out);

/// Each coordinate to the nearest integer, halves to even.
cv::Point cvRound(const cv::Point2f& point);
/// The square of the longer side about the rectangle's centre (coordinates truncated).
cv::Rect rect2square(cv::Rect rect);
/// The rectangle scaled about its centre.
cv::Rect scaleRect(cv::Rect rect, float scale);
/// Rectangles that only touch do not intersect.
bool areRectsIntersected(const cv::Rect& a, const cv::Rect& b);

/// BGRA, BGR or grey to grey; a grey source is shared unless `copy` is set.
void cvtColor2Grayscale(const cv::Mat& src, cv::Mat& dst, bool copy);
/// Every boundary point of the mask, holes included.
void mask2contour(const cv::Mat& mask, std::vector<cv::Point2f>& contour);
/// The outer boundary of every region (no holes); the mask is used as scratch.
void findOuterContours(cv::Mat& mask, std::vector<std::vector<cv::Point>>& contours, int method, cv::Point offset);

/// Bicubic sampling (A = -0.75) of an 8-bit image of 1 to 4 channels at (x = column, y = row), with replicated
/// borders. With a mask (8-bit, the image's size) only taps on non-zero mask bytes count, renormalised; NaN when
/// none does. A NaN coordinate gives (NaN, NaN, NaN, 0).
cv::Scalar getInterpolatedValue(const cv::Mat& image, const cv::Point2f& point, const cv::Mat* mask);
/// The same for a float image.
float getInterpolatedFloatValue(const cv::Mat& image, const cv::Point2f& point, const cv::Mat* mask);

namespace vendrill {

/// Resizes to `size`, or by (fx, fy) when the size is zero, halving repeatedly while both halves exceed the target.
cv::Mat resizeImagePyramidal(const cv::Mat& srcImage, cv::Size size, double fx, double fy, int interpolation);
/// Bicubic pyramidal resize when the size differs; otherwise `dst` shares the source.
void resizeImagePyramidalIfNecessary(const cv::Mat& src, cv::Mat& dst, cv::Size size);
/// Warps by a 2 x 3 similarity: the rotation at the source's scale, then the pyramidal resize by the scale.
cv::Mat applySimilarityToImage(const cv::Mat& srcImage, const cv::Mat& sRT, cv::Size dstSize, cv::Scalar border,
                               int interpolation);

} // namespace vendrill
