#include "assistant/ClientStream.h"

#include "assistant/Log.h"
#include "assistant/Threads.h"
#include "ipc/Socket.h"
#include "ipc/Wire.h"

namespace CMIO::DPA::Camera::Server {
namespace {

namespace wire = plumora::ipc::plugin;

void appendTime(plumora::ipc::WireWriter& message, const CMTime& time)
{
    message.append(time.value).append(time.timescale).append(time.flags).append(time.epoch);
}

} // namespace

ClientStream::ClientStream(ClientId client, plumora::ipc::UniqueFd messagePort, FrameAvailableGuard& frameAvailable)
    : client_(client), messagePort_(std::move(messagePort)), frameAvailable_(frameAvailable)
{
    if (messagePort_)
        plumora::ipc::useSmallestSendBuffer(messagePort_.get());
    thread_ = StartStreamThread([this] { MessageThreadEntry(); });
}

ClientStream::~ClientStream()
{
    {
        std::lock_guard lock(frameAvailable_.mutex);
        stop_ = true;
    }
    frameAvailable_.condition.notify_all();
    thread_.join();
    while (queue_.Dequeue()) {
    }
}

void ClientStream::MessageThreadEntry()
{
    for (;;) {
        {
            std::unique_lock lock(frameAvailable_.mutex);
            frameAvailable_.condition.wait(lock, [&] { return stop_ || !queue_.Empty(); });
            if (stop_)
                return;
        }
        const std::shared_ptr<const Frame> frame = queue_.GetHead();
        SendFrameArrivedMessage(*frame);
        queue_.Dequeue();
    }
}

std::vector<std::uint8_t> ClientStream::FrameArrivedMessage(const Frame& frame, ClientId client, Delivery& state)
{
    std::uint32_t flags = state.pendingFlags | frame.discontinuityFlags;
    std::uint64_t hostTime = frame.hostTime;
    TimingInfo timing = frame.timingInfo;
    if ((flags & ~durationExtendedFlag) != 0) {
        state.heldBackHostTime = 0;
    } else if (state.heldBackHostTime != 0) {
        hostTime = state.heldBackHostTime;
        timing = state.heldBackTiming;
        timing.duration = CMTimeAdd(state.heldBackTiming.duration, frame.timingInfo.duration);
        flags |= durationExtendedFlag;
    }

    plumora::ipc::WireWriter message;
    message.append(wire::complexBit | wire::copySendRight)
        .append(static_cast<std::uint32_t>(wire::frameArrivedSize))
        .append(client)
        .append(std::uint32_t{0})
        .append(std::uint32_t{0})
        .append(static_cast<std::int32_t>(wire::frameArrivedId))
        .append(std::uint32_t{1})
        .append(std::uint64_t{0})
        .append(std::uint8_t{0})
        .append(std::uint8_t{1})
        .append(std::uint8_t{0})
        .append(wire::outOfLineDescriptorType)
        .append(static_cast<std::uint32_t>(frame.bytes ? frame.bytes->size() : 0))
        .append(frame.frameType)
        .append(hostTime);
    appendTime(message, timing.duration);
    appendTime(message, timing.presentationTimeStamp);
    appendTime(message, timing.decodeTimeStamp);
    message.append(flags).append(frame.reservedCount).append(frame.reservedTime);
    return message.take();
}

void ClientStream::AfterSend(Delivery& state, const Frame& frame, bool sent)
{
    if (sent) {
        state.pendingFlags = 0;
        state.heldBackHostTime = 0;
        return;
    }
    const std::uint32_t flags = state.pendingFlags | frame.discontinuityFlags;
    if ((flags & ~durationExtendedFlag) != 0) {
        state.pendingFlags = flags | bufferOverrunFlag;
    } else if (state.heldBackHostTime != 0) {
        state.heldBackTiming.duration = CMTimeAdd(state.heldBackTiming.duration, frame.timingInfo.duration);
    } else {
        state.heldBackHostTime = frame.hostTime;
        state.heldBackTiming = frame.timingInfo;
    }
}

void ClientStream::SendFrameArrivedMessage(const Frame& frame)
{
    const std::vector<std::uint8_t> message = FrameArrivedMessage(frame, client_, delivery_);
    int error = EBADF;
    if (messagePort_) {
        const int fds[] = {frame.bytes ? frame.bytes->fd() : -1};
        error = plumora::ipc::sendWithin(messagePort_.get(), message,
                                         frame.bytes ? std::span<const int>(fds) : std::span<const int>(), sendTimeout);
    }
    if (error != 0)
        DebugSysLogPrint(1, "SendFrameArrivedMessage() - Error sending frame to port %d 0x%08X", client_, error);
    AfterSend(delivery_, frame, error == 0);
}

} // namespace CMIO::DPA::Camera::Server
