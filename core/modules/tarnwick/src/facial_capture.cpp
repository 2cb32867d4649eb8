/*
 * Offers the face tracker as plain functions for callers outside the library. A caller starts the
 * library, creates a tracker from a folder, sets it up, passes it frames, and then reads weights,
 * pose and statistics from it. Caller frames go through CallerFrame, which turns them into the
 * upright BGR picture the tracker works on. One process-wide state behind a mutex holds the
 * resources, the network start-up, the blendshape names and the last camera frame. The trackers
 * themselves are not locked here and belong to the caller until deleteMotionTracker.
 */
#include "tarnwick/facial_capture.h"

#include "base/Check.h"
#include "base/LibraryError.h"
#include "base/SimpleProfiler.h"
#include "core/VendrillInit.h"
#include "dnn/DnnInit.h"
#include "facial_motion_capture/FaceTracker.h"
#include "facial_motion_capture/FrameOrientation.h"
#include "facial_motion_capture/MotionCaptureFolder.h"
#include "resource_system/InstalledResources.h"
#include "rgbd_utils/SingleThread.h"
#include "rgbd_utils/gemm_kernels.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The functions here that touch the other members take the mutex first. It is not recursive, so
// blendshapeNames() must not be called while it is held.
struct FacialCaptureState {
    std::mutex mutex;
    std::optional<vendrill::InstalledResources> resources;
    std::unique_ptr<vendrill::DnnInit> dnnInit;
    std::vector<std::string> blendshapeNames;
    /// The last web-camera frame, whichever tracker read it.
    cv::Mat latestFrame;
};

FacialCaptureState& facialCapture()
{
    static FacialCaptureState state;
    return state;
}

// Loads the names on first use and tries again on later calls while the list is still empty. The
// reference is read after the lock is gone, which relies on a filled list not being changed again;
// deinitializeFacialCaptureLib leaves it alone too.
const std::vector<std::string>& blendshapeNames()
{
    FacialCaptureState& state = facialCapture();
    std::lock_guard lock(state.mutex);
    if (state.blendshapeNames.empty())
        vendrill::loadBlendshapeNames(state.blendshapeNames);
    return state.blendshapeNames;
}

// Logs as it tests, so the exports just return their own failure value.
bool isNull(const FaceTracker* tracker)
{
    if (tracker)
        return false;
    LOG(ERROR) << "Face tracker is NULL";
    return true;
}

/// A caller's frame: its own pixels, and the upright BGR frame that the tracker takes, which shares them when a BGR
/// frame needs no turn or mirror. Any format but BGRA, RGBA and RGB is taken as BGR.
struct CallerFrame {
    explicit CallerFrame(const MotionTrackerImage& image)
        : orientation{image.rotationAngle, image.isHorizontalMirrored != 0, image.isVerticallyMirrored != 0}
    {
        CHECK(image.data != nullptr && image.width > 0 && image.height > 0) << "an empty frame";
        const bool fourChannels = image.format == MOTION_TRACKER_BGRA || image.format == MOTION_TRACKER_RGBA;
        // Wraps the caller's memory without copying, so that memory must outlive this object. No
        // row step is given, so the rows must follow each other without padding: a BGRA frame 640
        // pixels wide takes 2560 bytes per row.
        pixels = cv::Mat(image.height, image.width, fourChannels ? CV_8UC4 : CV_8UC3, image.data);
        // A conversion writes a new image: the caller's pixels are only read.
        cv::Mat bgr;
        if (image.format == MOTION_TRACKER_BGRA)
            cv::cvtColor(pixels, bgr, cv::COLOR_BGRA2BGR);
        else if (image.format == MOTION_TRACKER_RGBA)
            cv::cvtColor(pixels, bgr, cv::COLOR_RGBA2BGR);
        else if (image.format == MOTION_TRACKER_RGB)
            cv::cvtColor(pixels, bgr, cv::COLOR_RGB2BGR);
        else
            bgr = pixels;
        upright = vendrill::orientFrame(bgr, orientation);
    }

    vendrill::FrameOrientation orientation;
    cv::Mat pixels;
    cv::Mat upright;
};

// Shared failure codes of the tracker exports, distinct from the -1 that getFrameFromWebCamera
// gives when there is no frame.
constexpr int nullTracker = -100;
constexpr int setUpFailed = -101;
constexpr uint32_t avxBit = 1u << 28;

/// The profiler's names for the time of one frame and the rate of frames, shared by every tracker of the process.
const std::string frameTimer = "frame";
const std::string frameRateMeter = "process_frame";

/// The body of a create function: a failure is reported as by every export, and gives no tracker.
template <typename Body>
FaceTracker* createTracker(const char* functionName, Body&& body) noexcept
{
    // The function is noexcept, so an exception that got past this block would end the process.
    // The failure is reported inside the handler, while the exception is still current.
    try {
        return body();
    } catch (...) {
        const int code = vendrill::reportExportFailure(functionName);
        LOG(INFO) << "Unable to create face tracker: " << code;
        return nullptr;
    }
}

} // namespace

int initializeFacialCaptureLib(const char* resourcesPath)
{
    return vendrill::callExported("initializeFacialCaptureLib", [&] {
        CHECK(resourcesPath != nullptr) << "initializeFacialCaptureLib needs a resources folder";
        vendrill::ensureVendrillInitialized("facial_capture_lib", "", false);
        FacialCaptureState& state = facialCapture();
        std::lock_guard lock(state.mutex);
        // The start-up comes before the resources, and deinitializeFacialCaptureLib undoes them in
        // the reverse order. On a repeated call the new start-up object is built before the old
        // one is destroyed.
        state.dnnInit = std::make_unique<vendrill::DnnInit>(false);
        state.resources = vendrill::InstalledResources::enciphered(resourcesPath);
    });
}

// Gives up the resources and the network start-up. Trackers, the loaded names and the last camera
// frame are left as they are.
void deinitializeFacialCaptureLib(void)
{
    vendrill::callExported("deinitializeFacialCaptureLib", [] {
        FacialCaptureState& state = facialCapture();
        std::lock_guard lock(state.mutex);
        state.resources.reset();
        state.dnnInit.reset();
    });
}

FaceTracker* createMotionTrackerFromFolder(const char* folder)
{
    return createTracker("createMotionTrackerFromFolder", [&] {
        CHECK(folder != nullptr) << "createMotionTrackerFromFolder needs a folder";
        const std::string root = folder;
        const std::string blendshapes = root + "/blendshapes/base/mobile_51";
        // The model and the blendshape folder are each passed twice, so both pairs of arguments
        // describe the same head. The caller owns the new tracker and gives it back through
        // deleteMotionTracker.
        return new FaceTracker(root + "/model.ply", blendshapes, root + "/model.ply", blendshapes,
                               root + "/motion_capture_submesh.ply", root + "/facial_landmarks.bin");
    });
}

// Gives null whatever the arguments are: createTracker catches the exception and reports its
// message.
FaceTracker* createMotionTracker(const char*, const char*, const unsigned char*)
{
    // A model file alone holds no landmark coefficients, and a tracker without them could never fit a face.
    return createTracker("createMotionTracker", []() -> FaceTracker* {
        // The lambda spells out its return type because a body that only throws would otherwise
        // return void, which createTracker cannot pass on as a pointer.
        throw std::invalid_argument(
            "a tracker needs the landmark file of a motion-capture folder; use createMotionTrackerFromFolder");
    });
}

void deleteMotionTracker(FaceTracker* tracker)
{
    // Deleting a null tracker does nothing, so no test is needed.
    vendrill::callExported("deleteMotionTracker", [&] { delete tracker; });
}

int initializeMotionTracker(FaceTracker* tracker, int width, int height, bool enableDrawing, const char* recordingFile)
{
    return vendrill::callExported("initializeMotionTracker", [&] {
        if (isNull(tracker))
            return nullTracker;
        if (enableDrawing)
            tracker->initializeDrawing();
        if (!tracker->initTracker()) {
            LOG(ERROR) << "Unable to initialize face tracker";
            return setUpFailed;
        }
        // A camera opened earlier, for instance by initializeWebCamera, is kept; width and height
        // are then not used.
        if (!tracker->cameraOpen())
            tracker->initCamera(width, height);
        if (recordingFile)
            tracker->setRecordingFile(recordingFile);
        return 0;
    });
}

bool motionTrackerProcessFrame(FaceTracker* tracker, bool drawLandmarks, MotionTrackerImage image)
{
    return vendrill::callExportedOr("motionTrackerProcessFrame", false, [&] {
        if (isNull(tracker))
            return false;
        vendrill::SimpleProfiler& profiler = vendrill::SimpleProfiler::instance();
        profiler.startMeasureAvgTime(frameTimer);
        // The cast to unsigned lets one comparison reject both ends: a format of -1 becomes
        // 4294967295 and fails like one that is too large.
        if (static_cast<uint32_t>(image.format) > MOTION_TRACKER_RGB) {
            LOG(ERROR) << "Unsupported image format: " << image.format;
            return false;
        }
        // The whole frame runs on the calling thread, the conversion of the caller's pixels included.
        vendrill::SingleThreadScope oneThread;
        CallerFrame frame(image);
        // The tracker gets the upright frame, but the landmarks are drawn into frame.pixels, which
        // is the caller's own buffer. That is why the drawing call also needs the orientation.
        const bool tracked = tracker->processFrame(frame.upright);
        // The fitted model's landmarks, so that the caller sees what the fit made of the face.
        if (drawLandmarks && tracked)
            tracker->drawFittedLandmarks(frame.pixels, frame.orientation);
        // Time and rate are stored whether or not a face was tracked; motionTrackerGetStats reads
        // them from here.
        tracker->frameTimeUs = profiler.stopMeasureAvgTime(frameTimer);
        tracker->fps = profiler.measureFps(frameRateMeter);
        return tracked;
    });
}

int initializeWebCamera(FaceTracker* tracker, int cameraIndex)
{
    return vendrill::callExported("initializeWebCamera", [&] {
        if (isNull(tracker))
            return nullTracker;
        if (!tracker->initCamera(cameraIndex, nullptr)) {
            LOG(ERROR) << "Camera " << cameraIndex << " isn't initialized";
            return setUpFailed;
        }
        return 0;
    });
}

bool isWebCameraInitialized(FaceTracker* tracker)
{
    return vendrill::callExportedOr("isWebCameraInitialized", false, [&] {
        if (isNull(tracker))
            return false;
        return tracker->cameraOpen();
    });
}

int restartWebCamera(FaceTracker* tracker, int cameraIndex)
{
    return vendrill::callExported("restartWebCamera", [&] {
        if (isNull(tracker))
            return nullTracker;
        return tracker->restartCamera(cameraIndex) ? 0 : setUpFailed;
    });
}

int getFrameFromWebCamera(FaceTracker* tracker, MotionTrackerImage* out)
{
    return vendrill::callExported("getFrameFromWebCamera", [&] {
        if (isNull(tracker))
            return nullTracker;
        CHECK(out != nullptr) << "getFrameFromWebCamera needs a record to fill";
        FacialCaptureState& state = facialCapture();
        std::lock_guard lock(state.mutex);
        cv::Mat frame;
        // Without a frame the caller's record stays untouched.
        if (!tracker->getFrame(frame))
            return -1;
        // The record gets a pointer and a size but no row step, so a frame with gaps between its
        // rows is copied into one block first. The shared state keeps the pixels alive: the
        // pointer handed out holds until the next successful call, even one for another tracker.
        state.latestFrame = frame.isContinuous() ? frame : frame.clone();
        *out = MotionTrackerImage{
            state.latestFrame.data, state.latestFrame.cols, state.latestFrame.rows, MOTION_TRACKER_BGR, 0, 0, 0, {}};
        return 0;
    });
}

int motionTrackerDrawFrame(FaceTracker* tracker, MotionTrackerImage image)
{
    return vendrill::callExported("motionTrackerDrawFrame", [&] {
        if (isNull(tracker))
            return nullTracker;
        // The preview shows the frame as the tracker saw it, so that the head's pose fits the picture.
        CallerFrame frame(image);
        // When no conversion or turn was needed, upright shares the caller's pixels, and drawing
        // on it would change them. The clone prevents that; a frame that already has its own
        // memory is used directly.
        cv::Mat upright = frame.upright.data == frame.pixels.data ? frame.upright.clone() : frame.upright;
        tracker->drawFrame(upright, false, 0);
        return 0;
    });
}

// A null tracker gives zeros. The stored frame time is in microseconds and is returned in
// milliseconds: 25000 becomes 25.
MotionTrackerStats motionTrackerGetStats(FaceTracker* tracker)
{
    if (!tracker)
        return {0, 0};
    return {tracker->fps, tracker->frameTimeUs / 1000};
}

int motionTrackerGetBlendshapesCount(void)
{
    return vendrill::callExportedOr("motionTrackerGetBlendshapesCount", 0,
                                    [] { return static_cast<int>(blendshapeNames().size()); });
}

const float* motionTrackerGetBlendshapesWeights(FaceTracker* tracker)
{
    return tracker ? tracker->blendshapeWeights() : nullptr;
}

// The text belongs to the shared list, so the caller must not free it. An index out of range gives
// null without a log entry, while an empty list is logged as a loading failure.
const char* motionTrackerGetBlendshapeName(int index)
{
    return vendrill::callExportedOr("motionTrackerGetBlendshapeName", static_cast<const char*>(nullptr),
                                    [&]() -> const char* {
                                        const std::vector<std::string>& names = blendshapeNames();
                                        if (names.empty()) {
                                            LOG(ERROR) << "Unable to load blendshapes names";
                                            return nullptr;
                                        }
                                        if (index < 0 || static_cast<size_t>(index) >= names.size())
                                            return nullptr;
                                        return names[static_cast<size_t>(index)].c_str();
                                    });
}

void motionTrackerGetPose(FaceTracker* tracker, double position[3], double quaternion[4])
{
    vendrill::callExported("motionTrackerGetPose", [&] {
        if (!position || !quaternion)
            return;
        // Zeroed before the tracker is looked at, so a null tracker yields zeros and not
        // leftovers. Four zeros are no valid rotation, so a caller can tell this from a real pose.
        std::fill(position, position + 3, 0.0);
        std::fill(quaternion, quaternion + 4, 0.0);
        if (!tracker)
            return;
        PoseRT flip;
        flip.setQuaternion(1, 0, 0, 0);
        // The flip is applied on the left of the head's pose. motionTrackerGetPoseVectors returns
        // the same pose without it, so the two results should not be mixed.
        const PoseRT pose = flip * tracker->headPose();
        const cv::Mat q = pose.getQuaternion();
        for (int i = 0; i < 3; ++i)
            position[i] = pose.tvec.at<double>(i);
        for (int i = 0; i < 4; ++i)
            quaternion[i] = q.at<double>(i);
    });
}

bool motionTrackerGetLandmarksNearBoundary(FaceTracker* tracker)
{
    return tracker && tracker->landmarksNearBoundary();
}

void motionTrackerGetPoseVectors(FaceTracker* tracker, double tvec[3], double rvec[3])
{
    if (!tvec || !rvec)
        return;
    // As in motionTrackerGetPose, both outputs are zeroed first, so a null tracker gives zeros. If
    // either array is null, neither is written.
    std::fill(tvec, tvec + 3, 0.0);
    std::fill(rvec, rvec + 3, 0.0);
    if (!tracker)
        return;
    const PoseRT& pose = tracker->headPose();
    for (int i = 0; i < 3; ++i) {
        tvec[i] = pose.tvec.at<double>(i);
        rvec[i] = pose.rvec.at<double>(i);
    }
}

bool isHardwareSupportedForMotionCapture(void)
{
    // The mask keeps a single bit, so other processor features have no effect on the answer.
    return (get_cpu_features() & avxBit) != 0;
}
