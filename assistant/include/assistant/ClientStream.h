#pragma once

#include "assistant/Frame.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace CMIO::DPA::Camera::Server {

/// Wakes the client threads of one stream when frames were queued.
struct FrameAvailableGuard {
    std::mutex mutex;
    std::condition_variable condition;
};

/// Flags of the frame-arrived message.
inline constexpr std::uint32_t bufferOverrunFlag = 0x8;
inline constexpr std::uint32_t durationExtendedFlag = 0x8000;
inline constexpr std::uint32_t formatChangedFlag = 0x2000;

/// One camera client of a stream: a queue of frames and a thread that sends them to the client's frame port. A
/// frame the client does not take within 15 ms is given up and its span merged into the next one that goes through.
class ClientStream {
public:
    static constexpr size_t queueCapacity = 30;
    static constexpr auto sendTimeout = std::chrono::milliseconds(15);

    /// The thread runs when the constructor returns. The frame port is made to queue only a few frames.
    ClientStream(ClientId client, plumora::ipc::UniqueFd messagePort, FrameAvailableGuard& frameAvailable);
    /// Ends the thread; queued frames lose this client.
    ~ClientStream();
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    ClientId client() const { return client_; }
    /// For the producer only.
    SimpleQueue<queueCapacity>& queue() { return queue_; }

    /// What a client still owes the next frame that gets through.
    struct Delivery {
        std::uint32_t pendingFlags = 0;
        std::uint64_t heldBackHostTime = 0; ///< 0: nothing held back
        TimingInfo heldBackTiming;
    };
    /// The 144-byte frame-arrived message for a frame, merged with what was held back. Pending discontinuities
    /// make held-back timing moot, so it is dropped from `state`.
    static std::vector<std::uint8_t> FrameArrivedMessage(const Frame& frame, ClientId client, Delivery& state);
    /// What the state becomes after a send of the frame that succeeded or failed.
    static void AfterSend(Delivery& state, const Frame& frame, bool sent);

private:
    void MessageThreadEntry();
    void SendFrameArrivedMessage(const Frame& frame);

    SimpleQueue<queueCapacity> queue_;
    Delivery delivery_;
    ClientId client_;
    plumora::ipc::UniqueFd messagePort_;
    bool stop_ = false; ///< Guarded by the frame-available guard's mutex.
    FrameAvailableGuard& frameAvailable_;
    std::thread thread_;
};

} // namespace CMIO::DPA::Camera::Server
