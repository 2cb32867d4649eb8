#pragma once

// The application's link to the assistant: frames go in, the assistant says whether a camera client watches.
//
// A request is one packet {u32 op, u32 serial, u32 length}; `sendData` carries the sender's memory file, whose first
// `length` bytes are the frame. A reply is {u32 op, u32 serial} followed by the text of `sendData`'s answer, or one
// byte (0 or 1) for `isCameraCapturing`.

#include "ipc/Fd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace plumora::ipc {

inline constexpr const char* frameIntakeServiceName = "com.vendrill.Plumora.Assistant";

enum class FrameIntakeOp : std::uint32_t { sendData = 1, isCameraCapturing = 2 };

inline constexpr size_t frameIntakeRequestSize = 12;
inline constexpr size_t frameIntakeReplyHeaderSize = 8;

/// Talks to the assistant on behalf of the application, starting it when nobody serves the name.
///
/// Each call connects when there is no connection, so a restarted assistant is found at the next message. When the
/// connection ends, every call still waiting is completed with none. Completions run on the client's own reader
/// thread, or at once on the caller's thread when the request could not be sent.
class FrameIntakeClient {
public:
    struct Options {
        std::string assistantProgram; ///< Empty: "assistant" beside the running program.
        std::string serviceName = frameIntakeServiceName;
        std::chrono::milliseconds patience = std::chrono::seconds(5); ///< For a freshly started assistant.
    };

    using DataReply = std::function<void(std::optional<std::string> answer)>;
    using CapturingReply = std::function<void(std::optional<bool> capturing)>;

    explicit FrameIntakeClient(Options options);
    FrameIntakeClient();
    ~FrameIntakeClient();
    FrameIntakeClient(const FrameIntakeClient&) = delete;
    FrameIntakeClient& operator=(const FrameIntakeClient&) = delete;

    /// Hands over one frame; the assistant copies it before it answers "frames: %d, capturing: %d". One frame is
    /// in flight at a time: a frame sent before the previous one was answered is completed with none at once.
    void sendData(std::span<const std::uint8_t> frame, DataReply reply);

    void isCameraCapturing(CapturingReply reply);

    /// Ends the link for good: the connection is shut, what it still owed is completed with none, and its reader
    /// thread is joined; every later call completes with none at once. The destructor does the same.
    void close();

private:
    struct Pending {
        DataReply data;
        CapturingReply capturing;
    };
    struct Connection;

    /// Under the mutex: the live connection, made when there is none. Null when it cannot be had.
    std::shared_ptr<Connection> connectionLocked();
    /// Sends a request that `pending` completes; false (and `pending` left alone) when it could not be sent.
    bool send(Connection& connection, FrameIntakeOp op, std::uint32_t length, int fd, Pending& pending);
    static void readReplies(std::shared_ptr<Connection> connection);

    Options options_;
    std::mutex mutex_; ///< Guards the members below. A connection's reader never takes it.
    std::shared_ptr<Connection> connection_;
    std::thread reader_;
    bool closed_ = false;
    UniqueFd frameMemory_;
    size_t frameMemorySize_ = 0;
};

} // namespace plumora::ipc
