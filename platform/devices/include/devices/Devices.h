#pragma once

// Cameras and microphones: the system's own through Qt Multimedia, and a movie or sound file named in
// PLUMORA_CAMERA_FILE or PLUMORA_MICROPHONE_FILE, which appears as one more device that plays in a loop in real
// time. Streams deliver on a thread of their own; destroying a stream stops it, and no callback runs afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumora::devices {

inline constexpr const char* cameraFileVariable = "PLUMORA_CAMERA_FILE";
inline constexpr const char* microphoneFileVariable = "PLUMORA_MICROPHONE_FILE";
/// Unique ids of the file devices start with this.
inline constexpr const char* fileDevicePrefix = "file:";

struct FrameSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

struct DeviceInfo {
    std::string uniqueID;
    std::string localizedName;
    std::vector<FrameSize> formats; ///< cameras only, in the device's order
};

/// width x height pixels of 4 bytes in blue, green, red, alpha order, rows `bytesPerRow` apart.
struct VideoFrame {
    int width = 0;
    int height = 0;
    size_t bytesPerRow = 0;
    std::vector<std::uint8_t> bytes;
    double timestamp = 0; ///< presentation time in seconds
};

enum class SampleFormat { uint8, int16, int32, float32 };

struct AudioFormat {
    int sampleRate = 0;
    int channelCount = 0;
    SampleFormat sampleFormat = SampleFormat::int16;

    int bytesPerSample() const;
    int bytesPerFrame() const { return bytesPerSample() * channelCount; }
};

/// Interleaved samples in the device's own format.
struct AudioBuffer {
    AudioFormat format;
    std::vector<std::uint8_t> bytes;
    double timestamp = 0; ///< presentation time in seconds of the first sample

    int frameCount() const;
};

class Stream {
public:
    virtual ~Stream() = default;
    /// False once the device has gone (unplugged, or its file became unreadable).
    virtual bool isAlive() const = 0;
};

using FrameHandler = std::function<void(VideoFrame&&)>;
using AudioHandler = std::function<void(AudioBuffer&&)>;

/// The cameras in the system's order, the file camera first when the variable names one.
std::vector<DeviceInfo> cameras();
std::optional<DeviceInfo> defaultCamera();
std::vector<DeviceInfo> microphones();
std::optional<DeviceInfo> defaultMicrophone();

/// Opens a camera by unique id; frames come scaled to `size` (the camera's own size when 0 x 0). Null when the
/// device is unknown or cannot be opened; `error` then says why.
std::unique_ptr<Stream> openCamera(const std::string& uniqueID, FrameSize size, FrameHandler onFrame,
                                   std::string* error = nullptr);
std::unique_ptr<Stream> openMicrophone(const std::string& uniqueID, AudioHandler onBuffer,
                                       std::string* error = nullptr);

/// The file devices on their own, for a given file.
std::unique_ptr<Stream> openCameraFile(const std::string& path, FrameSize size, FrameHandler onFrame,
                                       std::string* error = nullptr);
std::unique_ptr<Stream> openMicrophoneFile(const std::string& path, AudioHandler onBuffer,
                                           std::string* error = nullptr);

} // namespace plumora::devices
