#include "camera_plugin/AssistantConnection.h"
#include "camera_plugin/Feed.h"
#include "camera_plugin/Outputs.h"
#include "ipc/PluginProtocol.h"
#include "ipc/SharedMemory.h"
#include "ipc/Socket.h"
#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

namespace plumora::camera {
namespace {

TEST(PipeWireCamera, OtherProgramsSeeThePlaceholderThenTheApplicationsPictureInEveryFormatThenThePlaceholder)
{
    test_support::TemporaryDirectory work;
    const auto result = test_support::run(
        {"dbus-run-session", "--", "/usr/bin/python3", TEST_SOURCE_DIR "/pipewire_camera.py",
         test_support::buildPath("bin/plumora-camera"), test_support::buildPath("bin/assistant"), work.path()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(PipeWireCamera, StaysListedStartsPlumoraAndShowsThePlaceholderWhenPlumoraOrTheAssistantDies)
{
    test_support::TemporaryDirectory work;
    const auto result = test_support::run(
        {"dbus-run-session", "--", "/usr/bin/python3", TEST_SOURCE_DIR "/camera_services.py",
         test_support::buildPath("bin/plumora-camera"), test_support::buildPath("bin/assistant"), work.path()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

/// Processes whose program lies in `folder`.
std::vector<pid_t> programsIn(const std::string& folder)
{
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        const auto program = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && program.parent_path() == folder)
            pids.push_back(std::stoi(entry.path().filename()));
    }
    return pids;
}

/// Whether the assistant's service socket still takes connections. A killed program leaves the process list before
/// the kernel has closed all of its sockets, and a connection taken in between is dropped unanswered.
bool serviceStillListens()
{
    try {
        ipc::connectToService(ipc::plugin::serviceName);
        return true;
    } catch (const std::system_error& error) {
        return error.code().value() != ECONNREFUSED && error.code().value() != ENOENT;
    }
}

TEST(AssistantConnection, StartsTheAssistantAndNoticesWhenItGoes)
{
    test_support::TemporaryDirectory runtime, programs;
    ::chmod(runtime.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    std::filesystem::copy_file(test_support::buildPath("bin/assistant"), programs / "assistant");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        AssistantConnection connection(programs / "assistant");
        connection.startStream();
        const auto frame = connection.receiveFrame(std::chrono::seconds(5));
        ASSERT_TRUE(frame);
        std::vector<std::uint8_t> corner(4);
        ASSERT_TRUE(readPixels(*frame, corner));
        EXPECT_EQ(corner, (std::vector<std::uint8_t>{255, 50, 50, 50})) << "the placeholder, A, R, G, B";

        const std::vector<pid_t> assistants = programsIn(programs.path());
        ASSERT_EQ(assistants.size(), 1u);
        ::kill(assistants[0], SIGKILL);
        EXPECT_THROW(for (;;) connection.receiveFrame(std::chrono::seconds(5)), AssistantError);
        EXPECT_FALSE(connection.streaming());
        // Gone for good, socket and all, before the next round starts a new one.
        while (!programsIn(programs.path()).empty() || serviceStillListens())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}

/// The next frame the feed passes on, waiting up to five seconds.
std::optional<FedFrame> nextFrame(FeedProcess& feed)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!feed.ended() && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{feed.socket(), POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0)
            if (auto frame = feed.takeNewest())
                return frame;
    }
    return std::nullopt;
}

TEST(FeedProcess, PassesOnTheAssistantsFramesOnlyWhileWatchedAndIsSeenToEndWhateverItStarted)
{
    test_support::TemporaryDirectory runtime, programs;
    ::chmod(runtime.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    std::filesystem::copy_file(test_support::buildPath("bin/assistant"), programs / "assistant");

    FeedProcess feed(test_support::buildPath("bin/plumora-camera"), programs / "assistant");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(feed.takeNewest()) << "nobody watches yet";
    EXPECT_TRUE(programsIn(programs.path()).empty()) << "the assistant is started only for a watcher";

    feed.setWatched(true);
    std::optional<FedFrame> frame = nextFrame(feed);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size, frameBytes);
    std::vector<std::uint8_t> corner(4);
    ASSERT_TRUE(ipc::readMemory(frame->pixels.get(), corner));
    EXPECT_EQ(corner, (std::vector<std::uint8_t>{255, 50, 50, 50})) << "the placeholder, A, R, G, B";

    // The assistant the feed started outlives it, and must not keep the feed's end of the pair open.
    const std::vector<pid_t> assistants = programsIn(programs.path());
    ASSERT_EQ(assistants.size(), 1u);
    ::kill(feed.pid(), SIGKILL);
    // Frames it sent before its end may still wait; they come first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!feed.ended() && std::chrono::steady_clock::now() < deadline)
        nextFrame(feed);
    EXPECT_TRUE(feed.ended());
    EXPECT_EQ(feed.reap(), "killed by Killed");
    ::kill(assistants[0], SIGKILL);
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(FeedProcess, AFeedThatDoesNotEndWithItsPairIsEndedByForce)
{
    test_support::TemporaryDirectory programs;
    const std::string stuck = programs / "stuck";
    test_support::writeFile(stuck, "#!/bin/sh\nexec sleep 600\n");
    ::chmod(stuck.c_str(), 0755);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    {
        FeedProcess feed(stuck, {});
        pid = feed.pid();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(::kill(pid, 0), 0) << "the stuck feed is gone, and reaped";
}

TEST(LoopbackOutput, RefusesWhatIsNotAVideoOutputDevice)
{
    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "file", "");
    for (const std::string& path : {folder / "missing", folder / "file", std::string("/dev/null")}) {
        try {
            LoopbackOutput output(path);
            ADD_FAILURE() << path << " was taken for a video device";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
}

TEST(LoopbackOutput, CountsTheOtherProcessesThatHoldTheDeviceOpen)
{
    test_support::TemporaryDirectory folder;
    const std::string path = folder / "device";
    test_support::writeFile(path, "");
    const int ours = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(processesHolding(path, ::getpid()), 0u) << "our own descriptor does not count";
    std::vector<pid_t> readers;
    for (int i = 0; i < 2; ++i) {
        const pid_t reader = ::fork();
        if (reader == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            ::pause();
            ::_exit(fd);
        }
        readers.push_back(reader);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (processesHolding(path, ::getpid()) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(processesHolding(path, ::getpid()), 2u);
    EXPECT_EQ(processesHolding(folder / "other", ::getpid()), 0u) << "a file nobody holds, or that is missing";
    for (const pid_t reader : readers) {
        ::kill(reader, SIGKILL);
        ::waitpid(reader, nullptr, 0);
    }
    EXPECT_EQ(processesHolding(path, ::getpid()), 0u);
    ::close(ours);
}

TEST(LoopbackOutput, WritesWholeFramesThroughShortWrites)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::vector<std::uint8_t> frame(frameBytes);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 7);
    // A pipe takes 64 KiB at a time, so the frame goes in many writes.
    std::vector<std::uint8_t> read(frameBytes);
    std::thread reader([&] {
        size_t done = 0;
        while (done < read.size()) {
            const ssize_t count = ::read(ends[0], read.data() + done, read.size() - done);
            if (count <= 0)
                break;
            done += static_cast<size_t>(count);
        }
    });
    EXPECT_TRUE(writeWhole(ends[1], frame));
    reader.join();
    EXPECT_EQ(read, frame);
    ::close(ends[0]);
    const auto previous = std::signal(SIGPIPE, SIG_IGN); // as the program does
    EXPECT_FALSE(writeWhole(ends[1], frame)) << "nobody reads any more";
    std::signal(SIGPIPE, previous);
    ::close(ends[1]);
}

} // namespace
} // namespace plumora::camera
