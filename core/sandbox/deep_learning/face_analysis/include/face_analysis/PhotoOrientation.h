#pragma once

// Preparing a face photo: finding the camera orientation in which the face stands upright, and turning the photo so
// that the face's left-right symmetry line is vertical.

#include "base/Types.h"

#include <opencv2/core.hpp>

#include <utility>
#include <vector>

namespace vendrill {

class FaceAligner;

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

/// The same with the landmarks that `aligner` finds in `faceRect`, or, without one, in the face the detector finds
/// nearest the image centre. Without a face `alignedImage` shares `image`'s pixels and `angle` is not written.
void alignFaceImageVertically(const FaceAligner& aligner, const cv::Mat& image, const cv::Rect* faceRect,
                              cv::Mat& alignedImage, double* angle,
                              cv::Scalar borderValue = cv::Scalar(127, 127, 127, 127));

/// Prepares a face photo (8-bit BGR) in place: scales its shorter side to `minImageSide`, turns it upright when asked,
/// turns the face's symmetry line vertical and, when asked, corrects its colour temperature from the face's skin
/// towards the reference temperature. Throws when the photo shows no face in any orientation, or no face for the
/// colour correction.
void preprocessImage(cv::Mat& image, const FaceAligner& aligner, int minImageSide, bool findOrientation,
                     cv::Scalar borderValue, bool correctColorTemperature);
void preprocessImage(cv::Mat& image, const FaceAligner& aligner, const ImagePreprocessingParams& params);

} // namespace vendrill
