#pragma once

// The face tracker's files in "motion_capture/" and the resource list of the head pipeline's folder.
//
// - facial_landmarks.bin: the 68 face landmarks as weighted vertices of the head template;
// - motion_capture_submesh.ply: the face patch that the tracker fits, faces of the template with their indices;
// - list.txt: the tracker's 51 shape names, in the order of its weights;
// - idle.bin: a calm head motion that loops, with a few shape weights, for when nothing drives the avatar.

#include "resources/ExpressionFiles.h"

#include "fitting/LandmarksConverter.h"

#include <array>
#include <string>
#include <vector>

namespace vendrill::resources {

inline constexpr const char* facialLandmarksRule = "motion_capture/facial_landmarks.bin";
inline constexpr const char* trackingSubmeshRule = "motion_capture/motion_capture_submesh.ply";
inline constexpr const char* idleAnimationRule = "motion_capture/idle.bin";

/// How far above the middle of its pair (`landmarksAcrossGaps`) every vertex of an upper point's face must lie, and
/// below for a lower one.
inline constexpr float gapMargin = 0.0003f;

/// The landmarks (68 points on the head, NaN for an unused one) as weighted vertices of the head.
DecompositionCoeffs landmarkCoeffs(const MappedHead& head, const std::vector<cv::Point3f>& landmarks);

/// Throws RuleBreach unless there are 68 lists of known vertices whose weights sum to 1 and every lid and inner
/// lip landmark lies on a face of its own lid or lip, clear of the opposite one.
void checkLandmarkCoeffs(const MappedHead& head, const DecompositionCoeffs& coeffs);

/// The faces of the face, from the brows to the chin and across to the cheeks, as one piece: the template's own
/// faces with their corners in the same order.
std::vector<std::vector<size_t>> trackingSubmesh(const MappedHead& head, const std::vector<cv::Point3f>& landmarks);

/// Throws RuleBreach unless every face is one of the head's, with the same corner order, and they form one piece
/// that holds every vertex the landmarks are made of.
void checkTrackingSubmesh(const MappedHead& head, const std::vector<std::vector<size_t>>& faces,
                          const DecompositionCoeffs& coeffs);

/// Keyframes of the idle motion: head angles (x, y, z radians) and the weights of the listed output coefficients.
struct IdleAnimation {
    float fps = 0;
    std::vector<int> coefficients;
    std::vector<std::array<float, 3>> angles;
    std::vector<std::vector<float>> weights;
};

/// Ten seconds of slow sway and a faint brow and smile, every component periodic over the loop.
IdleAnimation calmIdleAnimation();

/// Throws RuleBreach unless the animation has frames, a positive rate, coefficients among the 66 outputs but the
/// two blinks (which the mixer overwrites), small angles, weights in 0..1, and a step from the last frame to the
/// first no larger than the steps between frames.
void checkIdleAnimation(const IdleAnimation& animation);

/// The stream the idle animator reads: little-endian int32 frame count, float32 rate, int32 coefficient count,
/// the coefficients, then per frame three float32 angles and the weights.
std::string idleAnimationBytes(const IdleAnimation& animation);

/// The head pipeline's resource list: its pipeline type and the blendshape sets it offers.
std::string headResourceList();

/// Writes list.txt, facial_landmarks.bin, motion_capture_submesh.ply and idle.bin into `folder`, checking each.
void writeMotionCaptureFolder(const std::string& folder, const MappedHead& head,
                              const std::vector<cv::Point3f>& landmarks);

} // namespace vendrill::resources
