#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vendrill {

/// What the search for the avatar's face came to.
enum class FaceSearchResult {
    found,
    /// Nothing that looks like a face, or only faces that are not human (an animal's, a drawing's).
    noFace,
    /// A face, but with too few pixels between the eyes to make a head from.
    tooSmall,
    /// A human face, but turned too far from the camera.
    turnedAway,
};

struct FaceSearchReport {
    FaceSearchResult result = FaceSearchResult::noFace;
    /// Candidates the detector found whose landmarks did not fit a human face.
    int rejectedFaces = 0;
    /// How many people's faces the photo shows, the one found among them; 0 when none was found.
    int faces = 0;
    /// Between the outer eye corners of the chosen (or the rejected small) face, in pixels of the photo.
    float eyeDistance = 0;
    /// How far the chosen (or the most turned of the refused) face is turned to either side, in degrees.
    float yaw = 0;
};

/// What the user reads when the search found no face to make an avatar from: which kind of photo it was, and what to
/// do; empty when a face was found.
std::string faceSearchAnswer(const FaceSearchReport& report);

/// Faces with fewer pixels than this between the outer eye corners make no head.
inline constexpr float minEyeDistance = 24.f;
/// Faces turned further than this to either side, in degrees, make no good avatar: the far cheek is out of sight.
inline constexpr float maxFaceYaw = 45.f;
/// The frontal HOG classifier finds faces turned up to about this far, in degrees.
inline constexpr float frontalClassifierYaw = 25.f;
/// Half the span between the outer eye corners over the depth of the nose tip in front of them, measured on avatars
/// rendered at known turns.
inline constexpr double eyeSpanOverNoseDepth = 1.7;

/// How far the head is turned to either side, in degrees (0 frontal, towards 90 in profile), from its 68 landmarks:
/// where the nose tip lies between the outer eye corners.
float headYaw(const std::vector<cv::Point2f>& points);

class FaceDetectorCNN;
class DANV2Inference;

/// The 68 landmarks of the one face an avatar is made from, in pixels of `photo` (8-bit BGR) as given, whatever way up
/// the camera was held. `landmarks` is left empty when no face is found. `crop` and `cropLandmarks` (may be null)
/// receive the 1024 x 1024 head crop in the found orientation and the landmarks in it.
void rawImage2landmarksForAvatar(const cv::Mat& photo, FaceDetectorCNN& detector, DANV2Inference& network,
                                 const cv::_OutputArray& landmarks, cv::Mat* crop, cv::Mat* cropLandmarks,
                                 float consistencyThreshold);

/// The same, and why no face came out: `report` (may be null) tells it. `eyeDistanceScale` converts pixels of `photo`
/// into the pixels of the photo as the user gave it, for the size check.
void rawImage2landmarksForAvatar(const cv::Mat& photo, FaceDetectorCNN& detector, DANV2Inference& network,
                                 const cv::_OutputArray& landmarks, cv::Mat* crop, cv::Mat* cropLandmarks,
                                 float consistencyThreshold, FaceSearchReport* report, float eyeDistanceScale = 1.f);

/// The HOG classifier's best score for a face where the 1024 x 1024 head crop's canonical landmarks put one, minus
/// infinity when it sees none there. Human faces score above `minHumanFaceScore`, animals' faces fitted with human
/// landmarks below it.
double humanFaceScore(const cv::Mat& headCrop);
inline constexpr double minHumanFaceScore = -0.05;

} // namespace vendrill
