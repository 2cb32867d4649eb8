#pragma once

#include "capture/MainThread.h"
#include "devices/Devices.h"

#include <functional>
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

/// What the camera and the microphone capture share: the preferred device of `CaptureDevices` with a fall-back to
/// the system's default, a watch once a second for devices that come and go, and a restart when the preference
/// changes. Use on the main thread; `start` from another thread logs a warning and starts on the main thread.
class DeviceCapture {
public:
    virtual ~DeviceCapture();
    DeviceCapture(const DeviceCapture&) = delete;
    DeviceCapture& operator=(const DeviceCapture&) = delete;

    void start();
    void pause();
    void stop();
    /// Stops for good: no device watch, and a later change of preference starts nothing.
    void freeResources();
    void restartSession();
    void prefferedDeviceUpdated(const std::string& deviceID);
    void updateDefaultDevice();

    const std::string& prefferedDeviceID() const { return prefferedDeviceID_; }
    bool isRunning() const { return isRunning_; }
    bool isLoaded() const { return isLoaded_; }

protected:
    explicit DeviceCapture(const std::optional<std::string>& preference);
    /// Starts the device watch and follows the named preference notification; the derived constructor calls it.
    void watchDevices(const char* preferenceNotification);

    /// The devices of this kind that are attached now.
    virtual std::vector<devices::DeviceInfo> attachedDevices() const = 0;
    /// The device that the default preference stands for, or none.
    virtual std::optional<devices::DeviceInfo> defaultDevice() const = 0;
    /// Whether the preference asks for no device at all.
    virtual bool wantsNoDevice() const;
    /// Opens `device_` (which is set) for capture, tells the delegate, and records the device in use.
    virtual std::unique_ptr<devices::Stream> openDataInput() = 0;
    /// Sets `device_` to the preferred device when it is attached, else to the default one, and the preference to
    /// the default then; to none when the preference asks for no device.
    void chooseDevice();

    bool isDeviceAvailable() const { return isDeviceAvailable_; }
    /// Runs `task` on the main thread while this capture exists and runs, else `dropped` (which must not touch the
    /// capture) when given.
    void deliver(std::function<void()> task, std::function<void()> dropped = nullptr);

    std::optional<devices::DeviceInfo> device_;
    std::mutex lock_;

private:
    void startCaptureSession();
    /// The device choice under the name each kind of capture gives it.
    virtual void createDevice() = 0;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<RepeatingTimer> availabilityTimer_;
    NotificationCenter::Token observer_;
    std::string prefferedDeviceID_;
    bool isDeviceAvailable_ = false;
    bool isRunning_ = false;
    bool isLoaded_ = false;
    bool freed_ = false;
    std::unique_ptr<devices::Stream> dataInput_;
};

/// Camera frames of 640 x 480, B, G, R, A, on the main thread, from the preferred camera or the default one (never
/// the product's own virtual camera). A frame that waited for the main thread while a newer one came is dropped: the
/// delegate always gets the newest frame.
class VideoCapture final : public DeviceCapture {
public:
    static constexpr devices::FrameSize outputSize{640, 480};
    static constexpr const char* virtualCameraName = "Plumora";

    VideoCapture();

    static std::vector<devices::DeviceInfo> supportedDevices();
    static std::optional<devices::DeviceInfo> getDefaultDevice();
    static std::optional<devices::FrameSize> findFormatForDevice(const devices::DeviceInfo& device, bool highQuality);

    void setDelegate(VideoCaptureDelegate* delegate) { delegate_ = delegate; }
    VideoCaptureDelegate* delegate() const { return delegate_; }
    bool isCameraAvailable() const { return isDeviceAvailable(); }
    bool highQuality = false;
    const std::optional<devices::DeviceInfo>& videoDevice() const { return device_; }
    /// Chooses the camera: none when the preference is "none" outside high-quality mode, the preferred camera when
    /// it is attached, else the default one (and the preference becomes "default").
    void createVideoDevice() { chooseDevice(); }

private:
    std::vector<devices::DeviceInfo> attachedDevices() const override;
    std::optional<devices::DeviceInfo> defaultDevice() const override;
    bool wantsNoDevice() const override;
    std::unique_ptr<devices::Stream> openDataInput() override;
    void createDevice() override { createVideoDevice(); }

    VideoCaptureDelegate* delegate_ = nullptr;
};

/// Microphone buffers in the device's own format on the main thread: the twin of `VideoCapture` without formats. A
/// buffer that waited for the main thread while half a second of newer sound came is dropped.
class AudioCapture final : public DeviceCapture {
public:
    AudioCapture();

    static std::vector<devices::DeviceInfo> supportedDevices();

    void setDelegate(AudioCaptureDelegate* delegate) { delegate_ = delegate; }
    bool isMicrophoneAvailable() const { return isDeviceAvailable(); }
    const std::optional<devices::DeviceInfo>& audioDevice() const { return device_; }
    /// Chooses the microphone: none when the preference is "none", the preferred one when it is attached, else the
    /// default one (and the preference becomes "default").
    void createAudioDevice() { chooseDevice(); }

private:
    std::vector<devices::DeviceInfo> attachedDevices() const override;
    std::optional<devices::DeviceInfo> defaultDevice() const override;
    std::unique_ptr<devices::Stream> openDataInput() override;
    void createDevice() override { createAudioDevice(); }

    AudioCaptureDelegate* delegate_ = nullptr;
};

} // namespace plumora::capture
