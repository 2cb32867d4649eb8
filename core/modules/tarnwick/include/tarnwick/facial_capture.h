#pragma once

// Live facial capture: a motion tracker made from an avatar's motion-capture folder turns camera frames into head
// poses and blendshape weights. Exceptions never leave these functions; a NULL tracker gives -100, false, NULL or
// zeros.

#include "tarnwick/tarnwick.h"

#include <stdint.h>

#ifdef __cplusplus
typedef class FaceTracker FaceTracker;
#else
typedef struct FaceTracker FaceTracker;
#endif

typedef enum MotionTrackerImageFormat {
    MOTION_TRACKER_BGRA = 0,
    MOTION_TRACKER_RGBA = 1,
    MOTION_TRACKER_BGR = 2,
    MOTION_TRACKER_RGB = 3,
} MotionTrackerImageFormat;

/// One frame, 32 bytes. Rows follow each other without padding, 8 bits a channel. `rotationAngle` is the clockwise
/// turn in degrees (0, 90, 180, 270; anything else counts as 0) that makes the frame upright; the mirrors follow it.
typedef struct MotionTrackerImage {
    unsigned char* data;
    int32_t width;
    int32_t height;
    int32_t format;
    int32_t rotationAngle;
    uint8_t isHorizontalMirrored;
    uint8_t isVerticallyMirrored;
    uint8_t reserved[6];
} MotionTrackerImage;

typedef struct MotionTrackerStats {
    float fps;
    float frameTimeMs;
} MotionTrackerStats;

/// Starts facial capture over the face-capture resources folder. 0, or a negative code.
TARNWICK_API int initializeFacialCaptureLib(const char* resourcesPath);
TARNWICK_API void deinitializeFacialCaptureLib(void);

/// A tracker from an avatar's motion-capture folder, or NULL (see getLastError).
TARNWICK_API FaceTracker* createMotionTrackerFromFolder(const char* folder);
/// A tracker needs the landmark file of a motion-capture folder, which a bare model has not: always NULL.
TARNWICK_API FaceTracker* createMotionTracker(const char* modelPath, const char* blendshapesDir,
                                              const unsigned char* keyAndIv);
TARNWICK_API void deleteMotionTracker(FaceTracker* tracker);

/// Opens web camera `cameraIndex` for the tracker and takes the camera model from it. 0, -100, -101 (the camera did
/// not open), or a caught-failure code.
TARNWICK_API int initializeWebCamera(FaceTracker* tracker, int cameraIndex);
TARNWICK_API bool isWebCameraInitialized(FaceTracker* tracker);
/// Closes the tracker's web camera and opens `cameraIndex`; the camera model stays. 0, -100 or -101.
TARNWICK_API int restartWebCamera(FaceTracker* tracker, int cameraIndex);
/// The next web-camera frame, BGR, upright and unmirrored. Its pixels belong to the library and stay valid until the
/// next call by any tracker. 0, -1 (no frame; `out` unchanged) or -100.
TARNWICK_API int getFrameFromWebCamera(FaceTracker* tracker, MotionTrackerImage* out);

/// Loads the networks and blendshapes; sets the camera model for frames of width x height unless a web camera gave
/// one; `enableDrawing` also sets up the preview (see `motionTrackerDrawFrame`); a recording file records every
/// processed frame. 0, -100, -101 (the set-up failed), or a caught-failure code.
TARNWICK_API int initializeMotionTracker(FaceTracker* tracker, int width, int height, bool enableDrawing,
                                         const char* recordingFile);

/// Tracks one frame; true when a face was tracked. With `drawLandmarks` the fitted landmarks are drawn into the
/// caller's pixels, where they lie in the caller's frame.
TARNWICK_API bool motionTrackerProcessFrame(FaceTracker* tracker, bool drawLandmarks, MotionTrackerImage image);
/// Queues one preview job from a tracked frame (a copy; the caller's pixels stay). Needs `enableDrawing` at set-up,
/// else it only logs an error. 0, or -100 for a null tracker.
TARNWICK_API int motionTrackerDrawFrame(FaceTracker* tracker, MotionTrackerImage image);
TARNWICK_API MotionTrackerStats motionTrackerGetStats(FaceTracker* tracker);

/// The number of motion-capture blendshapes; 0 when their list cannot be read.
TARNWICK_API int motionTrackerGetBlendshapesCount(void);
/// One weight per blendshape, owned by the tracker and valid until it is deleted; NULL before initialisation.
TARNWICK_API const float* motionTrackerGetBlendshapesWeights(FaceTracker* tracker);
/// The name at `index`, owned by the library; NULL outside 0 to count - 1.
TARNWICK_API const char* motionTrackerGetBlendshapeName(int index);
/// The head in a y-up frame with z towards the viewer: its position and its rotation as x, y, z, w.
TARNWICK_API void motionTrackerGetPose(FaceTracker* tracker, double position[3], double quaternion[4]);
TARNWICK_API bool motionTrackerGetLandmarksNearBoundary(FaceTracker* tracker);
/// The head pose in the camera frame (y down, z forward): translation and rotation vector.
TARNWICK_API void motionTrackerGetPoseVectors(FaceTracker* tracker, double tvec[3], double rvec[3]);
/// Whether the processor has AVX.
TARNWICK_API bool isHardwareSupportedForMotionCapture(void);
