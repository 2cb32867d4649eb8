#pragma once

// Preparing a face photo: finding the camera orientation in which the face stands upright, and turning the photo so
// that the face's left-right symmetry line is vertical.

#include "base/Types.h"

#include <opencv2/core.hpp>

#include <utility>
#include <vector>

namespace vendrill {

/// How a face photo is prepared before the networks.
struct ImagePreprocessingParams {
    int minImageSide = 960;      ///< the shorter side is scaled to this length
    bool findOrientation = true; ///< turn the photo upright first
    bool correctColorTemperature = false;
    cv::Scalar borderValue = cv::Scalar(127, 127, 127, 127); ///< corners uncovered by the vertical alignment
};

/// The 41 pairs of a landmark and its mirror partner among the 68 (points on the symmetry line pair with themselves).
void getCentralIndices(std::vector<std::pair<int, int>>& pairs);
/// The midpoints of the 41 pairs, in pair order. `landmarks` holds the 68 points.
void getCentralLine(const std::vector<cv::Point2f>& landmarks, std::vector<cv::Point2f>& centralLine);

/// Tries the four camera orientations with the face detector and keeps the one with the highest score (the earlier
/// on equal scores). Returns false, touching no output, when no orientation shows a face; else fills the outputs
/// that are given: the orientation, the photo turned upright and the face in the coordinates of `image`.
bool findFacePhotoOrientation(const cv::Mat& image, DeviceOrientation* orientation, cv::Mat* orientedImage,
                              cv::Rect* faceRect);

/// Rotates `image` about its centre so that the symmetry line of the 68 `landmarks` is vertical; the uncovered
/// corners take `borderValue`. `angle`, when given, receives the rotation in radians (counter-clockwise on screen).
void alignFaceImageVertically(const std::vector<cv::Point2f>& landmarks, const cv::Mat& image, cv::Mat& alignedImage,
                              double* angle, cv::Scalar borderValue = cv::Scalar(127, 127, 127, 127));

} // namespace vendrill
