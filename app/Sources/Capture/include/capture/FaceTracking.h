#pragma once

#include "capture/MainThread.h"
#include "capture/RGBADataCollector.h"
#include "lipsync/LipSyncLoader.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

class MotionCapturePostprocessor;
typedef class FaceTracker FaceTracker;

namespace plumora::capture {

/// The reports of a face tracking session. Frame reports come on the tracking queue or the main thread; start
/// failures come on the main thread.
class FaceTrackingDelegate {
public:
    virtual ~FaceTrackingDelegate() = default;
    /// 66 weights (51 blendshapes, then 15 visemes) and 15 rotation numbers: head, neck, chest, left eye, right eye,
    /// each a rotation vector relative to its parent bone. The timestamp is always 0.
    virtual void didUpdateBlendshapes(const std::vector<float>& weights, const std::vector<double>& transforms,
                                      double timestamp) = 0;
    virtual void processAudioBuffer(const AudioSampleBuffer&, double) {}
    virtual void faceTrackingVideoUpdated(bool ok, const std::string& error) = 0;
    virtual void faceTrackingAudioUpdated(bool ok, const std::string& error) = 0;
    virtual void faceTrackingVideoFailed(const std::string& error) = 0;
    virtual void faceTrackingAudioFailed(const std::string& error) = 0;
};

/// One live capture session: camera frames through the motion tracker on the tracking queue, microphone buffers
/// through the viseme library, both into one mixer whose state is published every 0.033 s. Use on the main thread.
class FaceTracking final : public AudioDataCollectorDelegate {
public:
    static constexpr const char* queueLabel = "com.vendrill.plumora.faceTracking";
    static constexpr double updateInterval = 0.033;
    static constexpr float lowFrameRate = 50.0f;

    struct Options {
        std::string faceCaptureResources; ///< empty: the application's "tarnwick_resources"
        std::string lipSyncLibrary;       ///< empty: the library beside the running program
    };

    explicit FaceTracking(Options options);
    FaceTracking() : FaceTracking(Options{}) {}
    ~FaceTracking() override;

    /// The application's resource folder: share/plumora beside the folder of the running program.
    static std::string resourceFolder();

    void setDelegate(std::weak_ptr<FaceTrackingDelegate> delegate) { delegate_ = std::move(delegate); }
    /// Starts tracking with an avatar's motion-capture folder; a failure is reported and cancels the session.
    void prepareFaceTracking(const std::string& motionCaptureFolder);
    /// Ends the session; a second call does nothing more.
    void cancelFaceTracking();

    void updateAvatar();
    void processAudioBuffer(const AudioSampleBuffer& buffer, double timestamp) override;
    void setupOVRWithRate(int rate, int bufferSize);

    RGBADataCollector& dataCollector() { return *dataCollector_; }
    bool isCanceled() const { return canceled_; }
    int currentOVRRate() const { return currentOVRRate_; }

private:
    /// Makes the data collector, which opens the camera and the microphone, and takes its frames.
    void setupCamera();
    void trackingLoop();
    void reportVideo(bool ok, const std::string& text);
    void failVideo(const std::string& text);
    std::shared_ptr<FaceTrackingDelegate> delegate() const { return delegate_.lock(); }

    Options options_;
    std::unique_ptr<SerialQueue> queue_;
    std::unique_ptr<RGBADataCollector> dataCollector_;
    std::atomic<FaceTracker*> tracker_{nullptr};
    bool libraryStarted_ = false;
    lipsync::LipSyncLoader lipSync_;
    bool lipSyncStarted_ = false;
    int currentOVRRate_ = 0;
    ovrLipSyncContext ctx_ = 0;
    bool hasContext_ = false;
    ovrLipSyncFrame ovrFrame_{};
    std::array<float, 15> visemes_{};
    std::vector<float> mono_;
    std::unique_ptr<MotionCapturePostprocessor> motionCapturePostprocessor_;
    std::atomic<bool> canceled_{false};
    std::unique_ptr<RepeatingTimer> updateTimer_;
    std::weak_ptr<FaceTrackingDelegate> delegate_;
};

/// Mono samples in [-1, 1] from interleaved samples of any device format.
void monoSamples(const devices::AudioBuffer& buffer, std::vector<float>& mono);

} // namespace plumora::capture
