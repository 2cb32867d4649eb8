#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace plumora::capture {

inline constexpr const char* defaultDeviceID = "default";
inline constexpr const char* noDeviceID = "none";
inline constexpr const char* videoPreferredDeviceUpdated = "VideoCaptureSessionPrefferedDeviceUpdated";
inline constexpr const char* audioPreferredDeviceUpdated = "AudioCaptureSessionPrefferedDeviceUpdated";

/// Which camera and microphone the user prefers, which ones capture opened, and which ones were in use before the
/// last change. Each value is a device's unique id, "default" or "none"; values are read and written whole.
class CaptureDevices {
public:
    static CaptureDevices& shared();

    using Value = std::optional<std::string>;
    Value previousVideoDeviceID() const { return get(previousVideo_); }
    Value previousAudioDeviceID() const { return get(previousAudio_); }
    Value prefferedVideoDeviceID() const { return get(preferredVideo_); }
    Value prefferedAudioDeviceID() const { return get(preferredAudio_); }
    Value currentVideoDeviceID() const { return get(currentVideo_); }
    Value currentAudioDeviceID() const { return get(currentAudio_); }
    void setPreviousVideoDeviceID(Value v) { set(previousVideo_, std::move(v)); }
    void setPreviousAudioDeviceID(Value v) { set(previousAudio_, std::move(v)); }
    void setPrefferedVideoDeviceID(Value v) { set(preferredVideo_, std::move(v)); }
    void setPrefferedAudioDeviceID(Value v) { set(preferredAudio_, std::move(v)); }
    void setCurrentVideoDeviceID(Value v) { set(currentVideo_, std::move(v)); }
    void setCurrentAudioDeviceID(Value v) { set(currentAudio_, std::move(v)); }

private:
    CaptureDevices() = default;
    Value get(const Value& field) const
    {
        std::lock_guard guard(lock_);
        return field;
    }
    void set(Value& field, Value value)
    {
        std::lock_guard guard(lock_);
        field = std::move(value);
    }

    mutable std::mutex lock_;
    Value previousVideo_{defaultDeviceID}, previousAudio_{defaultDeviceID};
    Value preferredVideo_, preferredAudio_, currentVideo_, currentAudio_;
};

} // namespace plumora::capture
