/*
 * Measures durations and frame rates under caller-chosen names and can log them. A start method
 * stores a time point for the name, and the matching stop or finish method reads it back, updates
 * the totals or a sliding window and returns the result; measureFps needs no start, as it works
 * from the times of its own calls. The public measuring methods and setters take one mutex around
 * the shared state. A stop for a name that was never started returns 0.
 */
#include "base/SimpleProfiler.h"

#include "base/Check.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace vendrill {
namespace {

using Clock = std::chrono::steady_clock;
// 21 time points enclose 20 intervals between frames.
constexpr int defaultWindow = 21;
constexpr float microsecondsPerSecond = 1e6f;

// Cuts off to whole microseconds, so 1999 ns counts as 1.
std::int64_t microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000;
}

std::string fpsLine(const std::string& name, float fps, size_t frames)
{
    std::ostringstream line;
    line << "FPS for " << name << " is approx. " << fps << " (based on " << frames << " frames)";
    return line.str();
}

} // namespace

// The helpers in here do not lock; the caller must already hold the mutex, which is not recursive.
// startTimes and totalTimes serve the plain, average and start/finish FPS measurements alike, so a
// name should be used for one kind only.
struct SimpleProfiler::State {
    int fpsWindow = defaultWindow;
    bool logEnabled = false;
    bool logToFileEnabled = false;
    std::string logFilenamePrefix;
    std::map<std::string, Clock::time_point> startTimes;
    std::map<std::string, std::deque<Clock::time_point>> fpsTimes; // newest first
    std::map<std::string, std::int64_t> secStartTicks;
    std::map<std::string, std::deque<std::int64_t>> durations; // microseconds, newest first
    std::map<std::string, std::int64_t> totalTimes;
    std::mutex mutex;

    /// Puts a duration into the name's window and keeps the total equal to the window's sum.
    size_t pushDuration(const std::string& name, std::int64_t duration)
    {
        std::deque<std::int64_t>& window = durations[name];
        std::int64_t& total = totalTimes[name];
        window.push_front(duration);
        total += duration;
        // With a window of 3 holding 10, 20 and 30, pushing 40 makes the total 100, then drops the
        // oldest 10 and leaves 90. It is a loop because the window may have been made smaller by
        // more than one since the last push.
        while (window.size() > static_cast<size_t>(fpsWindow)) {
            total -= window.back();
            window.pop_back();
        }
        return window.size();
    }

    /// Microseconds since `name` was started, or nothing when it never was.
    std::optional<std::int64_t> elapsed(const std::string& name) const
    {
        // A lookup with find does not create an entry for an unknown name, as operator[] would.
        const auto start = startTimes.find(name);
        if (start == startTimes.end())
            return std::nullopt;
        return microsecondsSince(start->second);
    }

    void write(const std::string& name, const char* suffix, const std::string& line, const std::string& fileLine)
    {
        // This switch governs both outputs: file logging has no effect while it is off. The file
        // is opened for appending at each line, so prefix "run_", name "icp" and suffix
        // "_time.log" add to "run_icp_time.log".
        if (!logEnabled)
            return;
        LOG(INFO) << line;
        if (logToFileEnabled) {
            std::ofstream file(logFilenamePrefix + name + suffix, std::ios::app);
            file << fileLine << '\n';
        }
    }
    void write(const std::string& name, const char* suffix, const std::string& line)
    {
        write(name, suffix, line, line);
    }
};

SimpleProfiler& SimpleProfiler::instance()
{
    static SimpleProfiler profiler;
    return profiler;
}

SimpleProfiler::SimpleProfiler() : state_(std::make_unique<State>()) {}

// Defined here because destroying the unique_ptr needs the complete State type.
SimpleProfiler::~SimpleProfiler() = default;

void SimpleProfiler::setMeasureFpsNumFrames(int frames)
{
    const std::scoped_lock lock(state_->mutex);
    // Asking for 20 frames gives 21 entries. Zero or a negative number gives 1, with which both
    // FPS methods return 0 because they need two entries.
    state_->fpsWindow = std::max(frames, 0) + 1; // a window always holds the newest entry
}

void SimpleProfiler::setLogEnabled(bool enabled)
{
    const std::scoped_lock lock(state_->mutex);
    state_->logEnabled = enabled;
}

void SimpleProfiler::setLogToFileEnabled(bool enabled)
{
    const std::scoped_lock lock(state_->mutex);
    state_->logToFileEnabled = enabled;
}

void SimpleProfiler::setLogFilenamePrefix(const std::string& prefix)
{
    const std::scoped_lock lock(state_->mutex);
    state_->logFilenamePrefix = prefix;
}

void SimpleProfiler::startMeasureTime(const std::string& name)
{
    const std::scoped_lock lock(state_->mutex);
    state_->startTimes[name] = Clock::now();
}

void SimpleProfiler::startMeasureAvgTime(const std::string& name)
{
    // No lock is taken here, since startMeasureTime takes it and a second lock on the same thread
    // would hang.
    startMeasureTime(name);
}

void SimpleProfiler::measureFpsStart(const std::string& name)
{
    startMeasureTime(name);
}

float SimpleProfiler::stopMeasureTime(const std::string& name)
{
    State& s = *state_;
    const std::scoped_lock lock(s.mutex);
    const std::optional<std::int64_t> elapsed = s.elapsed(name);
    if (!elapsed || *elapsed == 0)
        return 0;
    // Adds to the running total that finishMeasureTime reports. The start time stays stored, so
    // another stop without a new start measures from the same point.
    s.totalTimes[name] += *elapsed;
    s.write(name, "_time.log", std::to_string(*elapsed) + " us passed for " + name);
    return static_cast<float>(*elapsed);
}

float SimpleProfiler::finishMeasureTime(const std::string& name)
{
    State& s = *state_;
    const std::scoped_lock lock(s.mutex);
    if (!s.startTimes.contains(name))
        return 0;
    // The total is returned in microseconds but logged in milliseconds: 2500 is returned as 2500
    // and logged as 2.5. It is not cleared, so later stops go on adding to it.
    const std::int64_t total = s.totalTimes[name];
    std::ostringstream line;
    line << name << " total:" << static_cast<float>(total) / 1000 << " ms.";
    s.write(name, "_time.log", line.str());
    return static_cast<float>(total);
}

float SimpleProfiler::stopMeasureAvgTime(const std::string& name)
{
    State& s = *state_;
    const std::scoped_lock lock(s.mutex);
    const std::optional<std::int64_t> elapsed = s.elapsed(name);
    if (!elapsed)
        return 0;
    const size_t count = s.pushDuration(name, *elapsed);
    // The count is at least 1, because the window keeps the newest entry. The division is between
    // integers: durations of 10 and 15 average to 12.
    return static_cast<float>(static_cast<std::uint64_t>(s.totalTimes[name]) / count);
}

void SimpleProfiler::startMeasureTimeInSec(const std::string& name)
{
    const std::scoped_lock lock(state_->mutex);
    // These starts are OpenCV ticks in a map of their own, so they do not disturb a microsecond
    // measurement of the same name.
    state_->secStartTicks[name] = cv::getTickCount();
}

float SimpleProfiler::stopMeasureTimeInSec(const std::string& name)
{
    State& s = *state_;
    const std::scoped_lock lock(s.mutex);
    const auto start = s.secStartTicks.find(name);
    if (start == s.secStartTicks.end())
        return 0;
    return static_cast<float>(static_cast<double>(cv::getTickCount() - start->second) / cv::getTickFrequency());
}

float SimpleProfiler::measureFps(const std::string& name)
{
    State& s = *state_;
    const std::scoped_lock lock(s.mutex);
    std::deque<Clock::time_point>& times = s.fpsTimes[name];
    times.push_front(Clock::now());
    while (times.size() > static_cast<size_t>(s.fpsWindow))
        times.pop_back();
    if (times.size() < 2)
        return 0;

    // The rate comes from the gaps between calls: time points at 0, 20 and 40 ms span 40000 us
    // over 2 intervals, which gives 50 FPS. The first call for a name has no gap and returns 0.
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(times.front() - times.back()).count();
    const float seconds = static_cast<float>(span) / microsecondsPerSecond;
    const size_t intervals = times.size() - 1;
    const float fps = seconds == 0 ? 0 : static_cast<float>(intervals) / seconds;
    s.write(name, "_fps.log", fpsLine(name, fps, intervals));
    return fps;
}

float SimpleProfiler::measureFpsFinish(const std::string& name)
{
    State& s = *state_;
    const std::scoped_lock lock(s.mutex);
    const std::optional<std::int64_t> elapsed = s.elapsed(name);
    if (!elapsed)
        return 0;
    // Each start counts for one frame only; a second finish without a new start returns 0 and
    // leaves the window alone.
    s.startTimes.erase(name);
    const size_t frames = s.pushDuration(name, *elapsed);
    if (frames < 2)
        return 0;

    // Every duration in the window is one whole frame.
    const float seconds = static_cast<float>(s.totalTimes[name]) / microsecondsPerSecond;
    // Here the durations themselves are summed, leaving out idle time between frames: 10 ms and 30
    // ms make 2 frames in 0.04 s, so 50 FPS. A sum of zero gives infinity, whereas measureFps
    // gives 0.
    const float fps = seconds == 0 ? std::numeric_limits<float>::infinity() : static_cast<float>(frames) / seconds;
    const std::string fileLine = fpsLine(name, fps, frames);
    std::ostringstream line;
    line << fileLine << ", time is " << seconds / static_cast<float>(frames) * 1000 << " ms.";
    s.write(name, "_fps.log", line.str(), fileLine);
    return fps;
}

void SimpleProfiler::reset()
{
    State& s = *state_;
    const std::scoped_lock lock(s.mutex);
    // The window size and the log settings survive a reset.
    s.startTimes.clear();
    s.fpsTimes.clear();
    s.durations.clear();
    s.totalTimes.clear();
}

} // namespace vendrill
