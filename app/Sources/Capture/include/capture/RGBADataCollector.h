#pragma once

#include "capture/Capture.h"

#include <opencv2/core/mat.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace plumora::capture {

class AudioDataCollectorDelegate {
public:
    virtual ~AudioDataCollectorDelegate() = default;
    virtual void processVideoBuffer(const VideoSampleBuffer&, double) {}
    virtual void processAudioBuffer(const AudioSampleBuffer& buffer, double timestamp) = 0;
};

/// Hands the newest camera frame to a consumer thread by copy, and forwards every microphone buffer at once.
/// A frame is copied only while a consumer waits for one, so no queue builds up.
class RGBADataCollector final : public VideoCaptureDelegate, public AudioCaptureDelegate {
public:
    static constexpr int frameWidth = 640;
    static constexpr int frameHeight = 480;

    RGBADataCollector();
    ~RGBADataCollector() override;

    void start();
    void resume() { start(); }
    /// Stops both captures for good; a consumer that waits gives up within 0.5 s.
    void stop();

    /// On the consumer's thread: copies the next frame (640 x 480, B, G, R, A) into `image` and its time into
    /// `timestamp`; false, leaving both alone, when none came within 0.5 s.
    bool getImage(cv::Mat* image, double* timestamp);

    void processVideoBuffer(const VideoSampleBuffer& buffer, double timestamp) override;
    void processAudioBuffer(const AudioSampleBuffer& buffer, double timestamp) override;

    void setDelegate(AudioDataCollectorDelegate* delegate) { delegate_ = delegate; }
    VideoCapture& videoCapture() { return *videoCapture_; }
    AudioCapture& audioCapture() { return *audioCapture_; }

private:
    std::unique_ptr<VideoCapture> videoCapture_;
    std::unique_ptr<AudioCapture> audioCapture_;
    std::mutex lock_;
    std::condition_variable condition_;
    double currentTimestamp_ = 0;
    bool needFrame_ = false;
    bool newFrame_ = false;
    cv::Mat currentImage2_;
    AudioDataCollectorDelegate* delegate_ = nullptr;
};

} // namespace plumora::capture
