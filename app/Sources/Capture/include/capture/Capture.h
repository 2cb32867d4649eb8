#pragma once

#include "capture/MainThread.h"
#include "devices/Devices.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plumora::capture {

/// One camera frame as the capture output gives it: 4 bytes a pixel in blue, green, red, alpha order.
using VideoSampleBuffer = std::shared_ptr<const devices::VideoFrame>;
/// One microphone buffer in the device's own format.
using AudioSampleBuffer = std::shared_ptr<const devices::AudioBuffer>;

class VideoCaptureDelegate {
public:
    virtual ~VideoCaptureDelegate() = default;
    virtual void processVideoBuffer(const VideoSampleBuffer& buffer, double timestamp) = 0;
};

class AudioCaptureDelegate {
public:
    virtual ~AudioCaptureDelegate() = default;
    virtual void processAudioBuffer(const AudioSampleBuffer& buffer, double timestamp) = 0;
};

/// Camera frames of 640 x 480, B, G, R, A, on the main thread. Follows the preferred camera of `CaptureDevices`,
/// falls back to the default camera (never the product's own virtual camera), watches once a second for cameras
/// that come and go, and restarts when the preference changes. Use on the main thread.
class VideoCapture {
public:
    static constexpr devices::FrameSize outputSize{640, 480};
    static constexpr const char* virtualCameraName = "Plumora";

    VideoCapture();
    ~VideoCapture();
    VideoCapture(const VideoCapture&) = delete;
    VideoCapture& operator=(const VideoCapture&) = delete;

    void start();
    void pause();
    void stop();
    /// Stops for good: no device watch, and a later change of preference starts nothing.
    void freeResources();
    void restartSession();
    void prefferedDeviceUpdated(const std::string& deviceID);
    void updateDefaultDevice();

    static std::vector<devices::DeviceInfo> supportedDevices();
    static std::optional<devices::DeviceInfo> getDefaultDevice();
    static std::optional<devices::FrameSize> findFormatForDevice(const devices::DeviceInfo& device, bool highQuality);

    void setDelegate(VideoCaptureDelegate* delegate) { delegate_ = delegate; }
    VideoCaptureDelegate* delegate() const { return delegate_; }
    const std::string& prefferedDeviceID() const { return prefferedDeviceID_; }
    bool isCameraAvailable() const { return isCameraAvailable_; }
    bool isRunning() const { return isRunning_; }
    bool isLoaded() const { return isLoaded_; }
    bool highQuality = false;
    const std::optional<devices::DeviceInfo>& videoDevice() const { return videoDevice_; }

private:
    void startCaptureSession();
    void createVideoDevice();
    void createVideoDataInput();
    /// Called on the device's thread.
    void captureOutput(devices::VideoFrame&& frame);

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<RepeatingTimer> availabilityTimer_;
    NotificationCenter::Token observer_;
    std::string prefferedDeviceID_;
    bool isCameraAvailable_ = false;
    bool isRunning_ = false;
    bool isLoaded_ = false;
    bool freed_ = false;
    VideoCaptureDelegate* delegate_ = nullptr;
    std::optional<devices::DeviceInfo> videoDevice_;
    std::unique_ptr<devices::Stream> videoDataInput_;
    std::mutex lock_;
};

/// Microphone buffers in the device's own format on the main thread: the twin of `VideoCapture` without formats.
class AudioCapture {
public:
    AudioCapture();
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    void start();
    void pause();
    void stop();
    void freeResources();
    void restartSession();
    void prefferedDeviceUpdated(const std::string& deviceID);
    void updateDefaultDevice();

    static std::vector<devices::DeviceInfo> supportedDevices();

    void setDelegate(AudioCaptureDelegate* delegate) { delegate_ = delegate; }
    const std::string& prefferedDeviceID() const { return prefferedDeviceID_; }
    bool isMicrophoneAvailable() const { return isMicrophoneAvailable_; }
    bool isRunning() const { return isRunning_; }
    bool isLoaded() const { return isLoaded_; }
    const std::optional<devices::DeviceInfo>& audioDevice() const { return audioDevice_; }

private:
    void startCaptureSession();
    void createAudioDevice();
    void createAudioDataInput();
    void captureOutput(devices::AudioBuffer&& buffer);

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<RepeatingTimer> availabilityTimer_;
    NotificationCenter::Token observer_;
    std::string prefferedDeviceID_;
    bool isMicrophoneAvailable_ = false;
    bool isRunning_ = false;
    bool isLoaded_ = false;
    bool freed_ = false;
    AudioCaptureDelegate* delegate_ = nullptr;
    std::optional<devices::DeviceInfo> audioDevice_;
    std::unique_ptr<devices::Stream> audioDataInput_;
    std::mutex lock_;
};

} // namespace plumora::capture
