/*
 * Keeps the formats, rates, clients and change times of a camera stream and hands incoming frames
 * to the clients of the input stream. The constructor turns a description into tables; the type
 * and rate setters check against these, stop a running stream, set the new format and start it
 * again. A frame is taken in only while the stream runs and goes as one shared object into the
 * queue of each client with room. Where locks nest, stateMutex_ comes before clientStreamsMutex_
 * and shadowsMutex_. Methods call one another with stateMutex_ held, so it has to be recursive.
 */
#include "assistant/Stream.h"

#include "assistant/Device.h"
#include "assistant/Log.h"
#include "assistant/Properties.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace CMIO::DPA::Camera {
namespace {

namespace P = Properties;

struct RateRow {
    std::uint32_t flags;
    double rate;
    CMTime duration;
};

// rowOfRate picks rows by index, so moving or inserting a row here means changing the cases there.
// A duration is value over timescale: 1001/30000 s is one frame at 29.97 per second.
constexpr RateRow rateRows[] = {
    {0x1, 24, {1000, 24000, timeValid, 0}},
    {0x2, 25, {100, 2500, timeValid, 0}},
    {0x4, 30, {1000, 30000, timeValid, 0}},
    {0x8, 50, {100, 5000, timeValid, 0}},
    {0x10, 60, {1000, 60000, timeValid, 0}},
    {0x10001, 24000.0 / 1001.0, {1001, 24000, timeValid, 0}},
    {0x10004, 30000.0 / 1001.0, {1001, 30000, timeValid, 0}},
    {0x10010, 60000.0 / 1001.0, {1001, 60000, timeValid, 0}},
};

const RateRow* rowOfRate(double rate)
{
    if (!(rate > 0))
        return nullptr;
    // Cutting off the fraction tells near rates apart: 30000/1001 is 29.97 and gives 29, while
    // 30.0 gives 30. The match is loose, so 29.5 finds the same row as 29.97.
    switch (static_cast<int>(rate)) {
    case 24: return &rateRows[0];
    case 25: return &rateRows[1];
    case 30: return &rateRows[2];
    case 50: return &rateRows[3];
    case 60: return &rateRows[4];
    case 23: return &rateRows[5];
    case 29: return &rateRows[6];
    case 59: return &rateRows[7];
    default: return nullptr;
    }
}

struct FrameTypeRow {
    std::uint32_t pixelFormat;
    std::uint32_t width;
    std::uint32_t height;
};

constexpr std::uint32_t yuv422 = fourCharCode("2vuy");
constexpr std::uint32_t v210 = fourCharCode("v210");
// Indexed by frame type, so the order is fixed: 0 is ARGB, 1 to 5 are yuv422 and 6 to 10 are v210,
// the split the Stream constructor makes from codecType.
constexpr FrameTypeRow frameTypes[] = {
    {argbPixelFormat, 720, 480}, {yuv422, 720, 480}, {yuv422, 720, 486}, {yuv422, 720, 576}, {yuv422, 1280, 720},
    {yuv422, 1920, 1080},        {v210, 720, 480},   {v210, 720, 486},   {v210, 720, 576},   {v210, 1280, 720},
    {v210, 1920, 1080},
};

constexpr double inputRate = 30000.0 / 1001.0;
constexpr CMTime inputDuration{1000, 30001, timeValid, 0};

template <typename T>
std::vector<std::uint8_t> bytesOf(const T& value)
{
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

} // namespace

double CodecFlagsToFrameRate(std::uint32_t flags)
{
    // Only a whole match counts: 0x10004 gives 29.97, but 0x5, the bits of 24 and 30 together,
    // matches no row and gives 0, which rowOfRate refuses.
    for (const RateRow& row : rateRows)
        if (row.flags == flags)
            return row.rate;
    return 0;
}

std::uint32_t FrameRateToCodecFlags(double rate)
{
    const RateRow* row = rowOfRate(rate);
    return row ? row->flags : 0;
}

namespace Server {

Stream::Stream(Device& owner, const StreamDescription& description, std::uint32_t scope)
    : owner_(owner), isInput_(scope == P::inputScope), startingChannel_(description.startingChannel.value_or(0))
{
    for (const FormatDescription& format : description.availableFormats) {
        if (isInput_) {
            std::uint32_t pixelFormat;
            if (format.codecType == 0)
                pixelFormat = argbPixelFormat;
            else if (format.codecType == 1 || format.codecType == 4 || format.codecType == 5)
                pixelFormat = yuv422;
            else
                continue;
            availableFormats_.insert({format.codecType, pixelFormat, format.width, format.height});
            // An input stream has this one rate for each of its types; the codecFlags of the
            // description are not looked at.
            frameRates_[format.codecType][inputRate] = inputDuration;
        } else {
            std::uint32_t pixelFormat;
            if (format.codecType == 0)
                pixelFormat = argbPixelFormat;
            else if (format.codecType >= 1 && format.codecType <= 5)
                pixelFormat = yuv422;
            else if (format.codecType >= 6 && format.codecType <= 10)
                pixelFormat = v210;
            else
                continue;
            availableFormats_.insert({format.codecType, pixelFormat, format.width, format.height});
            // Flags without a row leave the format listed but add no rate, and SetFrameType
            // refuses a type that has none.
            if (const RateRow* row = rowOfRate(CodecFlagsToFrameRate(format.codecFlags))) {
                frameRates_[format.codecType][row->rate] = row->duration;
                nominalFrameDuration_ = row->duration;
            }
        }
    }

    const std::uint64_t now = hostTimeNanoseconds();
    const std::uint32_t streamScope = isInput_ ? P::inputScope : P::outputScope;
    const std::vector<std::uint32_t> selectors =
        isInput_ ? std::vector<std::uint32_t>{P::formatDescriptions, P::formatDescription, P::frameRates,
                                              P::frameRate,          P::noDataTimeout,     P::noDataEventCount,
                                              P::deviceSyncTimeout,  P::deckFrameNumber,   P::deck,
                                              P::deckCueing}
                 : std::vector<std::uint32_t>{P::formatDescriptions, P::formatDescription, P::frameRates,
                                              P::frameRate,          P::endOfData,         fourCharCode("pmoq"),
                                              fourCharCode("pmos"),  fourCharCode("pmou"), fourCharCode("pmor")};
    // All shadows start with the same time, so asking GetProperties with time 0 finds each one its
    // address matches. A selector not entered here is never reported, as MarkChanged only updates
    // existing shadows.
    for (const std::uint32_t selector : selectors)
        shadows_[{selector, streamScope, startingChannel_}] = {now};
    deck_ = std::make_unique<Deck>(*this);
}

Stream::~Stream()
{
    // The deck was given a reference to this stream, so it ends first, while the other members
    // still exist.
    deck_.reset();
}

bool Stream::IsRunning() const
{
    std::lock_guard lock(stateMutex_);
    return running_;
}

// Stamps every shadow with this selector, whatever its scope and element. The clock is read under
// the mutex, so a later call never stores an earlier time.
void Stream::MarkChanged(std::uint32_t selector)
{
    std::lock_guard lock(shadowsMutex_);
    const std::uint64_t now = hostTimeNanoseconds();
    for (auto& [address, shadow] : shadows_)
        if (address.selector == selector)
            shadow.changeTime = now;
}

void Stream::GetProperties(std::uint64_t time, const PropertyAddress& address, std::vector<PropertyAddress>& list) const
{
    std::lock_guard lock(shadowsMutex_);
    // Equality counts: a change made at exactly the caller's time is reported again rather than
    // lost.
    for (const auto& [shadowAddress, shadow] : shadows_)
        if (shadow.changeTime >= time && IsCongruentAddress(shadowAddress, address))
            list.push_back(shadowAddress);
}

void Stream::SetNoDataTimeout(std::uint32_t milliseconds)
{
    std::lock_guard lock(stateMutex_);
    if (std::exchange(noDataTimeout_, milliseconds) != milliseconds)
        MarkChanged(P::noDataTimeout);
}

void Stream::SetDeviceSyncTimeout(std::uint32_t milliseconds)
{
    std::lock_guard lock(stateMutex_);
    if (std::exchange(deviceSyncTimeout_, milliseconds) != milliseconds)
        MarkChanged(P::deviceSyncTimeout);
}

void Stream::SetEndOfData(bool endOfData)
{
    std::lock_guard lock(stateMutex_);
    if (std::exchange(endOfData_, endOfData) != endOfData)
        MarkChanged(P::endOfData);
}

void Stream::SetFrameType(FrameType type)
{
    std::lock_guard lock(stateMutex_);
    if (type == frameType_)
        return;
    const auto rates = frameRates_.find(type);
    // Everything is checked before the stream is touched, so a refused type leaves it running as
    // it was. SetFrameTypeLocked relies on these checks: it indexes frameTypes with the type and
    // takes the last key of a map that must not be empty.
    if (type > largestFrameType || rates == frameRates_.end() || rates->second.empty()) {
        DebugSysLogPrint(1, "Stream::SetFrameType: Unknown FrameType %lu", static_cast<unsigned long>(type));
        throw CAException(illegalOperationError);
    }
    SetFrameTypeLocked(type);
}

void Stream::SetFrameTypeLocked(FrameType type)
{
    const std::map<double, CMTime>& rates = frameRates_.at(type);
    const bool wasRunning = running_;
    // In VirtualCameraInputStream, client 0 stops the stream for all but leaves the clients
    // registered, so Start(0) below resumes with the same ones.
    if (wasRunning)
        Stop(0);
    // The current rate is kept if the new type has it; otherwise the highest is taken, the last
    // key of the ordered map. With rates 25 and 50 and a current rate of 30, the result is 50 and
    // rateChanged is true.
    const double rate = rates.contains(frameRate_) ? frameRate_ : rates.rbegin()->first;
    const bool rateChanged = rate != frameRate_;
    frameRate_ = rate;
    frameType_ = type;
    nominalFrameDuration_ = rates.at(rate);
    const FrameTypeRow& row = frameTypes[type];
    SetStreamFormat({type, FrameRateToCodecFlags(rate), row.width, row.height});
    if (wasRunning)
        Start(0, {}, formatChangedFlag);
    MarkChanged(P::formatDescription);
    if (rateChanged)
        MarkChanged(P::frameRate);
}

void Stream::SetFrameRate(double rate)
{
    std::lock_guard lock(stateMutex_);
    if (rate == frameRate_)
        return;
    // A NaN would compare equivalent to any listed rate.
    const auto rates = frameRates_.find(frameType_);
    // The key must match exactly: 29.97 is refused where the map holds 30000.0 / 1001.0.
    if (!std::isfinite(rate) || rates == frameRates_.end() || !rates->second.contains(rate))
        throw CAException(illegalOperationError);
    const bool wasRunning = running_;
    if (wasRunning)
        Stop(0);
    const FrameTypeRow& row = frameTypes[std::min(frameType_, largestFrameType)];
    const FormatDescription format{frameType_, FrameRateToCodecFlags(rate), row.width, row.height};
    SetStreamFormat(format);
    if (wasRunning) {
        std::printf("SetFrameRate newFormat.mVideoCodecType = %lu newFormat.mVideoCodecFlags = %x\n",
                    static_cast<unsigned long>(format.codecType), format.codecFlags);
        Start(0, {}, formatChangedFlag);
    }
    frameRate_ = rate;
    nominalFrameDuration_ = rates->second.at(rate);
    MarkChanged(P::frameRate);
}

std::vector<std::uint8_t> Stream::GetFrameFormats() const
{
    std::lock_guard lock(stateMutex_);
    std::vector<std::uint8_t> bytes;
    for (const FrameFormat& format : availableFormats_)
        for (const std::uint32_t field : {format.frameType, format.pixelFormat, format.width, format.height}) {
            const auto fieldBytes = bytesOf(field);
            bytes.insert(bytes.end(), fieldBytes.begin(), fieldBytes.end());
        }
    return bytes;
}

std::vector<std::uint8_t> Stream::GetFrameRates(std::optional<FrameType> type) const
{
    std::lock_guard lock(stateMutex_);
    // Without a type, the current one is used. Rates come out as 8-byte doubles in ascending
    // order, so 25 and 50 give 16 bytes.
    const auto rates = frameRates_.find(type.value_or(frameType_));
    if (rates == frameRates_.end())
        throw CAException(unknownPropertyError);
    std::vector<std::uint8_t> bytes;
    for (const auto& [rate, duration] : rates->second) {
        const auto rateBytes = bytesOf(rate);
        bytes.insert(bytes.end(), rateBytes.begin(), rateBytes.end());
    }
    return bytes;
}

CMTime Stream::GetNominalFrameDuration()
{
    std::lock_guard lock(stateMutex_);
    const auto rates = frameRates_.find(frameType_);
    if (rates == frameRates_.end())
        return {};
    const auto duration = rates->second.find(frameRate_);
    return duration == rates->second.end() ? CMTime{} : duration->second;
}

FrameType Stream::GetFrameType() const
{
    std::lock_guard lock(stateMutex_);
    return frameType_;
}

double Stream::GetFrameRate() const
{
    std::lock_guard lock(stateMutex_);
    return frameRate_;
}

std::uint32_t Stream::GetNoDataTimeout() const
{
    std::lock_guard lock(stateMutex_);
    return noDataTimeout_;
}

std::uint32_t Stream::GetNoDataEventCount() const
{
    std::lock_guard lock(stateMutex_);
    return noDataEventCount_;
}

std::uint32_t Stream::GetDeviceSyncTimeout() const
{
    std::lock_guard lock(stateMutex_);
    return deviceSyncTimeout_;
}

bool Stream::GetEndOfData() const
{
    std::lock_guard lock(stateMutex_);
    return endOfData_;
}

void Stream::StartDeckThreads(ClientId client)
{
    DebugSysLogPrint(1, "Stream::StartDeckThreads");
    std::lock_guard lock(stateMutex_);
    if (client != 0 && !deckClients_.insert(client).second)
        return;
    deck_->StartThreads();
}

void Stream::StopDeckThreads(ClientId client)
{
    std::lock_guard lock(stateMutex_);
    deckClients_.erase(client);
    // With clients 5 and 7 recorded, stopping 5 keeps the threads for 7, and stopping 7 ends them.
    // Client 0 ends them whoever is recorded.
    if (deckClients_.empty() || client == 0)
        deck_->StopThreads();
}

void Stream::ClientDied(ClientId client)
{
    std::lock_guard lock(stateMutex_);
    // Without this test, the death of a client that never used the deck could reach
    // StopDeckThreads with an empty set and end threads that client 0 had started.
    if (deckClients_.contains(client))
        StopDeckThreads(client);
}

void Stream::StreamDeckChanged()
{
    MarkChanged(P::deck);
    owner_.SendPropertyStatesChangedMessage();
}

void Stream::DeckTimecodeChanged()
{
    MarkChanged(P::deckFrameNumber);
    owner_.SendPropertyStatesChangedMessage();
}

void Stream::DeckCueingChanged()
{
    MarkChanged(P::deckCueing);
    owner_.SendPropertyStatesChangedMessage();
}

VirtualCameraInputStream::VirtualCameraInputStream(Device& owner, const StreamDescription& description,
                                                   std::uint32_t scope)
    : Stream(owner, description, scope)
{}

VirtualCameraInputStream::~VirtualCameraInputStream()
{
    std::lock_guard lock(clientStreamsMutex_);
    clientStreams_.clear();
}

void VirtualCameraInputStream::Start(ClientId client, plumora::ipc::UniqueFd port, std::uint32_t discontinuityFlags)
{
    std::lock_guard lock(stateMutex_);
    if (client != 0) {
        std::lock_guard streamsLock(clientStreamsMutex_);
        // A client that is already here keeps its stream; the port it sent again is not used.
        if (clientStreams_.contains(client))
            return;
        clientStreams_.emplace(client,
                               std::make_unique<Server::ClientStream>(client, std::move(port), frameAvailable_));
    }
    // Only the call that sets the stream running stores its flags; a client joining later causes
    // no discontinuity for the others.
    if (!running_) {
        pendingDiscontinuityFlags_ = discontinuityFlags;
        running_ = true;
    }
}

void VirtualCameraInputStream::Stop(ClientId client)
{
    std::lock_guard lock(stateMutex_);
    {
        std::lock_guard streamsLock(clientStreamsMutex_);
        // Client 0 is never added, so for it the erase does nothing and the early return is
        // skipped. For any other client, the stream goes on as long as someone else is registered.
        clientStreams_.erase(client);
        if (running_ && client != 0 && !clientStreams_.empty())
            return;
    }
    if (!running_)
        return;
    // Frames are taken in under the state mutex, which is held here: none is arriving.
    running_ = false;
    frameAvailable_.condition.notify_all();
    // Waits until each remaining client's queue is empty, so that after a format change no old
    // frame is left ahead of the new ones. Both mutexes are held meanwhile, so whatever empties
    // the queues must need neither, or the wait never ends.
    std::lock_guard streamsLock(clientStreamsMutex_);
    for (const auto& [id, clientStream] : clientStreams_)
        while (!clientStream->queue().Empty())
            std::this_thread::yield();
}

void VirtualCameraInputStream::FrameArrived(std::shared_ptr<const FrameBytes> bytes, std::uint64_t hostTime)
{
    std::lock_guard lock(stateMutex_);
    if (!running_)
        return;
    const CMTime duration = GetNominalFrameDuration();
    auto frame = std::make_shared<Frame>();
    frame->frameType = frameType_;
    frame->hostTime = hostTime;
    frame->timingInfo = {duration, CMTimeMakeWithSeconds(static_cast<double>(hostTime) / 1e9, duration.timescale),
                         CMTime{}};
    // Reads and clears the flags in one step, so only the first frame after a start carries them.
    frame->discontinuityFlags = std::exchange(pendingDiscontinuityFlags_, 0);
    frame->bytes = std::move(bytes);

    {
        std::lock_guard streamsLock(clientStreamsMutex_);
        std::vector<Server::ClientStream*> chosen;
        for (const auto& [id, clientStream] : clientStreams_) {
            // A client with a full queue misses this frame; the others still get it, and the
            // intake does not wait.
            if (clientStream->queue().Fullness() == 1.0f)
                DebugSysLogPrint(1, "Stream::FrameArrived: client (%d) queue full <---------- NEED TO EXTEND", id);
            else
                chosen.push_back(clientStream.get());
        }
        for (Server::ClientStream* clientStream : chosen)
            clientStream->queue().Enqueue(frame);
        GetDeck().FrameArrived();
        // The mutex is taken once the frames are queued, so a client that found its queue empty
        // while holding it and is about to wait cannot miss this wake-up.
        std::lock_guard guard(frameAvailable_.mutex);
        frameAvailable_.condition.notify_all();
    }
}

} // namespace Server
} // namespace CMIO::DPA::Camera
