#include "capture/Capture.h"

#include "capture/CaptureDevices.h"
#include "capture/DebugValues.h"

#include <cstdio>

namespace plumora::capture {
namespace {

constexpr double deviceWatchSeconds = 1.0;

std::optional<devices::DeviceInfo> findByID(const std::vector<devices::DeviceInfo>& list, const std::string& id)
{
    for (const auto& device : list)
        if (device.uniqueID == id)
            return device;
    return std::nullopt;
}

/// A missing preference counts as an unknown id, which falls back to the default.
std::string preferenceOrDefault(const std::optional<std::string>& preference)
{
    return preference.value_or(defaultDeviceID);
}

void logStartOffMain()
{
    std::printf("[Camera] Warning: Call start only from main thread\n");
}

} // namespace

VideoCapture::VideoCapture()
{
    prefferedDeviceID_ = preferenceOrDefault(CaptureDevices::shared().prefferedVideoDeviceID());
    updateDefaultDevice();
    std::weak_ptr<bool> alive = alive_;
    availabilityTimer_ = std::make_unique<RepeatingTimer>(deviceWatchSeconds, [this, alive] {
        if (alive.lock())
            updateDefaultDevice();
    });
    observer_ = NotificationCenter::defaultCenter().addObserver(
        videoPreferredDeviceUpdated, [this](const std::string& id) { prefferedDeviceUpdated(id); });
}

VideoCapture::~VideoCapture()
{
    stop();
}

void VideoCapture::start()
{
    if (!isMainThread()) {
        logStartOffMain();
        std::weak_ptr<bool> alive = alive_;
        runOnMain([this, alive] {
            if (alive.lock())
                start();
        });
        return;
    }
    if (!isRunning_ && isCameraAvailable_ && !freed_)
        startCaptureSession();
}

void VideoCapture::pause()
{
    isRunning_ = false;
}

void VideoCapture::stop()
{
    isRunning_ = false;
    videoDataInput_.reset();
    isLoaded_ = false;
}

void VideoCapture::freeResources()
{
    stop();
    freed_ = true;
    if (availabilityTimer_)
        availabilityTimer_->invalidate();
}

void VideoCapture::startCaptureSession()
{
    if (!isLoaded_) {
        createVideoDevice();
        createVideoDataInput();
        isLoaded_ = true;
    }
    isRunning_ = true;
}

void VideoCapture::restartSession()
{
    if (freed_)
        return;
    stop();
    startCaptureSession();
}

void VideoCapture::prefferedDeviceUpdated(const std::string& deviceID)
{
    if (deviceID == prefferedDeviceID_)
        return;
    prefferedDeviceID_ = deviceID;
    if (!freed_)
        restartSession();
}

std::vector<devices::DeviceInfo> VideoCapture::supportedDevices()
{
    std::vector<devices::DeviceInfo> out;
    for (const auto& device : devices::cameras())
        if (findFormatForDevice(device, false))
            out.push_back(device);
    return out;
}

std::optional<devices::DeviceInfo> VideoCapture::getDefaultDevice()
{
    auto device = devices::defaultCamera();
    if (device && device->localizedName == virtualCameraName) {
        auto supported = supportedDevices();
        for (const auto& candidate : supported)
            if (candidate.localizedName != virtualCameraName)
                return candidate;
        return std::nullopt;
    }
    return device;
}

std::optional<devices::FrameSize> VideoCapture::findFormatForDevice(const devices::DeviceInfo& device, bool highQuality)
{
    devices::FrameSize target = outputSize;
    if (highQuality)
        for (const auto& format : device.formats)
            if (long(format.width) * format.height > long(target.width) * target.height)
                target = format;
    for (const auto& format : device.formats)
        if (format == target)
            return format;
    return std::nullopt;
}

void VideoCapture::createVideoDevice()
{
    videoDevice_.reset();
    if (prefferedDeviceID_ == noDeviceID && !highQuality)
        return;
    if (prefferedDeviceID_ != defaultDeviceID) {
        if (auto found = findByID(devices::cameras(), prefferedDeviceID_)) {
            videoDevice_ = found;
            return;
        }
    }
    prefferedDeviceID_ = defaultDeviceID;
    videoDevice_ = getDefaultDevice();
}

void VideoCapture::createVideoDataInput()
{
    videoDataInput_.reset();
    if (!videoDevice_)
        return;
    std::weak_ptr<bool> alive = alive_;
    std::string error;
    // The output scales every frame to 640 x 480, whatever format the device runs at.
    videoDataInput_ = devices::openCamera(
        videoDevice_->uniqueID, outputSize,
        [this, alive](devices::VideoFrame&& frame) {
            auto buffer = std::make_shared<const devices::VideoFrame>(std::move(frame));
            runOnMain([this, alive, buffer] {
                if (alive.lock() && isRunning_ && delegate_) {
                    std::lock_guard guard(lock_);
                    delegate_->processVideoBuffer(buffer, buffer->timestamp);
                }
            });
        },
        &error);
    if (!videoDataInput_)
        std::printf("error creating videoInput %s\n", error.c_str());
    DebugValues::shared().setCameraDeviceName(videoDevice_->localizedName);
    CaptureDevices::shared().setCurrentVideoDeviceID(prefferedDeviceID_);
}

void VideoCapture::updateDefaultDevice()
{
    auto device = getDefaultDevice();
    isCameraAvailable_ = device.has_value();
    if (!isRunning_ || !device)
        return;
    const bool inUseIsDefault = videoDevice_ && videoDevice_->uniqueID == device->uniqueID;
    if (inUseIsDefault && prefferedDeviceID_ == defaultDeviceID && videoDataInput_ && videoDataInput_->isAlive())
        return;
    const bool inUseAttached = videoDevice_ && findByID(devices::cameras(), videoDevice_->uniqueID) &&
                               videoDataInput_ && videoDataInput_->isAlive();
    if (inUseAttached && prefferedDeviceID_ != defaultDeviceID)
        return;
    if (prefferedDeviceID_ != noDeviceID)
        restartSession();
}

AudioCapture::AudioCapture()
{
    prefferedDeviceID_ = preferenceOrDefault(CaptureDevices::shared().prefferedAudioDeviceID());
    updateDefaultDevice();
    std::weak_ptr<bool> alive = alive_;
    availabilityTimer_ = std::make_unique<RepeatingTimer>(deviceWatchSeconds, [this, alive] {
        if (alive.lock())
            updateDefaultDevice();
    });
    observer_ = NotificationCenter::defaultCenter().addObserver(
        audioPreferredDeviceUpdated, [this](const std::string& id) { prefferedDeviceUpdated(id); });
}

AudioCapture::~AudioCapture()
{
    stop();
}

void AudioCapture::start()
{
    if (!isMainThread()) {
        logStartOffMain();
        std::weak_ptr<bool> alive = alive_;
        runOnMain([this, alive] {
            if (alive.lock())
                start();
        });
        return;
    }
    if (!isRunning_ && isMicrophoneAvailable_ && !freed_)
        startCaptureSession();
}

void AudioCapture::pause()
{
    isRunning_ = false;
}

void AudioCapture::stop()
{
    isRunning_ = false;
    audioDataInput_.reset(); // the session goes with it; the next set-up makes a new one
    isLoaded_ = false;
}

void AudioCapture::freeResources()
{
    stop();
    freed_ = true;
    if (availabilityTimer_)
        availabilityTimer_->invalidate();
}

void AudioCapture::startCaptureSession()
{
    if (!isLoaded_) {
        createAudioDevice();
        createAudioDataInput();
        isLoaded_ = true;
    }
    isRunning_ = true;
}

void AudioCapture::restartSession()
{
    if (freed_)
        return;
    stop();
    startCaptureSession();
}

void AudioCapture::prefferedDeviceUpdated(const std::string& deviceID)
{
    if (deviceID == prefferedDeviceID_)
        return;
    prefferedDeviceID_ = deviceID;
    if (!freed_)
        restartSession();
}

std::vector<devices::DeviceInfo> AudioCapture::supportedDevices()
{
    return devices::microphones();
}

void AudioCapture::createAudioDevice()
{
    audioDevice_.reset();
    if (prefferedDeviceID_ == noDeviceID)
        return;
    if (prefferedDeviceID_ != defaultDeviceID) {
        if (auto found = findByID(devices::microphones(), prefferedDeviceID_)) {
            audioDevice_ = found;
            return;
        }
    }
    prefferedDeviceID_ = defaultDeviceID;
    audioDevice_ = devices::defaultMicrophone();
}

void AudioCapture::createAudioDataInput()
{
    audioDataInput_.reset();
    if (!audioDevice_)
        return;
    std::weak_ptr<bool> alive = alive_;
    std::string error;
    audioDataInput_ = devices::openMicrophone(
        audioDevice_->uniqueID,
        [this, alive](devices::AudioBuffer&& buffer) {
            auto shared = std::make_shared<const devices::AudioBuffer>(std::move(buffer));
            runOnMain([this, alive, shared] {
                if (alive.lock() && isRunning_ && delegate_) {
                    std::lock_guard guard(lock_);
                    delegate_->processAudioBuffer(shared, shared->timestamp);
                }
            });
        },
        &error);
    if (!audioDataInput_)
        std::printf("error creating microphone %s\n", error.c_str());
    DebugValues::shared().setAudioDeviceName(audioDevice_->localizedName);
    CaptureDevices::shared().setCurrentAudioDeviceID(prefferedDeviceID_);
}

void AudioCapture::updateDefaultDevice()
{
    auto device = devices::defaultMicrophone();
    isMicrophoneAvailable_ = device.has_value();
    if (!isRunning_ || !device)
        return;
    const bool inUseIsDefault = audioDevice_ && audioDevice_->uniqueID == device->uniqueID;
    if (inUseIsDefault && prefferedDeviceID_ == defaultDeviceID && audioDataInput_ && audioDataInput_->isAlive())
        return;
    const bool inUseAttached = audioDevice_ && findByID(devices::microphones(), audioDevice_->uniqueID) &&
                               audioDataInput_ && audioDataInput_->isAlive();
    if (inUseAttached && prefferedDeviceID_ != defaultDeviceID)
        return;
    if (prefferedDeviceID_ != noDeviceID)
        restartSession();
}

} // namespace plumora::capture
