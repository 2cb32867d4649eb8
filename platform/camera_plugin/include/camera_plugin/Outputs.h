#pragma once

// Where the camera's frames go: a PipeWire video source, or a v4l2loopback device.

#include "camera_plugin/PixelFormats.h"
#include "ipc/Fd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace plumora::camera {

inline constexpr std::uint32_t frameWidth = 720;
inline constexpr std::uint32_t frameHeight = 480;
inline constexpr std::uint32_t frameStride = frameWidth * 4;
inline constexpr std::uint32_t frameBytes = frameStride * frameHeight;

/// A PipeWire video source named "Plumora" that offers the assistant's A, R, G, B frames at 720 x 480, and the same
/// picture in the YUV layouts of PixelFormats.h and at 1280 x 720 and 1920 x 1080. It tells its owner when a consumer
/// starts or stops watching, so that frames are only fetched while somebody looks, and which picture the consumers
/// agreed on, which is the one it takes.
class PipeWireCamera {
public:
    /// Called on PipeWire's thread with true when a consumer starts streaming, false when it stops.
    using WatchedChanged = std::function<void(bool watched)>;
    /// Called on PipeWire's thread when the consumers have agreed on a picture.
    using PictureChanged = std::function<void(PictureFormat picture)>;

    /// Throws `std::runtime_error` when PipeWire cannot be reached.
    PipeWireCamera(WatchedChanged watchedChanged, PictureChanged pictureChanged);
    ~PipeWireCamera();
    PipeWireCamera(const PipeWireCamera&) = delete;
    PipeWireCamera& operator=(const PipeWireCamera&) = delete;

    /// Offers one frame of `picture`, taken at `hostTime` (CLOCK_MONOTONIC nanoseconds, the clock of PipeWire's
    /// graph); consumers receive it, stamped with that time, on the next tick of the camera's frame clock. A frame
    /// that is not a whole one of the agreed picture is dropped (false): it was made before the consumers agreed.
    bool present(PictureFormat picture, std::span<const std::uint8_t> bytes, std::uint64_t hostTime);

    /// PipeWire has dropped the camera (it stopped or failed): the camera is gone for good.
    bool lost() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

/// A v4l2loopback device that the user named, set to 720 x 480 in one of the camera's formats.
class LoopbackOutput {
public:
    /// Throws `std::runtime_error` when the path is not a video output device or refuses the format.
    explicit LoopbackOutput(const std::string& devicePath, PixelFormat format = PixelFormat::yuy2);

    /// What the device takes: its format at 720 x 480.
    PictureFormat picture() const { return {format_, frameWidth, frameHeight}; }

    /// Writes one whole frame of `picture()`; false when it is not one, or the device refused it.
    bool present(std::span<const std::uint8_t> bytes);

    /// Whether a program other than this one has the device open, to read it.
    bool watched() const;

    /// Waits until a program opens or closes the device (true), or `timeout` passes (false).
    bool awaitOpenOrClose(std::chrono::milliseconds timeout) const;

private:
    std::string path_;
    ipc::UniqueFd device_;
    ipc::UniqueFd opens_; ///< inotify: the device's opens and closes
    PixelFormat format_;
};

/// How many processes other than `except` hold `path` open (by its file, not its name). Sees only the processes
/// whose descriptors this user may read, which are the programs of the same user.
std::size_t processesHolding(const std::string& path, pid_t except);

/// Writes all of `bytes`, however the descriptor splits them; false on an error.
bool writeWhole(int fd, std::span<const std::uint8_t> bytes);

} // namespace plumora::camera
