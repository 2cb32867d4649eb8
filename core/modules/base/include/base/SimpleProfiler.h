#pragma once

#include <memory>
#include <string>

namespace vendrill {

/// Named stopwatches and frame-rate meters. Times are in microseconds unless a name says seconds; a name that was
/// never started gives 0. When logging is on, results go to the library log at info level, and, with file output
/// also on, each line is appended to the file prefix + name + "_time.log" or "_fps.log".
/// Any thread may call anything: one mutex serialises all of it, output included.
class SimpleProfiler {
public:
    /// The process-wide profiler.
    static SimpleProfiler& instance();

    SimpleProfiler();
    ~SimpleProfiler();
    SimpleProfiler(const SimpleProfiler&) = delete;
    SimpleProfiler& operator=(const SimpleProfiler&) = delete;

    /// The sliding windows then span `frames` frame intervals (21 entries by default).
    void setMeasureFpsNumFrames(int frames);
    void setLogEnabled(bool enabled);
    void setLogToFileEnabled(bool enabled);
    /// May hold a folder.
    void setLogFilenamePrefix(const std::string& prefix);

    // The three starts share one start time per name.
    void startMeasureTime(const std::string& name);
    void startMeasureAvgTime(const std::string& name);
    void measureFpsStart(const std::string& name);

    /// The time since the start, which stays: several stops measure from one start. Adds to the name's total.
    float stopMeasureTime(const std::string& name);
    /// The total of all stops of the name.
    float finishMeasureTime(const std::string& name);
    /// The average over the window of recent stops.
    float stopMeasureAvgTime(const std::string& name);

    void startMeasureTimeInSec(const std::string& name);
    float stopMeasureTimeInSec(const std::string& name);

    /// Frames per second from the times of the recent calls; 0 until there are two.
    float measureFps(const std::string& name);
    /// Frames per second from the durations of the recent frames, each timed from its own `measureFpsStart`;
    /// 0 until two frames are in the window.
    float measureFpsFinish(const std::string& name);

    /// Forgets every measurement except the timers in seconds; the settings stay.
    void reset();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vendrill
