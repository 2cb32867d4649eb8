#pragma once

#include "assistant/Types.h"

#include <array>
#include <atomic>
#include <memory>

namespace CMIO::DPA::Camera::Server {

/// The bytes of one frame: a sealed memory file that every client receives. It lives until the last client has
/// sent it (or dropped it), so a frame is never changed while it is sent.
class FrameBytes {
public:
    FrameBytes(plumora::ipc::UniqueFd memory, std::uint64_t size) : memory_(std::move(memory)), size_(size) {}
    int fd() const { return memory_.get(); }
    std::uint64_t size() const { return size_; }

private:
    plumora::ipc::UniqueFd memory_;
    std::uint64_t size_;
};

/// One frame, shared by every client queue that took it.
struct Frame {
    std::uint32_t frameType = 0;
    std::uint64_t hostTime = 0;
    TimingInfo timingInfo;
    std::uint32_t discontinuityFlags = 0;
    std::uint32_t reservedCount = 0;
    std::uint64_t reservedTime = 0;
    std::shared_ptr<const FrameBytes> bytes;
};

/// A fixed-capacity queue of frames for one producer and one consumer, without locks.
template <size_t Capacity>
class SimpleQueue {
public:
    /// False when full.
    bool Enqueue(std::shared_ptr<const Frame> frame)
    {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == Capacity)
            return false;
        slots_[tail % Capacity] = std::move(frame);
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    /// The oldest frame, or null when empty.
    std::shared_ptr<const Frame> GetHead() const
    {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire))
            return nullptr;
        return slots_[head % Capacity];
    }

    /// Removes the oldest frame; false when empty.
    bool Dequeue()
    {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire))
            return false;
        slots_[head % Capacity].reset();
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    size_t Count() const { return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire); }
    float Fullness() const { return static_cast<float>(Count()) / static_cast<float>(Capacity); }
    bool Empty() const { return Count() == 0; }

private:
    std::array<std::shared_ptr<const Frame>, Capacity> slots_;
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

} // namespace CMIO::DPA::Camera::Server
