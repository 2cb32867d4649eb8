#pragma once

#include "base/Export.h"
#include "facial_motion_capture/IdleAnimator.h"
#include "utils/PoseRT.h"

#include <opencv2/core/types.hpp>
#include <opencv2/video/tracking.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class FaceTracker;

/// What the mixer takes from one tracked camera frame.
struct TrackedFace {
    /// Model to camera, camera frame y down and z forward.
    PoseRT headPose;
    /// One weight per motion-capture blendshape, in list order.
    std::vector<float> blendshapeWeights;
    /// The 68 landmarks in pixels.
    std::vector<cv::Point2f> landmarks;
    bool landmarksNearBoundary = false;
};

namespace vendrill {

/// A fade of one value between two values over a duration.
struct VENDRILL_EXPORT MotionCaptureCoeffsInterpolator {
    using time_point = std::chrono::steady_clock::time_point;

    void init(float start, time_point time, float end, float duration);
    /// `endCoeff` before the first `init`.
    float getCoeff(time_point t) const;
    float getEndCoeff() const { return endCoeff; }
    /// Starts a new fade from the present value when the target changes.
    void retarget(float target, time_point t, float duration);

    bool active = false;
    float startCoeff = 0;
    time_point startTime{};
    float endCoeff = 0;
    float durationMs = 0;
};

/// Rotation vectors (axis times angle, radians) of the five driven bones.
struct MotionCapturePoses {
    double chest[3];
    double neck[3];
    double head[3];
    double leftEye[3];
    double rightEye[3];
};

/// Mixes face capture, lip sync and idle animation into 66 coefficients (51 mobile blendshapes, then 15 visemes)
/// and five bone rotations. Three threads may call in at once: the tracking queue pushes tracked frames, the audio
/// path pushes lip-sync frames, and the main loop reads the state.
class VENDRILL_EXPORT MotionCapturePostprocessor {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using Clock = std::function<time_point()>;

    /// Reads the idle animation through the process-wide resource manager and runs on the steady clock.
    MotionCapturePostprocessor();
    /// Runs on `clock`, which every thread may call.
    MotionCapturePostprocessor(IdleAnimator idleAnimation, Clock clock);

    /// Registers the `FaceTracker` whose results `pushFacialMotionCaptureFrame()` reads; it is not owned and must
    /// outlive the frames pushed from it.
    void addFacialMotionTracker(void* faceTracker);
    /// Takes the registered tracker's results after a frame in which it tracked a face.
    void pushFacialMotionCaptureFrame();
    /// Takes the results of a frame in which the tracker found a face.
    void pushFacialMotionCaptureFrame(const TrackedFace& face);
    void disableFacialMotionCapture();

    /// Frames per second of the lip-sync frames; a rate that is not above 0 disables lip sync.
    void setLipsyncFps(float fps);
    void disableLipsync();
    /// Exactly 15 viseme weights in the engine's order, the silence viseme first. A frame with a value that is not
    /// finite, or with no value in [0, 1], is dropped.
    void pushLipsyncFrame(const float* visemes);

    int getBlendshapesCount() const { return static_cast<int>(outputCoeffsCount); }
    /// Writes 66 coefficients. With `keepAbsolute` false each rotation is relative to its parent bone (chest, neck,
    /// head, eyes), else every rotation is absolute.
    void getCurrentState(float* coeffs, MotionCapturePoses& poses, bool keepAbsolute);

private:
    void disableFacialMotionCapture_(time_point t);
    void disableLipsync_(time_point t);
    void updateMouthActivity(const std::vector<cv::Point2f>& landmarks, time_point t);
    void limitHeadAngles(double* angles) const;

    Clock clock;
    const FaceTracker* tracker = nullptr;
    std::vector<double> boneFactors{0.1, 0.5, 1.0, 0.75};
    std::array<double, 3> hardAngleMin{-0.4, -1.2, -0.8};
    std::array<double, 3> hardAngleMax{0.8, 1.2, 0.8};
    std::array<double, 3> softAngleMin{};
    std::array<double, 3> softAngleMax{};
    std::vector<int> visemeIndices{14, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    float lipsyncTimeoutMs = 1000;
    float mocapTimeoutMs = 1000;
    size_t visemesCount = 15;
    size_t mobileBlendshapesCount = 51;
    size_t outputCoeffsCount = 66;
    std::vector<int> smoothedCoeffIndices{0, 1, 2, 3, 4};
    std::vector<bool> passedCoeffMask;
    cv::KalmanFilter headAnglesFilter;
    cv::KalmanFilter mocapCoeffsFilter;
    cv::KalmanFilter visemesFilter;
    MotionCaptureCoeffsInterpolator mocapFade;
    MotionCaptureCoeffsInterpolator lipsyncFade;
    MotionCaptureCoeffsInterpolator silenceFade;
    float mocapFadeMs = 500;
    float lipsyncFadeMs = 10;
    float silenceFadeMs = 100;
    bool lipsyncActive = false;
    bool mocapActive = false;
    std::mutex lipsyncMutex;
    std::mutex mocapMutex;
    std::vector<float> latestVisemes;
    std::vector<float> latestMobileBlendshapesCoeffs;
    std::array<double, 3> latestHeadAngles{};
    time_point lastLipsyncTime{};
    time_point lastMocapTime{};
    time_point lastMouthMoveTime{};
    float mouthMoveWindowMs = 2500;
    std::deque<std::pair<time_point, float>> mouthOpennessHistory;
    float mouthHistoryWindowMs = 2000;
    float minMouthOpenness = 0.001f;
    float mouthRiseThreshold = 0.005f;
    float mouthOpenThreshold = 0.015f;
    time_point lastSpeechTime{};
    float speechWindowMs = 2500;
    IdleAnimator idleAnimator;
};

/// Drops the entries of `history` that are at least `windowMs` old at `t`, oldest first.
void cleanOutdatedHistory(std::deque<std::pair<std::chrono::steady_clock::time_point, float>>& history,
                          std::chrono::steady_clock::time_point t, float windowMs);

} // namespace vendrill
