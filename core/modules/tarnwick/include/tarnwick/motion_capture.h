#pragma once

// The mixer of the live avatar, for C++ hosts: it takes the frames of a motion tracker (tarnwick/facial_capture.h)
// and the visemes of a lip-sync engine, adds the idle motion, and gives the avatar's coefficients and bone turns.

#include <memory>

#define TARNWICK_CLASS_API __attribute__((visibility("default")))

namespace vendrill {
class MotionCapturePostprocessor;
}

/// Rotation vectors (axis times angle, radians) of the five driven bones.
struct MotionCapturePoses {
    double chest[3];
    double neck[3];
    double head[3];
    double leftEye[3];
    double rightEye[3];
};

/// Mixes face capture, lip sync and idle animation into 66 coefficients (the 51 face shapes of the motion-capture
/// list, then 15 visemes) and five bone rotations. Three threads may call in at once: the tracking thread pushes
/// tracked frames, the audio path pushes lip-sync frames, and the main loop reads the state.
class TARNWICK_CLASS_API MotionCapturePostprocessor {
public:
    /// Reads the idle animation from the resources of the started face-capture library; throws when it cannot.
    MotionCapturePostprocessor();
    ~MotionCapturePostprocessor();
    MotionCapturePostprocessor(const MotionCapturePostprocessor&) = delete;
    MotionCapturePostprocessor& operator=(const MotionCapturePostprocessor&) = delete;

    /// The tracker (a FaceTracker handle of the face-capture functions) whose results
    /// `pushFacialMotionCaptureFrame` reads; not owned, it must outlive the frames pushed from it.
    void addFacialMotionTracker(void* faceTracker);
    /// Takes the tracker's results after a frame in which it tracked a face.
    void pushFacialMotionCaptureFrame();
    void disableFacialMotionCapture();

    /// Frames per second of the lip-sync frames; a rate that is not above 0 disables lip sync.
    void setLipsyncFps(float fps);
    void disableLipsync();
    /// Exactly 15 viseme weights, the silence viseme first. A frame with a value that is not finite, or with no
    /// value in [0, 1], is dropped.
    void pushLipsyncFrame(const float* visemes);

    /// 66.
    int getBlendshapesCount() const;
    /// Writes 66 coefficients. With `keepAbsolute` false each rotation is relative to its parent bone (chest, neck,
    /// head, eyes), else every rotation is absolute.
    void getCurrentState(float* coeffs, MotionCapturePoses& poses, bool keepAbsolute);

private:
    std::unique_ptr<vendrill::MotionCapturePostprocessor> mixer;
};
