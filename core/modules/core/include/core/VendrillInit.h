#pragma once

// The one start of the core library per process, and its logging switches.

#include <string>

namespace vendrill {

/// Starts the library unless it has started: logging, the dataset file masks, OpenCV's thread count and the start-up
/// lines. The first call that completes fixes the settings for the life of the process; a call that throws leaves
/// the library unstarted for the next one. Logging goes to `logFile` alone, or to standard error when it is empty;
/// `advancedLogs` lets info lines through, else only errors. A program name of "unitydemo", or one holding
/// "unity_with_debug_logging", logs to "/tmp/unity_plugin.log" instead and switches on the profiler's log.
void ensureVendrillInitialized(const std::string& programName, const std::string& logFile, bool advancedLogs);

/// Sends every log line to `path` and nowhere else (no time stamp in its name, no files per severity), or to
/// standard error when `path` is empty. Takes effect at once, also before the start.
void setLogFile(const std::string& path);

/// Lets info and warning lines through, or only errors.
void setAdvancedLogs(bool enabled);

/// The folder of the running program, with a trailing '/'. Throws `cv::Exception` when it cannot be read.
std::string getAbsoluteExecutableDirectory();

} // namespace vendrill
