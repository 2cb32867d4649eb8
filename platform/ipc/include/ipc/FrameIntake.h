#pragma once

// The application's link to the assistant: frames go in, the assistant says whether a camera client watches.
//
// A request is one packet {u32 op, u32 serial, u32 length}; `sendData` carries the sender's memory file, whose first
// `length` bytes are the frame. A reply is {u32 op, u32 serial} followed by the text of `sendData`'s answer, or one
// byte (0 or 1) for `isCameraCapturing`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
/// The assistant is reached, and started when needed, on a thread of the client's own, so that no call waits for
/// it: a call that finds no connection asks for one and is completed with none at once, and the calls after the
/// connection is made use it. So a restarted assistant is found at the next messages. Tries begin at least
/// `trySpacing` apart, so an assistant that cannot start is not started again with every frame. When the
/// connection ends, every call still waiting is completed with none. Completions run on the client's thread, or at
/// once on the caller's thread when the request could not be sent.
class FrameIntakeClient {
public:
    /// The least time from the start of one try to reach the assistant to the start of the next.
    static constexpr std::chrono::milliseconds trySpacing{1000};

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

    /// Ends the link for good: a try to reach the assistant is given up, the connection is shut, what it still
    /// owed is completed with none, and the client's thread is joined; every later call completes with none at
    /// once. The destructor does the same.
    void close();

private:
    struct Pending {
        DataReply data;
        CapturingReply capturing;
    };
    struct Connection;
    struct Link;

    /// Under the link's mutex: the live connection, or null, having asked the client's thread for one.
    std::shared_ptr<Connection> connectionLocked();
    /// Sends a request that `pending` completes; false (and `pending` left alone) when it could not be sent.
    static bool send(Connection& connection, FrameIntakeOp op, std::uint32_t length, int fd, Pending& pending);
    /// The client's thread: reaches the assistant when a call asks for it, then reads the replies until the
    /// connection ends. Holds only the link, so it may outlive a client closed from one of its completions.
    static void keepLinked(std::shared_ptr<Link> link);
    static void readReplies(Connection& connection);

    std::shared_ptr<Link> link_;
    std::thread thread_; ///< Guarded by the link's mutex.
};

} // namespace plumora::ipc
