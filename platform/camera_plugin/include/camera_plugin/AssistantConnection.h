#pragma once

// The camera side of the assistant: connects as a camera plug-in, starts the stream and receives its frames.

#include "ipc/Fd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace plumora::camera {

/// A request the assistant refused, with its return code.
class AssistantError : public std::runtime_error {
public:
    AssistantError(const std::string& what, std::int32_t code) : std::runtime_error(what), code_(code) {}
    std::int32_t code() const { return code_; }

private:
    std::int32_t code_;
};

/// One frame as the assistant sent it. The pixels stay in the assistant's sealed memory file.
struct ReceivedFrame {
    std::uint32_t frameType = 0;
    std::uint64_t hostTime = 0; ///< CLOCK_MONOTONIC nanoseconds
    std::int64_t durationValue = 0;
    std::int32_t durationTimescale = 0;
    std::int64_t presentationValue = 0;
    std::int32_t presentationTimescale = 0;
    std::uint32_t discontinuityFlags = 0;
    std::uint32_t size = 0;
    ipc::UniqueFd pixels;
};

/// A client of the assistant's plug-in service. Requests block until their reply.
class AssistantConnection {
public:
    /// Connects, starting `assistantProgram` when nobody serves the name (empty: "assistant" beside this program),
    /// and finds the virtual camera. Throws `std::system_error` or `AssistantError`.
    explicit AssistantConnection(const std::string& assistantProgram = {});
    ~AssistantConnection();
    AssistantConnection(const AssistantConnection&) = delete;
    AssistantConnection& operator=(const AssistantConnection&) = delete;

    std::uint64_t deviceGuid() const { return guid_; }

    /// Selects the ARGB frame format and starts the stream; frames then arrive on `receiveFrame`.
    void startStream();
    void stopStream();
    bool streaming() const { return static_cast<bool>(frames_); }

    /// The next frame, or none when none came within the time. Throws `AssistantError` once the assistant has gone.
    std::optional<ReceivedFrame> receiveFrame(std::chrono::milliseconds timeout);
    /// The socket frames arrive on (for polling), or -1 while not streaming.
    int frameSocket() const { return frames_.get(); }

private:
    /// Sends a request on the client port and returns the reply; throws `AssistantError` for an error reply.
    std::vector<std::uint8_t> call(std::vector<std::uint8_t> request, std::span<const int> fds = {});

    ipc::UniqueFd clientPort_;
    ipc::UniqueFd frames_;
    std::uint64_t guid_ = 0;
};

/// Reads a frame's pixels (A, R, G, B, top row first) into `destination`; false when the memory is short.
bool readPixels(const ReceivedFrame& frame, std::span<std::uint8_t> destination);

} // namespace plumora::camera
