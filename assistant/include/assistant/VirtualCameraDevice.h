#pragma once

#include "assistant/Device.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace CMIO::DPA::Camera::Server {

/// 720 x 480 pixels of 4 bytes (A, R, G, B), top row first, rows of 2,880 bytes.
inline constexpr std::uint32_t frameWidth = 720;
inline constexpr std::uint32_t frameHeight = 480;
inline constexpr std::uint32_t frameSize = frameWidth * frameHeight * 4;

/// The picture clients see while the application sends nothing, in the frame format.
std::vector<std::uint8_t> PlaceholderPicture();

/// Memory files for frames with their pages allocated ahead, on a thread of their own: allocating a frame's pages
/// costs more than copying into them, and is kept off the way from the application to the clients.
class BlankFrames {
public:
    static constexpr size_t depth = 3;

    BlankFrames();
    ~BlankFrames();
    BlankFrames(const BlankFrames&) = delete;
    BlankFrames& operator=(const BlankFrames&) = delete;

    /// A ready memory file of `frameSize` bytes; one is made at once when none is ready.
    plumora::ipc::UniqueFd take();

private:
    void fillEntry();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<plumora::ipc::UniqueFd> ready_;
    bool stop_ = false;
    std::thread filler_;
};

/// True while some camera client has a stream started.
extern std::atomic<bool> isCapturingNow;

/// The virtual camera: one input stream fed by the application's frames, or by the placeholder picture after
/// 5 s without one, or from the next tick on once the application has hung up.
class VirtualCameraDevice final : public Device {
public:
    static constexpr std::uint64_t placeholderAfterNanoseconds = 5'000'000'000;
    static constexpr auto placeholderTick = std::chrono::microseconds(33'333);

    /// `resumeListener` runs once the stream exists: from then on the application may send frames.
    explicit VirtualCameraDevice(const std::function<void(VirtualCameraDevice&)>& resumeListener = {});
    ~VirtualCameraDevice() override;

    VirtualCameraInputStream& InputStream() { return *stream_; }

    /// Takes one frame of the application from its memory file and answers "frames: %d, capturing: %d". A frame
    /// of another length, or one that cannot be read, is answered but neither passed on nor counted.
    std::string TakeFrame(int memory, std::uint32_t length);

    /// The application's connection that sent frames has ended (it quit, crashed or was killed): clients get the
    /// placeholder from the next tick on, until frames come again.
    void SenderGone();

private:
    void CreateStreams();
    void EmitFrame();

    VirtualCameraInputStream* stream_ = nullptr;
    BlankFrames blankFrames_;
    std::shared_ptr<const FrameBytes> placeholder_;
    std::atomic<std::uint64_t> vbiTimeLast_{0};
    std::atomic<std::int32_t> frames_{-1000};

    std::mutex placeholderMutex_;
    std::condition_variable placeholderStop_;
    bool stopPlaceholder_ = false;
    std::thread placeholderThread_;
};

} // namespace CMIO::DPA::Camera::Server
