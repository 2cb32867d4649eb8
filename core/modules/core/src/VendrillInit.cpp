/*
 * Performs the process-wide start-up once: it starts glog, chooses where and how much it logs,
 * installs the parallel backend and sets OpenCV's thread count. ensureVendrillInitialized does
 * this under a mutex, so concurrent callers wait until it is complete. setLogFile and
 * setAdvancedLogs change glog's global flags and can also be called on their own. A further
 * function finds the running executable's directory through Linux's /proc.
 */
#include "core/VendrillInit.h"

#include "base/BuildSettings.h"
#include "base/Check.h"
#include "base/DatasetFieldMasks.h"
#include "base/SimpleProfiler.h"
#include "base/Strings.h"
#include "rgbd_utils/SingleThread.h"

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <mutex>

namespace cv {
// Exported by OpenCV's core library but declared in none of its installed headers.
CV_EXPORTS const char* currentParallelFramework();
} // namespace cv

namespace vendrill {
namespace {

constexpr const char* debugLogFile = "/tmp/unity_plugin.log";
constexpr int infoLevel = google::GLOG_INFO;
constexpr int errorLevel = google::GLOG_ERROR;

bool isVendrillInitialized = false;

// A function-local static is constructed on first use, so the lock also works for callers that run
// during static initialisation.
std::mutex& initMutex()
{
    static std::mutex mutex;
    return mutex;
}

/// glog keeps the pointer to the name it was started with.
void startGlog(const std::string& programName)
{
    static std::string registeredName;
    if (google::IsGoogleLoggingInitialized())
        return;
    registeredName = programName;
    google::InitGoogleLogging(registeredName.c_str());
}

/// Writes every severity into the one file `path`, exactly so named.
void logOnlyInto(const std::string& path)
{
    FLAGS_timestamp_in_logfile_name = false;
    // glog also writes a message to the logs of the lower severities, so the INFO destination
    // receives them all. The empty names switch off separate files for the others.
    for (int severity = google::GLOG_WARNING; severity < google::NUM_SEVERITIES; ++severity)
        google::SetLogDestination(severity, "");
    for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity)
        google::SetLogSymlink(severity, "");
    google::SetLogDestination(infoLevel, path.c_str());
}

bool isDebugProgram(const std::string& programName)
{
    return programName == "unitydemo" || contains(programName, "unity_with_debug_logging");
}

void initVendrill(const std::string& programName, const std::string& logFile, bool advancedLogs)
{
    // Must precede setLogFile, which starts glog under a name of its own if nobody has done so
    // yet.
    startGlog(programName);
    if (isDebugProgram(programName)) {
        logOnlyInto(debugLogFile);
        FLAGS_logbufsecs = 1;
        SimpleProfiler::instance().setLogEnabled(true);
    } else {
        setLogFile(logFile);
        setAdvancedLogs(advancedLogs);
    }
    initFilenames();
    installParallelBackend();
    // Follows the installation of the backend, so that the count reaches the one in use.
    cv::setNumThreads(cv::getNumberOfCPUs());

    const char* framework = cv::currentParallelFramework();
    LOG(INFO) << "Vendrill version: " << build::identifier;
    LOG(INFO) << "Number of threads: " << cv::getNumThreads();
    LOG(INFO) << "Number of CPUs: " << cv::getNumberOfCPUs();
    LOG(INFO) << "Current parallel framework: " << (framework ? framework : "");
}

} // namespace

void ensureVendrillInitialized(const std::string& programName, const std::string& logFile, bool advancedLogs)
{
    const std::scoped_lock lock(initMutex());
    if (isVendrillInitialized)
        return;
    initVendrill(programName, logFile, advancedLogs);
    // Set last, so that an exception during start-up lets the next call try again.
    isVendrillInitialized = true;
}

// An empty path sends the log to standard error; any other path makes that one file the sole
// destination.
void setLogFile(const std::string& path)
{
    if (path.empty()) {
        FLAGS_logtostderr = true;
        FLAGS_colorlogtostderr = true;
        FLAGS_stderrthreshold = errorLevel;
        google::SetLogDestination(infoLevel, "");
        return;
    }
    FLAGS_logtostderr = false;
    FLAGS_stderrthreshold = google::NUM_SEVERITIES; // The file has them all; the terminal gets none.
    logOnlyInto(path);
    // Until glog is started it writes to standard error whatever its destination.
    startGlog("tarnwick");
}

void setAdvancedLogs(bool enabled)
{
    // When disabled, information and warnings are discarded, whatever the destination.
    FLAGS_minloglevel = enabled ? infoLevel : errorLevel;
}

std::string getAbsoluteExecutableDirectory()
{
    std::string target(4096, '\0');
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", target.data(), target.size());
        if (length < 0)
            cv::error(cv::Error::StsAssert, "false", "getAbsoluteExecutableDirectory", __FILE__, __LINE__);
        // readlink cuts a long path without reporting it, so a result that fills the buffer may be
        // incomplete and is read again with twice the space.
        if (static_cast<size_t>(length) < target.size()) {
            target.resize(static_cast<size_t>(length));
            break;
        }
        target.resize(2 * target.size());
    }
    // Keeps the trailing slash: /opt/app/tool gives /opt/app/.
    return target.substr(0, target.rfind('/') + 1);
}

} // namespace vendrill
