/*
 * Tests the camera's processes and outputs against real programs, sockets, pipes and signals. The
 * PipeWire tests leave the checking to Python scripts, while the others start the assistant or a
 * feed, take frames from it and kill it to see that its end is noticed. Programs are copied or
 * written into temporary folders, which lets programsIn() tell a test's own processes from others,
 * and a private XDG_RUNTIME_DIR is set before the assistant starts. Waits for other processes
 * mostly poll against a deadline.
 */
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

// The script makes the checks, inside a D-Bus session of its own that dbus-run-session ends with
// it. A nonzero exit code fails the test and prints what the script wrote.
TEST(PipeWireCamera, OtherProgramsSeeThePlaceholderThenTheApplicationsPictureInEveryFormatThenThePlaceholder)
{
    test_support::TemporaryDirectory work;
    const auto result = test_support::run(
        {"dbus-run-session", "--", "/usr/bin/python3", TEST_SOURCE_DIR "/pipewire_camera.py",
         test_support::buildPath("bin/plumora-camera"), test_support::buildPath("bin/assistant"), work.path()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

// Works like the test above with another script: the exit code is the verdict and the output
// explains a failure.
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
    // The entry /proc/self leads to this test program and its name is no number, so `folder` must
    // not be the one this program runs from, or std::stoi would throw.
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Many entries in /proc are not processes, and a process can end during the scan. With the
        // error code overload these are skipped instead of ending the loop with an exception.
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
        // ECONNREFUSED means that a socket file is left with nobody listening, ENOENT that there
        // is no file. Another error does not prove the service gone, so the caller goes on
        // waiting.
        return error.code().value() != ECONNREFUSED && error.code().value() != ENOENT;
    }
}

TEST(AssistantConnection, StartsTheAssistantAndNoticesWhenItGoes)
{
    test_support::TemporaryDirectory runtime, programs;
    ::chmod(runtime.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    // The copy gives the assistant a folder that no other process runs from, so programsIn() finds
    // just the ones started here.
    std::filesystem::copy_file(test_support::buildPath("bin/assistant"), programs / "assistant");

    // The second round shows that a new connection can start an assistant again after the first
    // one was killed.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        AssistantConnection connection(programs / "assistant");
        connection.startStream();
        const auto frame = connection.receiveFrame(std::chrono::seconds(5));
        ASSERT_TRUE(frame);
        // Four bytes are enough: they are the top left pixel.
        std::vector<std::uint8_t> corner(4);
        ASSERT_TRUE(readPixels(*frame, corner));
        EXPECT_EQ(corner, (std::vector<std::uint8_t>{255, 50, 50, 50})) << "the placeholder, A, R, G, B";

        const std::vector<pid_t> assistants = programsIn(programs.path());
        ASSERT_EQ(assistants.size(), 1u);
        ::kill(assistants[0], SIGKILL);
        // Frames sent before the kill may still be delivered, so the loop reads on until the call
        // throws.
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
    // A steady clock keeps the deadline right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!feed.ended() && std::chrono::steady_clock::now() < deadline) {
        // Polling in steps of 100 ms lets the loop look at ended() and the deadline between waits.
        // A readable socket need not yield a frame, as a packet may be refused, so an empty result
        // just polls again.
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
    // Nothing is expected to happen here, so there is no event to wait for. The pause gives a feed
    // that sends or starts something too early the time to do so.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(feed.takeNewest()) << "nobody watches yet";
    EXPECT_TRUE(programsIn(programs.path()).empty()) << "the assistant is started only for a watcher";

    feed.setWatched(true);
    std::optional<FedFrame> frame = nextFrame(feed);
    ASSERT_TRUE(frame);
    // The default picture is ARGB at 720 x 480, which is what the feed sends before setPicture()
    // is called.
    EXPECT_EQ(frame->picture, PictureFormat{});
    EXPECT_EQ(frame->size, frameBytes);
    std::vector<std::uint8_t> corner(4);
    ASSERT_TRUE(ipc::readMemory(frame->pixels.get(), corner));
    EXPECT_EQ(corner, (std::vector<std::uint8_t>{255, 50, 50, 50})) << "the placeholder, A, R, G, B";

    // Asked for another picture, the feed scales and converts: the placeholder's grey between black bars.
    const PictureFormat nv12{PixelFormat::nv12, 1280, 720};
    feed.setPicture(nv12);
    // Frames in the earlier format may already be under way when the request is made, so they are
    // passed over. An empty frame, after the end or a timeout, also leaves the loop and fails the
    // assertion below.
    do
        frame = nextFrame(feed);
    while (frame && frame->picture != nv12);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size, nv12.layout().bytes);
    // The buffer takes the whole picture, chroma included, but Y comes first, so indexes below
    // 1280 are the luma of the top row.
    std::vector<std::uint8_t> luma(nv12.layout().bytes);
    ASSERT_TRUE(ipc::readMemory(frame->pixels.get(), luma));
    // 720 x 480 becomes 1080 x 720 inside 1280 x 720, so columns 0 to 99 are bar and column 640 is
    // in the middle of the picture.
    EXPECT_EQ(luma[0], 16) << "a bar: black";
    // (220 * 50 + 128) >> 8 = 43, plus 16 is 59.
    EXPECT_NEAR(luma[640], 59, 1) << "the placeholder's grey 50 in BT.709";

    // The assistant the feed started outlives it, and must not keep the feed's end of the pair open.
    const std::vector<pid_t> assistants = programsIn(programs.path());
    // Its process number is needed after the feed is gone, since the test has to end this
    // assistant itself.
    ASSERT_EQ(assistants.size(), 1u);
    ::kill(feed.pid(), SIGKILL);
    // Frames it sent before its end may still wait; they come first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Each call takes waiting frames out of the socket, and the loop stops once the feed is seen
    // to have ended.
    while (!feed.ended() && std::chrono::steady_clock::now() < deadline)
        nextFrame(feed);
    EXPECT_TRUE(feed.ended());
    // The second "Killed" is the system's own description of SIGKILL.
    EXPECT_EQ(feed.reap(), "killed by Killed");
    ::kill(assistants[0], SIGKILL);
    ::unsetenv("XDG_RUNTIME_DIR");
}

/// A stand-in for the feed that sends a frame and after it what no feed of ours sends, in two batches, the second
/// once it is told that somebody watches. It leaves a file named "sent-N" when batch N is on its way.
constexpr const char* badFeed = R"(#!/usr/bin/python3
import os, socket, struct, sys
here = os.path.dirname(sys.argv[0])
keeper = socket.socket(fileno=3)
def memory(size):
    fd = os.memfd_create("frame")
    os.write(fd, bytes(range(256)) * (size // 256) + bytes(size % 256))
    return fd
def header(size, layout, width, height, time=7):
    return struct.pack("<IIIIQ", size, layout, width, height, time)
def bad_ones(batch):
    whole = 720 * 480 * 4
    keeper.send(header(whole, 0, 720, 480))                                     # no memory file
    socket.send_fds(keeper, [header(whole, 9, 720, 480)], [memory(whole)])      # no such layout
    socket.send_fds(keeper, [header(whole, 0, 722, 480)], [memory(whole)])      # the size of another picture
    socket.send_fds(keeper, [header(whole, 0, 721, 480)], [memory(whole)])      # an odd width
    socket.send_fds(keeper, [header(whole, 0, 3840, 2560)], [memory(whole)])    # larger than the camera makes
    socket.send_fds(keeper, [header(whole - 4, 0, 720, 480)], [memory(whole)])  # not the layout's size
    socket.send_fds(keeper, [header(whole, 0, 720, 480)[:20]], [memory(whole)]) # a short packet
    socket.send_fds(keeper, [header(whole, 0, 720, 480)], [memory(whole), memory(whole)])  # two files
    open(os.path.join(here, "sent-%d" % batch), "w").close()
socket.send_fds(keeper, [header(720 * 480 * 4, 0, 720, 480)], [memory(100)])    # a file that holds too little
bad_ones(1)
keeper.recv(16)
socket.send_fds(keeper, [header(1280 * 720 * 2, 1, 1280, 720, 42)], [memory(1280 * 720 * 2)])
bad_ones(2)
keeper.recv(16)
)";

// The script sends packets of 24 bytes: size, layout number, width and height in 32 bits each,
// then a time in 64 bits, with the memory file attached as a descriptor. A usable header comes
// first in each batch and eight packets to be refused follow, so takeNewest() must pass over the
// later ones without losing the earlier frame.
TEST(FeedProcess, TakesOnlyFramesOfAPictureTheCameraMakesAndReadsNoMoreThanTheirFileHolds)
{
    test_support::TemporaryDirectory programs;
    const std::string program = programs / "feed";
    test_support::writeFile(program, badFeed);
    ::chmod(program.c_str(), 0755);
    // The script ignores its arguments, so no assistant path is needed.
    FeedProcess feed(program, {});
    // The file appears only after the batch's last packet is sent, which makes it the signal that
    // all of them are waiting. ASSERT_TRUE in a lambda leaves only the lambda, so the test itself
    // goes on after a failure here.
    const auto awaitBatch = [&](const char* name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(programs / name) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(std::filesystem::exists(programs / name));
    };

    // Each batch is whole in the pair before it is read: the frame is the newest packet that is one.
    awaitBatch("sent-1");
    std::optional<FedFrame> frame = feed.takeNewest();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->picture, PictureFormat{});
    EXPECT_EQ(frame->hostTime, 7u);
    // The header announces 720 * 480 * 4 = 1382400 bytes, far more than the file has. The frame is
    // still passed on, and it is the read that has to fail.
    std::vector<std::uint8_t> bytes(frame->size);
    EXPECT_FALSE(ipc::readMemory(frame->pixels.get(), bytes)) << "the file holds 100 bytes";

    // The script is blocked in recv() after its first batch, and the message this sends lets it go
    // on.
    feed.setWatched(true);
    awaitBatch("sent-2");
    frame = feed.takeNewest();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->picture, (PictureFormat{PixelFormat::yuy2, 1280, 720}));
    // The refused packets carry time 7, so 42 identifies the one good frame of this batch.
    EXPECT_EQ(frame->hostTime, 42u);
    bytes.resize(frame->size);
    ASSERT_TRUE(ipc::readMemory(frame->pixels.get(), bytes));
    // The file repeats the bytes 0 to 255, so offset 1000 holds 1000 - 3 * 256 = 232.
    EXPECT_EQ(bytes[1000], 1000 % 256);
    // The call before has also used up the refused packets behind the frame, so none of them turns
    // up now.
    EXPECT_FALSE(feed.takeNewest()) << "nothing else came";
}

TEST(FeedProcess, AFeedThatDoesNotEndWithItsPairIsEndedByForce)
{
    test_support::TemporaryDirectory programs;
    const std::string stuck = programs / "stuck";
    // With exec, sleep takes over the shell's process, so pid() is the sleeper itself. It never
    // reads its socket and does not notice when the other end closes.
    test_support::writeFile(stuck, "#!/bin/sh\nexec sleep 600\n");
    ::chmod(stuck.c_str(), 0755);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    {
        FeedProcess feed(stuck, {});
        pid = feed.pid();
        // Gives the script time to reach sleep before the end of the block destroys the
        // FeedProcess.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The limit covers the pause of 100 ms and the whole destructor, which must not wait for the
    // 600 seconds of sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still exists, so the failure shows that it was reaped too.
    EXPECT_NE(::kill(pid, 0), 0) << "the stuck feed is gone, and reaped";
}

TEST(LoopbackOutput, RefusesWhatIsNotAVideoOutputDevice)
{
    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "file", "");
    // A path that does not exist, a regular file, and a character device that is not a video
    // device: each must be refused with an error that names the path.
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
    // O_CLOEXEC acts on exec only, so the children forked below inherit this descriptor. Each then
    // holds the file twice and must still count as one process.
    const int ours = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(processesHolding(path, ::getpid()), 0u) << "our own descriptor does not count";
    std::vector<pid_t> readers;
    for (int i = 0; i < 2; ++i) {
        const pid_t reader = ::fork();
        // The child must not return into the test, so it sleeps until it is killed; _exit() would
        // leave without running the parent's exit handlers.
        if (reader == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            ::pause();
            ::_exit(fd);
        }
        readers.push_back(reader);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // fork() returns before the children have run, so the count may take a moment to reach 2.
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
    // 7 is odd, so the pattern takes 256 bytes to repeat, and a piece written at the wrong offset
    // shows up unless it is off by a multiple of 256.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 7);
    // A pipe takes 64 KiB at a time, so the frame goes in many writes.
    std::vector<std::uint8_t> read(frameBytes);
    // The reader needs its own thread: with nobody emptying the pipe, writeWhole() would block as
    // soon as it is full.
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
    // The thread fills `read`, so it must have finished before the comparison.
    reader.join();
    EXPECT_EQ(read, frame);
    ::close(ends[0]);
    // With its default action SIGPIPE would end the test program. Ignored, it lets the write fail
    // with an error that writeWhole() can report.
    const auto previous = std::signal(SIGPIPE, SIG_IGN); // as the program does
    EXPECT_FALSE(writeWhole(ends[1], frame)) << "nobody reads any more";
    std::signal(SIGPIPE, previous);
    ::close(ends[1]);
}

} // namespace
} // namespace plumora::camera
