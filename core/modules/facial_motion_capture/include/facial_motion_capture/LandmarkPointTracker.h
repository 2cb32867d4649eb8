#pragma once

// Follows single image points from one grey frame to the next: a Gauss-weighted Lucas-Kanade step on square patches
// with bilinear sub-pixel sampling, and a forward-backward check that keeps a point only when tracking it back lands
// within one pixel of where it started. Images are 8-bit, one channel; gradients are 32-bit floats of the same size.

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vendrill {

/// One tracked point. `image`, `gradX` and `gradY` are the key frame, the frame in which the point was last anchored;
/// they share pixels with the caller's images.
struct lm_track_data {
    cv::Mat image;
    cv::Mat gradX;
    cv::Mat gradY;
    cv::Point2f keyPoint;
    cv::Point2f currentPoint;
    /// True after `reset_tracking` anchored the point, false after `track_pt` re-anchored it on a failed track.
    bool wasReset = false;
};

/// Writes the n x n patch of `image` around p (row by row) into out. The patch's top-left corner is the truncated p
/// less n / 2 on both axes; each value mixes four pixels bilinearly by p's fraction. `image` holds floats when isFloat
/// is set, else bytes. The caller keeps the patch, plus one row and column, inside the image.
void interpolate_area(float* out, cv::Mat& image, cv::Point2f& p, size_t n, bool isFloat);

/// dst = (d, -c, -b, a) / (ad - bc) for src = (a, b, c, d) row by row: the inverse of a symmetric 2 x 2 matrix.
void inv2x2(float* dst, const float* src);

/// sqrt(sum weights[i] * values[i]^2); 0 for no values.
float norm2w(const float* values, const float* weights, size_t count);

/// Central-difference gradients of an 8-bit image, 0 on the first and last column (x) or row (y). The outputs are
/// made float images of the image's size when they are not already.
void compute_grad(cv::Mat& image, cv::Mat& gradX, cv::Mat& gradY);

float dist(cv::Point2f& a, cv::Point2f& b);

/// Tracks point1 of image1 into image2 in six Gauss-Newton steps; point2 holds the starting guess and receives the
/// result. False when either point starts, or point2 ends a step, closer than n / 2 + 2 pixels to image1's border;
/// a guess that starts there is left unchanged.
bool track_point(cv::Mat& image1, cv::Mat& image2, cv::Mat& gradX1, cv::Mat& gradY1, cv::Point2f& point1,
                 cv::Point2f& point2, size_t n, float varianceRatio);

/// Tracks a record into a new frame forwards and back. On success the key frame stays; on failure the record is
/// re-anchored at *fallback in the new frame and false is returned.
bool track_pt(lm_track_data* data, cv::Mat& image2, cv::Mat& gradX2, cv::Mat& gradY2, cv::Point2f* fallback);

/// Makes `tracks` exactly 68 records, each anchored at the matching point of `points` in the given frame.
void reset_tracking(std::vector<lm_track_data>& tracks, cv::Mat& image, cv::Mat& gradX, cv::Mat& gradY,
                    cv::Point2f* points);

/// A new image holding the part of `image` inside rect, zero wherever rect leaves the image.
cv::Mat extract_roi(cv::Mat& image, cv::Rect& rect);

} // namespace vendrill
