#pragma once

#include <opencv2/core.hpp>

namespace vendrill {

class FaceDetectorCNN;
class DANV2Inference;

/// The 68 landmarks of the one face an avatar is made from, in pixels of `photo` (8-bit BGR) as given, whatever way up
/// the camera was held. `landmarks` is left empty when no face is found. `crop` and `cropLandmarks` (may be null)
/// receive the 1024 x 1024 head crop in the found orientation and the landmarks in it.
void rawImage2landmarksForAvatar(const cv::Mat& photo, FaceDetectorCNN& detector, DANV2Inference& network,
                                 const cv::_OutputArray& landmarks, cv::Mat* crop, cv::Mat* cropLandmarks,
                                 float consistencyThreshold);

} // namespace vendrill
