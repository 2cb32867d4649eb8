#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace CMIO::DPA::Camera::Server {

class Stream;

/// The deck record published as the 'deck' property.
struct DeckRecord {
    std::uint32_t status = 2;
    std::uint32_t state = 0;
    std::uint32_t state2 = 0;
};

/// A simulated tape deck: a transport mode, a timecode that steps once per arriving frame, and a cue that jogs
/// towards a target timecode. Modes: 0 stop, 1 play, 2 paused jog, 3 forward (+1 a frame), 4 and 5 reverse (-1),
/// 6 fast forward (+10), 7 fast reverse (-10).
class Deck {
public:
    /// Starts the simulation thread, which applies requested modes.
    explicit Deck(Stream& stream);
    ~Deck();
    Deck(const Deck&) = delete;
    Deck& operator=(const Deck&) = delete;

    /// Starts the timecode and cueing threads, once.
    void StartThreads();
    void StopThreads();

    void SetDeckMode(std::uint32_t mode);
    void Play();
    void Stop();
    void Jog(std::int32_t speed);
    /// Throws 'nope' for a target that is not finite; the target is rounded to a whole frame, which the timecode
    /// can reach. Ignored while a cue is in progress.
    void CueTo(double timecode, std::uint8_t playOnCue);
    /// Steps the timecode and lets the cue take its next pass.
    void FrameArrived();

    DeckRecord GetDeck() const;
    double GetTimecode() const;
    std::int32_t GetCueing() const;
    std::uint32_t GetRequestedMode() const;

private:
    void SimulationEntry();
    void TimecodeEntry();
    void CueingEntry();
    /// Under the mutex: one step of the cue towards its target.
    void CuePass();

    mutable std::recursive_mutex mutex_;
    Stream& stream_;
    bool threadsRunning_ = false;
    DeckRecord deck_;
    double timecode_ = 0;
    std::int32_t cueing_ = 1;
    std::uint32_t currentMode_ = 0;
    std::uint32_t requestedMode_ = 0;
    bool cueingActive_ = false;
    double cueTarget_ = 0;
    std::uint32_t stepCounter_ = 0;
    std::uint8_t playOnCue_ = 0;

    // Each thread waits on the one condition; the counters tell it what changed.
    std::condition_variable_any changed_;
    bool stopSimulation_ = false;
    bool stopTimecodeAndCue_ = false;
    std::uint64_t framesArrived_ = 0;
    std::thread simulation_;
    std::thread timecode_thread_;
    std::thread cueing_thread_;
};

} // namespace CMIO::DPA::Camera::Server
