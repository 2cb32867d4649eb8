/*
 * Starts the account service as a child process and hands back a running server with known
 * addresses. The constructor writes the settings file, sends the child's output to a log in the
 * same folder, and polls that log until the address lines appear, the child ends or the time runs
 * out. The log is thus both the diagnostic output and the only channel through which the addresses
 * come back. The destructor ends the child and waits for it.
 */
#include "account_service/ServiceProcess.h"

#include <base/WholeFile.h>

#include <json/json.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace plumora::account_service {
namespace {

constexpr auto startTimeout = std::chrono::seconds(30);
constexpr auto pollInterval = std::chrono::milliseconds(20);

// Both ports are written as 0, so the real ones become known only from the address lines that the
// child prints. The upload keys are left out entirely when no upload host is set.
std::string settingsText(const ServiceSettings& settings)
{
    Json::Value root;
    root["data_folder"] = settings.dataFolder;
    root["host"] = settings.host;
    root["port"] = 0;
    if (settings.uploadHost) {
        root["upload_host"] = *settings.uploadHost;
        root["upload_port"] = 0;
    }
    root["password_iterations"] = settings.passwordIterations;
    for (const OAuthClient& client : settings.clients) {
        Json::Value entry;
        entry["id"] = client.id;
        entry["secret"] = client.secret;
        for (const std::string& uri : client.redirectUris)
            entry["redirect_uris"].append(uri);
        root["clients"].append(entry);
    }
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

std::string addressAfter(const std::string& log, const std::string& prefix)
{
    const auto start = log.find(prefix);
    if (start == std::string::npos)
        return {};
    const auto end = log.find('\n', start);
    if (end == std::string::npos)
        return {};
    return log.substr(start + prefix.size(), end - start - prefix.size());
}

} // namespace

ServiceProcess::ServiceProcess(const std::string& program, const std::string& folder, const ServiceSettings& settings)
    : logPath_(folder + "/service.log")
{
    const std::string settingsPath = folder + "/service-settings.json";
    vendrill::writeFileAtomically(settingsPath, settingsText(settings), vendrill::FileAccess::ownerOnly);

    // Truncating matters when a folder is used again: an address left by an earlier run would end
    // the polling at once.
    const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0)
        throw std::runtime_error("Cannot write " + logPath_);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execl(program.c_str(), program.c_str(), "--settings", settingsPath.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(log);
    if (pid_ < 0)
        throw std::runtime_error("Cannot start " + program);

    const auto deadline = std::chrono::steady_clock::now() + startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string output = vendrill::tryReadFile(logPath_).value_or("");
        baseAddress_ = addressAfter(output, "Account service at ");
        uploadAddress_ = addressAfter(output, "Photo upload page at ");
        if (!baseAddress_.empty() && (!settings.uploadHost || !uploadAddress_.empty()))
            return;
        int status = 0;
        // A child that could not run the program exits with 127 and is noticed here too, without
        // waiting for the deadline.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("The account service ended at start: " + output);
        }
        std::this_thread::sleep_for(pollInterval);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The destructor does not run when a constructor throws, so the child has to be killed and
    // reaped before this point.
    pid_ = -1;
    throw std::runtime_error("The account service did not start in time");
}

ServiceProcess::~ServiceProcess()
{
    // Signalling pid -1 would reach every process this user may signal, hence the check.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

} // namespace plumora::account_service
