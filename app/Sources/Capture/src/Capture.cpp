#include "capture/Capture.h"

#include "capture/CaptureDevices.h"
#include "capture/DebugValues.h"

#include <atomic>
#include <cstdio>
#include <utility>

namespace plumora::capture {
namespace {

constexpr double deviceWatchSeconds = 1.0;
/// Microphone sound that has waited for the main thread while this much newer sound came is not analysed: a main
/// thread that cannot analyse sound as fast as it comes then goes on with the newest, and falls no further behind.
constexpr double staleSoundSeconds = 0.5;

/// The newest camera frame on its way to the main thread. A frame that comes while an older one still waits there
/// takes its place, so a main thread held up, or slower than the camera, goes on with the newest frame and never
/// holds more than one.
class NewestFrame {
public:
    /// Keeps `frame` in place of any that waits; true when no delivery is on its way, so the caller sends one.
    bool put(VideoSampleBuffer frame)
    {
        std::lock_guard guard(lock_);
        std::swap(frame_, frame); // the frame it replaces goes after the lock
        return !std::exchange(posted_, true);
    }
    /// The frame that waits, if any; the next `put` sends a new delivery.
    VideoSampleBuffer take()
    {
        std::lock_guard guard(lock_);
        posted_ = false;
        return std::exchange(frame_, nullptr);
    }

private:
    std::mutex lock_;
    VideoSampleBuffer frame_;
    bool posted_ = false;
};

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

DeviceCapture::DeviceCapture(const std::optional<std::string>& preference)
    : prefferedDeviceID_(preferenceOrDefault(preference))
{}

void DeviceCapture::watchDevices(const char* preferenceNotification)
{
    updateDefaultDevice();
    std::weak_ptr<bool> alive = alive_;
    availabilityTimer_ = std::make_unique<RepeatingTimer>(deviceWatchSeconds, [this, alive] {
        if (alive.lock())
            updateDefaultDevice();
    });
    observer_ = NotificationCenter::defaultCenter().addObserver(
        preferenceNotification, [this](const std::string& id) { prefferedDeviceUpdated(id); });
}

DeviceCapture::~DeviceCapture()
{
    stop();
}

void DeviceCapture::start()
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
    if (!isRunning_ && isDeviceAvailable_ && !freed_)
        startCaptureSession();
}

void DeviceCapture::pause()
{
    isRunning_ = false;
}

void DeviceCapture::stop()
{
    isRunning_ = false;
    dataInput_.reset(); // the session goes with it; the next set-up makes a new one
    isLoaded_ = false;
}

void DeviceCapture::freeResources()
{
    stop();
    freed_ = true;
    if (availabilityTimer_)
        availabilityTimer_->invalidate();
}

void DeviceCapture::startCaptureSession()
{
    if (!isLoaded_) {
        createDevice();
        dataInput_.reset();
        if (device_)
            dataInput_ = openDataInput();
        isLoaded_ = true;
    }
    isRunning_ = true;
}

void DeviceCapture::restartSession()
{
    if (freed_)
        return;
    stop();
    startCaptureSession();
}

void DeviceCapture::prefferedDeviceUpdated(const std::string& deviceID)
{
    if (deviceID == prefferedDeviceID_)
        return;
    prefferedDeviceID_ = deviceID;
    if (!freed_)
        restartSession();
}

bool DeviceCapture::wantsNoDevice() const
{
    return prefferedDeviceID_ == noDeviceID;
}

void DeviceCapture::chooseDevice()
{
    device_.reset();
    if (wantsNoDevice())
        return;
    if (prefferedDeviceID_ != defaultDeviceID) {
        if (auto found = findByID(attachedDevices(), prefferedDeviceID_)) {
            device_ = found;
            return;
        }
    }
    prefferedDeviceID_ = defaultDeviceID;
    device_ = defaultDevice();
}

void DeviceCapture::updateDefaultDevice()
{
    auto device = defaultDevice();
    isDeviceAvailable_ = device.has_value();
    if (!isRunning_ || !device)
        return;
    const bool inUseIsDefault = device_ && device_->uniqueID == device->uniqueID;
    if (inUseIsDefault && prefferedDeviceID_ == defaultDeviceID && dataInput_ && dataInput_->isAlive())
        return;
    const bool inUseAttached =
        device_ && findByID(attachedDevices(), device_->uniqueID) && dataInput_ && dataInput_->isAlive();
    if (inUseAttached && prefferedDeviceID_ != defaultDeviceID)
        return;
    if (prefferedDeviceID_ != noDeviceID)
        restartSession();
}

void DeviceCapture::deliver(std::function<void()> task, std::function<void()> dropped)
{
    std::weak_ptr<bool> alive = alive_;
    runOnMain([this, alive, task = std::move(task), dropped = std::move(dropped)] {
        if (alive.lock() && isRunning_) {
            std::lock_guard guard(lock_);
            task();
        } else if (dropped) {
            dropped();
        }
    });
}

// ---------------------------------------------------------------------------------------------------------------

VideoCapture::VideoCapture() : DeviceCapture(CaptureDevices::shared().prefferedVideoDeviceID())
{
    watchDevices(videoPreferredDeviceUpdated);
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

std::vector<devices::DeviceInfo> VideoCapture::attachedDevices() const
{
    return devices::cameras();
}

std::optional<devices::DeviceInfo> VideoCapture::defaultDevice() const
{
    return getDefaultDevice();
}

bool VideoCapture::wantsNoDevice() const
{
    return DeviceCapture::wantsNoDevice() && !highQuality;
}

std::unique_ptr<devices::Stream> VideoCapture::openDataInput()
{
    std::string error;
    // The output scales every frame to 640 x 480, whatever format the device runs at.
    auto input = devices::openCamera(
        device_->uniqueID, outputSize,
        [this, newest = std::make_shared<NewestFrame>()](devices::VideoFrame&& frame) {
            if (!newest->put(std::make_shared<const devices::VideoFrame>(std::move(frame))))
                return; // the delivery on its way takes this frame instead
            deliver(
                [this, newest] {
                    if (auto buffer = newest->take(); buffer && delegate_)
                        delegate_->processVideoBuffer(buffer, buffer->timestamp);
                },
                [newest] { newest->take(); });
        },
        &error);
    if (!input)
        std::printf("error creating videoInput %s\n", error.c_str());
    DebugValues::shared().setCameraDeviceName(device_->localizedName);
    CaptureDevices::shared().setCurrentVideoDeviceID(prefferedDeviceID());
    return input;
}

// ---------------------------------------------------------------------------------------------------------------

AudioCapture::AudioCapture() : DeviceCapture(CaptureDevices::shared().prefferedAudioDeviceID())
{
    watchDevices(audioPreferredDeviceUpdated);
}

std::vector<devices::DeviceInfo> AudioCapture::supportedDevices()
{
    return devices::microphones();
}

std::vector<devices::DeviceInfo> AudioCapture::attachedDevices() const
{
    return devices::microphones();
}

std::optional<devices::DeviceInfo> AudioCapture::defaultDevice() const
{
    return devices::defaultMicrophone();
}

std::unique_ptr<devices::Stream> AudioCapture::openDataInput()
{
    std::string error;
    auto input = devices::openMicrophone(
        device_->uniqueID,
        [this, heard = std::make_shared<std::atomic<double>>(0.0)](devices::AudioBuffer&& buffer) {
            auto shared = std::make_shared<const devices::AudioBuffer>(std::move(buffer));
            // Seconds of sound handed over by the end of this buffer; only the microphone's thread adds to them.
            const double end =
                heard->load() +
                (shared->format.sampleRate > 0 ? double(shared->frameCount()) / shared->format.sampleRate : 0.0);
            heard->store(end);
            deliver([this, shared, heard, end] {
                if (delegate_ && heard->load() - end < staleSoundSeconds)
                    delegate_->processAudioBuffer(shared, shared->timestamp);
            });
        },
        &error);
    if (!input)
        std::printf("error creating microphone %s\n", error.c_str());
    DebugValues::shared().setAudioDeviceName(device_->localizedName);
    CaptureDevices::shared().setCurrentAudioDeviceID(prefferedDeviceID());
    return input;
}

} // namespace plumora::capture
