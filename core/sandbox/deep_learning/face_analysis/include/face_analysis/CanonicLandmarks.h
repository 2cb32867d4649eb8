#pragma once

// Fixed 68-point layouts that face crops are aligned to, and the crops. Points are pixels, origin top left, x right,
// y down; a 68 x 2 CV_32F matrix holds x and y of point i in row i.

#include <opencv2/core.hpp>

namespace vendrill {

/// The whole-head layout (face outline about 155 pixels wide at 512 x 512) scaled to a square `resolution`.
cv::Mat getCanonicLandmarks_head(cv::Size resolution);
/// The tight face layout (outline about 91 pixels wide at 256 x 256) scaled to a square `resolution`.
cv::Mat getCanonicLandmarks_face(cv::Size resolution);

/// The crop of `size` into which the least-squares similarity takes `landmarks` onto `canonicLandmarks`; outside the
/// image it is grey 127. With `extra` and `extraOut`, `extra` is warped alike (nearest, 255 outside). `transform`
/// receives the 2 x 3 CV_64F map from image to crop pixels.
cv::Mat image2roi(const cv::Mat& image, cv::InputArray landmarks, cv::InputArray canonicLandmarks, const cv::Mat* extra,
                  cv::Mat* extraOut, cv::Mat* transform, cv::Size size);

/// A square crop of side `sideFactor` x the landmarks' spread, centred on their mean moved down by
/// max(rows, cols) x shiftNumerator / shiftDenominator, padded by reflection; resized to `size`.
cv::Mat image2roi(const cv::Mat& image, cv::InputArray landmarks, float sideFactor, float shiftNumerator,
                  float shiftDenominator, cv::Size size);

} // namespace vendrill
