#include "assistant/VirtualCameraDevice.h"

#include "assistant/Properties.h"
#include "ipc/SharedMemory.h"

#include <cstdio>

namespace CMIO::DPA::Camera::Server {

std::atomic<bool> isCapturingNow{false};

VirtualCameraDevice::VirtualCameraDevice(const std::function<void(VirtualCameraDevice&)>& resumeListener)
    : placeholder_(std::make_shared<FrameBytes>(plumora::ipc::sealedMemory(PlaceholderPicture(), "plumora-placeholder"),
                                                frameSize))
{
    CreateStreams();
    if (resumeListener)
        resumeListener(*this);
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
        if (last < now && now - last > placeholderAfterNanoseconds)
            stream_->FrameArrived(placeholder_, now);
    }
}

std::string VirtualCameraDevice::TakeFrame(int memory, std::uint32_t length)
{
    bool taken = false;
    if (length == frameSize) {
        const std::uint64_t now = hostTimeNanoseconds();
        if (!stream_->IsRunning()) {
            taken = true;
        } else {
            plumora::ipc::MemoryFileWriter copy(frameSize, "plumora-frame");
            if (plumora::ipc::readMemory(memory, copy.bytes())) {
                taken = true;
                stream_->FrameArrived(std::make_shared<FrameBytes>(copy.seal(), frameSize), now);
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

} // namespace CMIO::DPA::Camera::Server
