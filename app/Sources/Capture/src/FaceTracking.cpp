/*
 * Turns camera frames into face movement and microphone buffers into mouth shapes, and feeds both
 * to one mixer, `motionCapturePostprocessor_`. Video runs in a loop that occupies the serial
 * queue; sound is handled in the collector's callback. A repeating timer reads the mixer's current
 * state and passes weights and bone values to the delegate, independently of when input arrives.
 * `prepareFaceTracking` has to succeed before the loop starts. `cancelFaceTracking` is final,
 * because `canceled_` is never lowered, and it waits for the loop before it frees the tracker.
 */
#include "capture/FaceTracking.h"

#include "capture/DebugValues.h"
#include "tarnwick/facial_capture.h"
#include "tarnwick/motion_capture.h"

#include <opencv2/core/utility.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace plumora::capture {
namespace {

double wallClock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `format` must take exactly one int; text beyond 127 characters is cut off.
std::string formatted(const char* format, int value)
{
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

// Resizes `mono` to one value per frame, the mean of its channels. A 16-bit stereo frame of 16384
// and -8192 gives 0.5 and -0.25, so 0.125.
void monoSamples(const devices::AudioBuffer& buffer, std::vector<float>& mono)
{
    // A channel count of zero is treated as one, which also keeps the mean from dividing by zero.
    const int channels = std::max(1, buffer.format.channelCount);
    const size_t frames = size_t(buffer.frameCount());
    mono.assign(frames, 0.0f);
    const std::uint8_t* bytes = buffer.bytes.data();
    for (size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) {
            const size_t k = i * size_t(channels) + size_t(c);
            switch (buffer.format.sampleFormat) {
            // Unsigned samples have their silence at 128: 0 becomes -1, 128 becomes 0 and 255
            // about 0.99.
            case devices::SampleFormat::uint8: sum += (float(bytes[k]) - 128.0f) / 128.0f; break;
            case devices::SampleFormat::int16: {
                std::int16_t v;
                // Copied out because a byte buffer promises no alignment for wider types.
                std::memcpy(&v, bytes + 2 * k, 2);
                sum += float(v) / 32768.0f;
                break;
            }
            case devices::SampleFormat::int32: {
                std::int32_t v;
                std::memcpy(&v, bytes + 4 * k, 4);
                sum += float(double(v) / 2147483648.0);
                break;
            }
            case devices::SampleFormat::float32: {
                float v;
                std::memcpy(&v, bytes + 4 * k, 4);
                // A NaN or infinite sample counts as silence; added in, it would spoil the whole
                // frame's mean.
                sum += std::isfinite(v) ? v : 0.0f;
                break;
            }
            }
        }
        mono[i] = sum / float(channels);
    }
}

std::string FaceTracking::resourceFolder()
{
    // A program at /opt/x/bin/app gives /opt/x/share/plumora. If the link cannot be read, the path
    // is empty and the result is the relative share/plumora.
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (program.parent_path().parent_path() / "share" / "plumora").string();
}

FaceTracking::FaceTracking(Options options)
    : options_(std::move(options)), queue_(std::make_unique<SerialQueue>(queueLabel)),
      lipSync_(options_.lipSyncLibrary.empty() ? lipsync::LipSyncLoader::besideExecutable() : options_.lipSyncLibrary)
{
    if (options_.faceCaptureResources.empty())
        options_.faceCaptureResources = resourceFolder() + "/tarnwick_resources";
    setupCamera();
    // The timer starts before there is a mixer; `updateAvatar` returns at once until
    // `prepareFaceTracking` has made one.
    updateTimer_ = std::make_unique<RepeatingTimer>(updateInterval, [this] { updateAvatar(); });
}

void FaceTracking::setupCamera()
{
    dataCollector_ = std::make_unique<RGBADataCollector>();
    dataCollector_->setDelegate(this);
}

FaceTracking::~FaceTracking()
{
    cancelFaceTracking();
    queue_.reset(); // the loop has ended; the queue drains and stops
}

void FaceTracking::failVideo(const std::string& text)
{
    // The delegate hears the reason before everything is shut down. The cancel also ends sound
    // analysis, not just video.
    if (auto d = delegate())
        d->faceTrackingVideoFailed(text);
    cancelFaceTracking();
}

void FaceTracking::prepareFaceTracking(const std::string& motionCaptureFolder)
{
    if (canceled_)
        return;
    if (initializeFacialCaptureLib(options_.faceCaptureResources.c_str()) != 0)
        return failVideo("Cannot initialize Video tracking");
    // Noted at once, so that each failure below releases the library through `cancelFaceTracking`.
    libraryStarted_ = true;
    // Makes OpenCV run its parallel code on the calling thread; the setting holds for the whole
    // process.
    cv::setNumThreads(1);

    FaceTracker* tracker = createMotionTrackerFromFolder(motionCaptureFolder.c_str());
    if (!tracker)
        return failVideo("Cannot create Video tracking.");
    // Stored before it is initialized, so that a failed initialization still gets the tracker
    // deleted by the cancel.
    tracker_ = tracker;
    if (int r = initializeMotionTracker(tracker, RGBADataCollector::frameWidth, RGBADataCollector::frameHeight, false,
                                        nullptr);
        r != 0)
        return failVideo(formatted("Cannot create Video tracking (%d)", r));

    auto& debug = DebugValues::shared();
    std::printf("%f %f %f\n", std::pow(10.0, double(debug.processNoiseCov) - 6),
                std::pow(10.0, double(debug.measurementNoiseCov) - 6), std::pow(10.0, double(debug.errorCovPost) - 6));

    try {
        // The mixer reads its idle animation through the face-capture library started above.
        motionCapturePostprocessor_ = std::make_unique<MotionCapturePostprocessor>();
        motionCapturePostprocessor_->addFacialMotionTracker(tracker);
    } catch (const std::exception& failure) {
        std::printf("[FaceTracking] %s\n", failure.what());
        // The mixer goes first, while the tracker and the library it was built on still exist;
        // `failVideo` then frees those.
        motionCapturePostprocessor_.reset();
        return failVideo("Cannot initialize Video tracking");
    }
    dataCollector_->start();
    // The loop holds the queue until it is cancelled, so any work queued later waits for its end.
    queue_->async([this] { trackingLoop(); });
}

void FaceTracking::reportVideo(bool ok, const std::string& text)
{
    if (auto d = delegate())
        d->faceTrackingVideoUpdated(ok, text);
}

void FaceTracking::trackingLoop()
{
    cv::Mat frame;
    double timestamp = 0;
    MotionTrackerImage image{};
    image.width = RGBADataCollector::frameWidth;
    image.height = RGBADataCollector::frameHeight;
    image.format = MOTION_TRACKER_BGRA; // the camera's byte order
    while (!canceled_ && tracker_) {
        // The wait is bounded, so even without camera frames the loop comes back to check
        // `canceled_`.
        if (!dataCollector_->getImage(&frame, &timestamp))
            continue;
        FaceTracker* tracker = tracker_;
        image.data = frame.data;
        bool tracked = false;
        try {
            tracked = motionTrackerProcessFrame(tracker, false, image);
        } catch (const std::exception& failure) {
            // A failure costs only this frame; the loop goes on with the next one.
            reportVideo(false, std::string("Video tracking failed: ") + failure.what());
            continue;
        }
        MotionTrackerStats stats = motionTrackerGetStats(tracker);
        // Milliseconds per frame to frames per second: 40 ms gives 25.
        DebugValues::shared().faceCaptureFPS = double(1000.0f / stats.frameTimeMs);
        if (!tracked) {
            reportVideo(false, "Cannot find a face. ");
            continue;
        }
        try {
            // Reached only with a face found, so frames without one add nothing to the mixer.
            motionCapturePostprocessor_->pushFacialMotionCaptureFrame();
        } catch (const std::exception& failure) {
            reportVideo(false, std::string("Video tracking failed: ") + failure.what());
            continue;
        }
        // The frame is already in the mixer here, so a false report is a warning and not a
        // rejection. When both conditions hold, the border message wins over the low rate.
        if (motionTrackerGetLandmarksNearBoundary(tracker))
            reportVideo(false, "Face is too close to image border.");
        else if (DebugValues::shared().faceCaptureFPS < double(lowFrameRate))
            reportVideo(false, "Video tracking FPS is too low. Consider to turn Camera off.");
        else
            reportVideo(true, "");
    }
}

void FaceTracking::updateAvatar()
{
    if (!motionCapturePostprocessor_ || canceled_)
        return;
    const int n = motionCapturePostprocessor_->getBlendshapesCount();
    std::vector<float> weights(size_t(n), 0.0f);
    MotionCapturePoses poses{};
    motionCapturePostprocessor_->getCurrentState(weights.data(), poses, false);
    std::vector<double> transforms;
    transforms.reserve(15);
    // Five bones of three values each, in this fixed order, make 15 numbers; the left eye, for
    // instance, starts at index 9. The delegate has to read them in the same order.
    for (const double* bone : {poses.head, poses.neck, poses.chest, poses.leftEye, poses.rightEye})
        transforms.insert(transforms.end(), bone, bone + 3);
    if (auto d = delegate())
        d->didUpdateBlendshapes(weights, transforms, 0.0);
}

void FaceTracking::setupOVRWithRate(int rate, int bufferSize)
{
    ovrFrame_ = {};
    // The frame points at `visemes_`, so each analysis writes straight into the array that
    // `processAudioBuffer` hands to the mixer.
    ovrFrame_.visemes = visemes_.data();
    ovrFrame_.visemesLength = ovrLipSyncVisemeCount;
    if (hasContext_) {
        lipSync_.destroyContext(ctx_); // the context of the old rate
        hasContext_ = false;
    }
    if (int r = lipSync_.initialize(rate, bufferSize); r != 0) {
        if (auto d = delegate())
            d->faceTrackingAudioFailed(formatted("Cannot initialize Audio tracking (%d)", r));
    } else {
        lipSyncStarted_ = true;
    }
    if (int r = lipSync_.createContextEx(&ctx_, ovrLipSyncContextProvider_Enhanced, rate, true); r != 0) {
        if (auto d = delegate())
            d->faceTrackingAudioFailed(formatted("Cannot initialize Audio tracking (%d)", r));
    } else {
        hasContext_ = true;
    }
}

void FaceTracking::processAudioBuffer(const AudioSampleBuffer& buffer, double)
{
    if (canceled_ || !buffer)
        return;
    const double t0 = wallClock();
    const int n = buffer->frameCount();
    if (n <= 0)
        return; // nothing to analyse
    const int rate = buffer->format.sampleRate;
    // Set-up runs only when the rate changes, and takes its buffer size from the buffer that
    // brought the change.
    if (rate != currentOVRRate_) {
        setupOVRWithRate(rate, n);
        // Buffers per second as a whole number: 48000 / 480 gives 100, and 44100 / 1024 gives 43.
        if (motionCapturePostprocessor_)
            motionCapturePostprocessor_->setLipsyncFps(float(rate / n));
        // Stored even if the set-up failed, so the failure is reported once per change of rate and
        // not for each buffer.
        currentOVRRate_ = rate;
    }
    monoSamples(*buffer, mono_);
    auto d = delegate();
    if (lipSync_.processFrameEx(ctx_, mono_.data(), n, ovrLipSyncAudioDataType_F32_Mono, &ovrFrame_) != 0) {
        if (d)
            d->faceTrackingAudioUpdated(false, "Cannot analyze Audio track");
    } else {
        if (motionCapturePostprocessor_)
            motionCapturePostprocessor_->pushLipsyncFrame(visemes_.data());
        if (d)
            d->faceTrackingAudioUpdated(true, "");
    }
    DebugValues::shared().lipsCaptureFPS = 1.0 / std::max(1e-9, wallClock() - t0);
}

void FaceTracking::cancelFaceTracking()
{
    if (updateTimer_)
        updateTimer_->invalidate();
    // A loop waiting in `getImage` gives up within its time limit, which bounds the wait for the
    // queue below.
    if (dataCollector_)
        dataCollector_->stop();
    const bool first = !canceled_.exchange(true);
    // Runs after the loop has returned, so the tracker is not deleted while a frame is being
    // processed.
    if (queue_)
        queue_->sync([this] {
            // Swapping in null means a repeated cancel finds nothing to delete. The tracker goes
            // before the library that made it.
            if (FaceTracker* tracker = tracker_.exchange(nullptr))
                deleteMotionTracker(tracker);
            if (libraryStarted_) {
                deinitializeFacialCaptureLib();
                libraryStarted_ = false;
            }
        });
    // The destructor cancels again after an explicit cancel or a failure; the lip-sync library
    // must be shut down only once.
    if (first) {
        if (hasContext_)
            lipSync_.destroyContext(ctx_);
        hasContext_ = false;
        lipSync_.shutdown();
    }
}

} // namespace plumora::capture
