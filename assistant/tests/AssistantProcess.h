#pragma once

// Runs the assistant program for a test: a copy in a folder of its own, beside a stand-in "Plumora" that notes each
// start, with $XDG_RUNTIME_DIR pointing at a private folder for as long as the object lives.

#include "ipc/FrameIntake.h"
#include "ipc/Socket.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plumora::testing {

class AssistantProcess {
public:
    AssistantProcess()
    {
        ::chmod(runtime_.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        std::filesystem::copy_file(test_support::buildPath("bin/assistant"), program(),
                                   std::filesystem::copy_options::overwrite_existing);
        // The stand-in stays up, under its own name, until it is killed.
        test_support::writeFile(programs_ / "Plumora",
                                "#!/bin/sh\necho \"$$ $*\" >> '" + launchLog() + "'\nwhile :; do sleep 1; done\n");
        ::chmod((programs_ / "Plumora").c_str(), 0755);
        start();
    }

    ~AssistantProcess()
    {
        stop();
        // A sanitizer in the assistant reports on its standard error, which is the log.
        EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
        EXPECT_EQ(log().find("runtime error"), std::string::npos) << log();
        killStandIns();
        ::unsetenv("XDG_RUNTIME_DIR");
    }

    /// Ends every stand-in application started from our folder, logged or not yet.
    void killStandIns() const
    {
        for (const pid_t pid : runningStandIns())
            ::kill(-pid, SIGKILL);
    }

    /// The stand-ins from our folder that run; zombies have ended and do not count.
    std::vector<pid_t> runningStandIns() const
    {
        const std::string marker = folder() + "/Plumora";
        std::vector<pid_t> pids;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
                continue;
            // Read through getline, which turns the read error of a process that ended meanwhile into a failed
            // stream (a stream buffer iterator would throw it).
            std::ifstream file(entry.path() / "cmdline");
            std::string commandLine;
            std::getline(file, commandLine);
            if (commandLine.find(marker) != std::string::npos)
                pids.push_back(std::stoi(name));
        }
        return pids;
    }

    void start()
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string output = runtime_ / "assistant.log";
            const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execl(program().c_str(), "assistant", nullptr);
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            try {
                ipc::connectToService(ipc::frameIntakeServiceName);
                ipc::connectToService("com.apple.cmio.DPA.Plumora");
                return;
            } catch (const std::system_error&) {
                if (std::chrono::steady_clock::now() > deadline)
                    throw std::runtime_error("The assistant did not start: " + log());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    /// Ends the assistant; returns how it ended (128 + signal, or the exit status).
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid() const { return pid_; }
    std::string program() const { return programs_ / "assistant"; }
    std::string folder() const { return programs_.path(); }
    std::string log() const
    {
        try {
            return test_support::readFile(runtime_ / "assistant.log");
        } catch (const std::exception&) {
            return {};
        }
    }
    std::string launchLog() const { return runtime_ / "launches"; }

    /// Process ids of each start of the stand-in application, in order.
    std::vector<pid_t> launchedApplications() const
    {
        std::vector<pid_t> pids;
        std::ifstream file(launchLog());
        std::string line;
        while (std::getline(file, line))
            pids.push_back(std::stoi(line));
        return pids;
    }

    /// Descriptors the assistant holds, and its resident memory in kB.
    size_t openDescriptors() const
    {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
            ++count;
        return count;
    }
    long residentKilobytes() const { return statusKilobytes("VmRSS:"); }
    /// The assistant's whole address space in kB: it holds the stack of every thread that has not been joined.
    long mappedKilobytes() const { return statusKilobytes("VmSize:"); }

private:
    long statusKilobytes(std::string_view field) const
    {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with(field))
                return std::stol(line.substr(field.size()));
        return 0;
    }

    test_support::TemporaryDirectory runtime_;
    test_support::TemporaryDirectory programs_;
    pid_t pid_ = -1;
};

/// Whether the application's link has its connection to a running assistant within 20 s. It makes it on a thread
/// of its own when a call finds none; until then each call fails at once.
inline bool linked(ipc::FrameIntakeClient& application)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> answered = answer->get_future();
        application.isCameraCapturing(
            [answer](std::optional<bool> capturing) { answer->set_value(capturing.has_value()); });
        if (answered.get())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace plumora::testing
