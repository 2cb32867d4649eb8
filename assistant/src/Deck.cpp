#include "assistant/Deck.h"

#include "assistant/Log.h"
#include "assistant/Stream.h"
#include "assistant/Threads.h"

#include <cmath>

namespace CMIO::DPA::Camera::Server {
namespace {

constexpr std::uint32_t stopMode = 0;
constexpr std::uint32_t playMode = 1;
constexpr std::uint32_t pausedMode = 2;
constexpr std::uint32_t changingStatus = 5;

double timecodeStep(std::uint32_t mode)
{
    switch (mode) {
    case 1:
    case 3: return 1;
    case 4:
    case 5: return -1;
    case 6: return 10;
    case 7: return -10;
    default: return 0;
    }
}

std::int32_t cueSpeed(double distance)
{
    const double d = std::abs(distance);
    if (d < 7)
        return 1;
    if (d < 20)
        return 2;
    if (d < 60)
        return 4;
    if (d < 120)
        return 6;
    if (d < 300)
        return 7;
    if (d < 3600)
        return 9;
    return 10;
}

} // namespace

Deck::Deck(Stream& stream) : stream_(stream)
{
    simulation_ = StartStreamThread([this] { SimulationEntry(); });
}

Deck::~Deck()
{
    StopThreads();
    {
        std::lock_guard lock(mutex_);
        stopSimulation_ = true;
    }
    changed_.notify_all();
    simulation_.join();
}

void Deck::StartThreads()
{
    DebugSysLogPrint(1, "Deck::StartThreads");
    std::lock_guard lock(mutex_);
    if (threadsRunning_)
        return;
    stopTimecodeAndCue_ = false;
    timecode_thread_ = StartStreamThread([this] { TimecodeEntry(); });
    cueing_thread_ = StartStreamThread([this] { CueingEntry(); });
    threadsRunning_ = true;
}

void Deck::StopThreads()
{
    {
        std::lock_guard lock(mutex_);
        if (!threadsRunning_)
            return;
        threadsRunning_ = false;
        stopTimecodeAndCue_ = true;
    }
    changed_.notify_all();
    cueing_thread_.join();
    timecode_thread_.join();
}

void Deck::SetDeckMode(std::uint32_t mode)
{
    std::lock_guard lock(mutex_);
    if (mode == currentMode_)
        return;
    if (mode >= pausedMode && mode <= 7) {
        requestedMode_ = mode;
    } else if (mode == stopMode || mode == playMode) {
        if (cueingActive_) {
            cueingActive_ = false;
            cueing_ = -1;
            stream_.DeckCueingChanged();
        }
        requestedMode_ = mode;
    }
    changed_.notify_all();
}

void Deck::Play()
{
    std::lock_guard lock(mutex_);
    if (currentMode_ != playMode)
        SetDeckMode(playMode);
}

void Deck::Stop()
{
    std::lock_guard lock(mutex_);
    if (currentMode_ != stopMode)
        SetDeckMode(stopMode);
}

void Deck::Jog(std::int32_t speed)
{
    std::uint32_t mode;
    if (speed == 0)
        mode = pausedMode;
    else if (speed >= 3)
        mode = 6;
    else if (speed >= 1)
        mode = 3;
    else if (speed <= -3)
        mode = 7;
    else
        mode = 4;
    SetDeckMode(mode);
}

void Deck::CueTo(double timecode, std::uint8_t playOnCue)
{
    if (!std::isfinite(timecode))
        throw CAException(illegalOperationError);
    std::lock_guard lock(mutex_);
    if (cueingActive_) {
        DebugSysLogPrint(1, "Trying to Cue when in Cueing state");
        return;
    }
    cueTarget_ = std::round(timecode);
    cueingActive_ = true;
    playOnCue_ = playOnCue;
    changed_.notify_all();
}

void Deck::FrameArrived()
{
    {
        std::lock_guard lock(mutex_);
        ++framesArrived_;
    }
    changed_.notify_all();
}

DeckRecord Deck::GetDeck() const
{
    std::lock_guard lock(mutex_);
    return deck_;
}

double Deck::GetTimecode() const
{
    std::lock_guard lock(mutex_);
    return timecode_;
}

std::int32_t Deck::GetCueing() const
{
    std::lock_guard lock(mutex_);
    return cueing_;
}

std::uint32_t Deck::GetRequestedMode() const
{
    std::lock_guard lock(mutex_);
    return requestedMode_;
}

void Deck::SimulationEntry()
{
    std::unique_lock lock(mutex_);
    while (!stopSimulation_) {
        DebugSysLogPrint(1, "Deck::SimulationEntry: in loop");
        if (currentMode_ == requestedMode_) {
            changed_.wait(lock);
            continue;
        }
        DebugSysLogPrint(1, "Deck::SimulationEntry: mCurrentDeckMode != mNewDeckMode");
        currentMode_ = requestedMode_;
        deck_ = {changingStatus, requestedMode_, 0};
        stream_.StreamDeckChanged();
    }
}

void Deck::TimecodeEntry()
{
    std::unique_lock lock(mutex_);
    std::uint64_t seen = framesArrived_;
    for (;;) {
        if (currentMode_ == 0 || currentMode_ == 2)
            DebugSysLogPrint(1, "TimecodeUpdateEntry stop");
        else if (currentMode_ == 1 || currentMode_ == 3)
            DebugSysLogPrint(1, "TimecodeUpdateEntry +1");
        const double step = timecodeStep(currentMode_);
        timecode_ += step;
        if (step < 0 && timecode_ <= 0) {
            timecode_ = 0;
            SetDeckMode(stopMode);
        }
        lock.unlock();
        stream_.DeckTimecodeChanged();
        lock.lock();
        changed_.wait(lock, [&] { return stopTimecodeAndCue_ || framesArrived_ != seen; });
        if (stopTimecodeAndCue_)
            return;
        seen = framesArrived_;
    }
}

void Deck::CueingEntry()
{
    std::unique_lock lock(mutex_);
    std::uint64_t seen = framesArrived_;
    for (;;) {
        changed_.wait(lock, [&] { return stopTimecodeAndCue_ || (cueingActive_ && framesArrived_ != seen); });
        if (stopTimecodeAndCue_)
            return;
        seen = framesArrived_;
        CuePass();
    }
}

void Deck::CuePass()
{
    const double difference = cueTarget_ - timecode_;
    if (difference != 0) {
        const std::int32_t speed = cueSpeed(difference);
        if (stepCounter_ == 0)
            Jog(difference < 0 ? -speed : speed);
        const double distance = std::abs(difference);
        stepCounter_ = distance < 3 ? (stepCounter_ + 1) % 31 : distance < 7 ? (stepCounter_ + 1) % 13 : 0;
        return;
    }
    DebugSysLogPrint(1, "Deck::CueingEntry: 0 == difference, begin stepping.");
    cueingActive_ = false;
    cueing_ = 1;
    stream_.DeckCueingChanged();
    if (playOnCue_) {
        DebugSysLogPrint(1, "Deck::CueingEntry: Calling CueComplete");
        SetDeckMode(playMode);
    } else {
        SetDeckMode(pausedMode);
    }
}

} // namespace CMIO::DPA::Camera::Server
