/*
 * Feeds one virtual camera stream with frames from a sender, or with a placeholder picture when
 * none come. TakeFrame copies the sender's memory into a prepared blank buffer, passes it to the
 * stream and notes the time. EmitFrame runs on its own thread and compares that time with the
 * clock at each tick. BlankFrames keeps its stock of buffers filled on a further thread.
 */
#include "assistant/VirtualCameraDevice.h"

#include "assistant/Properties.h"
#include "ipc/SharedMemory.h"

#include <cstdio>

namespace CMIO::DPA::Camera::Server {

std::atomic<bool> isCapturingNow{false};

// The thread uses the mutex, the condition and the stock at once, so filler_ must be declared
// after them.
BlankFrames::BlankFrames() : filler_(&BlankFrames::fillEntry, this) {}

BlankFrames::~BlankFrames()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    filler_.join();
}

plumora::ipc::UniqueFd BlankFrames::take()
{
    {
        std::lock_guard lock(mutex_);
        if (!ready_.empty()) {
            plumora::ipc::UniqueFd blank = std::move(ready_.back());
            ready_.pop_back();
            changed_.notify_all();
            return blank;
        }
    }
    changed_.notify_all();
    return plumora::ipc::blankMemory(frameSize, "plumora-frame");
}

void BlankFrames::fillEntry()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || ready_.size() < depth; });
        if (stop_)
            return;
        // Unlocked while memory is made, so take() need not wait for it. Only this thread adds
        // buffers, so the stock cannot pass depth meanwhile.
        lock.unlock();
        plumora::ipc::UniqueFd blank;
        try {
            blank = plumora::ipc::blankMemory(frameSize, "plumora-frame");
        } catch (const std::system_error&) {
            // Out of memory for now: the intake makes its own, or fails, when it needs one.
        }
        lock.lock();
        if (!blank) {
            // Without this pause, lasting failure would make the loop spin.
            changed_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; });
            continue;
        }
        ready_.push_back(std::move(blank));
    }
}

VirtualCameraDevice::VirtualCameraDevice(const std::function<void(VirtualCameraDevice&)>& resumeListener)
    : placeholder_(std::make_shared<FrameBytes>(plumora::ipc::sealedMemory(PlaceholderPicture(), "plumora-placeholder"),
                                                frameSize))
{
    CreateStreams();
    if (resumeListener)
        resumeListener(*this);
    // Started last, because EmitFrame uses the stream that CreateStreams makes.
    placeholderThread_ = std::thread(&VirtualCameraDevice::EmitFrame, this);
}

VirtualCameraDevice::~VirtualCameraDevice()
{
    {
        std::lock_guard lock(placeholderMutex_);
        stopPlaceholder_ = true;
    }
    placeholderStop_.notify_all();
    placeholderThread_.join();
}

void VirtualCameraDevice::CreateStreams()
{
    const StreamDescription description{{{0, 0x10004, frameWidth, frameHeight}}, 1};
    auto stream = std::make_unique<VirtualCameraInputStream>(*this, description, Properties::inputScope);
    stream_ = stream.get();
    AddInputStream(0, std::move(stream));
}

void VirtualCameraDevice::EmitFrame()
{
    std::unique_lock lock(placeholderMutex_);
    for (;;) {
        if (placeholderStop_.wait_for(lock, placeholderTick, [&] { return stopPlaceholder_; }))
            return;
        const std::uint64_t now = hostTimeNanoseconds();
        const std::uint64_t last = vbiTimeLast_.load();
        // Zero means no sender. TakeFrame may store a time later than now: with now 100 and last
        // 105, the unsigned difference would wrap to a huge value, hence last < now.
        if (last == 0 || (last < now && now - last > placeholderAfterNanoseconds))
            stream_->FrameArrived(placeholder_, now);
    }
}

std::string VirtualCameraDevice::TakeFrame(int memory, std::uint32_t length)
{
    bool taken = false;
    if (length == frameSize) {
        const std::uint64_t now = hostTimeNanoseconds();
        if (!stream_->IsRunning()) {
            // With the stream stopped, the frame is counted but not copied.
            taken = true;
        } else if (memory >= 0) {
            try {
                if (auto copy = plumora::ipc::sealedCopy(memory, frameSize, blankFrames_.take())) {
                    taken = true;
                    stream_->FrameArrived(std::make_shared<FrameBytes>(std::move(*copy), frameSize), now);
                }
            } catch (const std::system_error&) {
                // No memory for the frame: it is answered and dropped.
            }
        }
        if (taken)
            vbiTimeLast_ = now;
    }
    const std::int32_t count = taken ? ++frames_ : frames_.load();
    char text[64];
    std::snprintf(text, sizeof text, "frames: %d, capturing: %d", count, isCapturingNow.load() ? 1 : 0);
    return text;
}

void VirtualCameraDevice::SenderGone()
{
    vbiTimeLast_ = 0;
}

} // namespace CMIO::DPA::Camera::Server
