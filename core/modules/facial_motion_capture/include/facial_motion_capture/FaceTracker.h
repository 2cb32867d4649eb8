#pragma once

#include "base/Export.h"
#include "facial_motion_capture/AnimationState.h"
#include "facial_motion_capture/MotionCapturePostprocessor.h"
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class LandmarksConverter;

namespace vendrill {
class TrackingLandmarks;
class ScannedFaceFinder;
class FaceDetector;
class HeadFit;
struct FitCamera;
struct FitRegime;
class AnimatedModelViewerRenderer;
} // namespace vendrill

/// Follows one face through a camera stream: finds it, runs the 68-point landmark network in its box and fits the
/// head pose and the blendshape weights of the avatar's tracking model. One thread at a time; its calls run
/// single-threaded inside, other threads keep the whole machine.
class VENDRILL_EXPORT FaceTracker {
public:
    /// An avatar's motion-capture files. The model and render paths serve the preview drawing. Throws when the
    /// submesh or the landmark file is missing or unreadable. Where the landmark file has the nod set beside it
    /// ("facial_landmarks_nods.bin"), the pitch is read with those points.
    FaceTracker(std::string modelPath, std::string blendshapesDir, std::string renderModelPath,
                std::string renderBlendshapesDir, std::string submeshPath, std::string landmarksPath);
    ~FaceTracker();
    FaceTracker(const FaceTracker&) = delete;
    FaceTracker& operator=(const FaceTracker&) = delete;

    /// Loads the networks, the blendshape names and files and makes the fit. Throws on any failure.
    bool initTracker();
    /// Sets the camera model for frames of `width` x `height`; the field of view spans the larger side. With a
    /// recording file, processed frames are recorded there.
    void initCamera(int width, int height, const char* recordingFile = nullptr);
    /// Opens web camera `cameraIndex` and takes the camera model from its frame size; false when it does not open.
    bool initCamera(int cameraIndex, const char* recordingFile);
    /// Closes the web camera if open and opens `cameraIndex` again; the camera model stays.
    bool restartCamera(int cameraIndex);
    bool cameraOpen() const { return capture.isOpened(); }
    /// The next web-camera frame; false when none is read.
    bool getFrame(cv::Mat& frame);
    /// Stops any recording; with a path, records every processed frame there (MJPG, 30 frames a second).
    void setRecordingFile(const char* recordingFile);
    int width() const { return frameWidth; }
    int height() const { return frameHeight; }
    double focal() const { return focalLength; }
    /// One upright frame of the configured size, 8-bit BGR or BGRA. True when a face was tracked and fitted.
    bool processFrame(cv::Mat& frame, int unused = 0);

    bool initialized() const { return fit != nullptr; }
    /// Model to camera, camera frame y down and z forward.
    const PoseRT& headPose() const { return pose; }
    /// One weight per motion-capture blendshape; null before `initTracker`.
    const float* blendshapeWeights() const { return weights.empty() ? nullptr : weights.data(); }
    size_t blendshapeCount() const { return weights.size(); }
    const std::vector<cv::Point2f>& landmarks() const { return detectedLandmarks; }
    /// The model's landmarks at the pose and weights they were fitted with, in pixels of the upright frame; none
    /// before `initTracker`. Where the pitch is read from the nod set, that pose is the turn fit's, not `headPose`.
    std::vector<cv::Point2f> fittedLandmarks() const;
    bool landmarksNearBoundary() const { return nearBoundary; }
    /// What the mixer takes from the last tracked frame.
    TrackedFace trackedFace() const;

    /// Sets up the preview: an animated renderer with the render model and its blendshapes, and a queue of drawing
    /// jobs. No OpenGL context is made here; a host that draws the jobs brings its own.
    void initializeDrawing();
    /// True when no drawing job waits. Only after `initializeDrawing`.
    bool check_draw_queue() const;
    /// Queues one preview job from a tracked frame (8-bit, 3 or 4 channels): the frame as background, the frame with
    /// the tracker's overlay (drawn into `frame` itself when `drawDebug`), the camera, the head pose and the weights.
    void drawFrame(cv::Mat& frame, bool drawDebug, int tag);
    /// Draws the fitted landmarks of the last tracked frame into `image`, the frame as the camera gave it before
    /// `orientation` turned and mirrored it upright.
    void drawFittedLandmarks(cv::Mat& image, const vendrill::FrameOrientation& orientation);
    size_t queuedDrawJobs() const;
    vendrill::AnimatedModelViewerRenderer* previewRenderer() const;

    float fps = 0;
    float frameTimeUs = 0;

private:
    struct draw_data;
    struct DrawDataDeleter {
        void operator()(draw_data* data) const;
    };

    bool findFaceBox(const cv::Mat& bgr);
    void findLandmarks(const cv::Mat& bgr, const cv::Rect& landmarkBox);
    void checkLandmarks(const cv::Mat& bgr);
    void initialisePose();
    bool fastMotion() const;
    bool fitFrame();
    /// Fits the nod set from the last nod pose and takes its pitch into `pose`.
    void readPitchFromNods(const vendrill::FitCamera& camera, const vendrill::FitRegime& regime);
    /// The pinhole camera of the configured frame size.
    PinholeCamera frameCamera() const;
    /// The fit state holding this tracker's camera, pose, weights and landmarks, for its drawing members.
    vendrill::AnimationState& drawingState();

    std::string blendshapesDir;
    cv::VideoCapture capture;
    cv::VideoWriter writer;
    bool isRecording = false;
    std::string renderModelPath;
    std::string renderBlendshapesDir;
    std::unique_ptr<draw_data, DrawDataDeleter> drawData;
    bool drawingInitialized = false;
    std::vector<cv::Point3f> submeshVertices;
    std::vector<std::vector<size_t>> submeshFaces;
    std::unique_ptr<LandmarksConverter> landmarksConverter;
    std::unique_ptr<vendrill::ScannedFaceFinder> faceFinder;
    /// Whether the network's crop still holds a face.
    std::unique_ptr<vendrill::FaceDetector> faceCheck;
    int missedFaceChecks = 0;
    std::unique_ptr<vendrill::TrackingLandmarks> landmarkNetwork;
    std::unique_ptr<vendrill::AnimationState> state;
    std::unique_ptr<vendrill::HeadFit> fit;
    /// The landmark network reads a nodding face flatter than a turning one, so the pitch comes from a second fit
    /// with the points placed from nods, when the folder has them; yaw, roll, place and weights from the first.
    std::unique_ptr<LandmarksConverter> nodLandmarksConverter;
    std::unique_ptr<vendrill::AnimationState> nodState;
    std::unique_ptr<vendrill::HeadFit> nodFit;
    bool nodFitted = false;
    PoseRT nodPose;
    std::vector<double> nodWeights;

    int frameWidth = 0;
    int frameHeight = 0;
    double focalLength = 0;
    static constexpr double fieldOfView = 45.0;

    cv::Mat grey;
    cv::Mat networkCrop;
    cv::Rect faceBox, predictedBox, detectedBox;
    int redetectCounter = 0;
    int failedFrames = 100;
    bool isTracking = false;
    bool needsFirstFit = true;
    bool nearBoundary = false;
    size_t frameCounter = 0;
    double faceDistance = 0.45;
    cv::Mat rvec, tvec;
    /// The head pose reported: the turn fit's, with the nod fit's pitch when there is one.
    PoseRT pose;
    PoseRT previousPose;
    /// The turn fit's own pose of the last tracked frame, at which its points lie on the face. With the nod fit's
    /// pitch in its place they do not: turned about the model's origin, a few degrees move them 10 to 25 pixels.
    PoseRT fittedPose;
    std::vector<float> weights;
    std::vector<cv::Point2f> detectedLandmarks;
    std::vector<cv::Point2f> previousLandmarks;
    /// The last two fitted frames: their numbers and poses.
    std::deque<std::pair<size_t, vendrill::cam_pos>> poseHistory;
};
