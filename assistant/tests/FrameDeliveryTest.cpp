/*
 * Sends numbered frames through a real assistant process and checks what camera clients receive
 * from it. Each frame carries its number and its row in the pixels, so a reader can tell lost,
 * repeated, reordered and mixed frames apart. The first test compares a healthy, a paused and a
 * killed client over one run of frames; the second kills the assistant and expects frames to flow
 * again through a new one. Reader threads fill their own results, which the test looks at only
 * after joining them.
 */
#include "AssistantProcess.h"
#include "camera_plugin/AssistantConnection.h"
#include "ipc/FrameIntake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <numeric>
#include <set>

namespace plumora::testing {
namespace {

// A row takes 720 * 4 = 2880 bytes and a frame 2880 * 480 = 1,382,400 bytes.
constexpr size_t width = 720, height = 480, rowBytes = width * 4, frameSize = rowBytes * height;
constexpr int frameCount = 900;
// About 30 frames a second, so 900 frames keep the first test running for some 30 s.
constexpr auto frameInterval = std::chrono::microseconds(33'333);
constexpr std::uint32_t durationExtended = 0x8000;

/// Frame n: every pixel holds n in its red and green bytes and the row in its blue byte.
std::vector<std::uint8_t> numberedFrame(int n)
{
    std::vector<std::uint8_t> frame(frameSize);
    for (size_t row = 0; row < height; ++row)
        for (size_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = &frame[row * rowBytes + x * 4];
            pixel[0] = 255;
            // The number is split into a low and a high byte: 300 becomes 44 and 1, since 1 * 256
            // + 44 = 300. Numbers above 65535 would wrap.
            pixel[1] = static_cast<std::uint8_t>(n);
            pixel[2] = static_cast<std::uint8_t>(n >> 8);
            // Rows from 256 on wrap, so row 300 stores 44; numberOf applies the same cast before
            // it compares.
            pixel[3] = static_cast<std::uint8_t>(row);
        }
    return frame;
}

/// The number a frame carries, 0 for the placeholder, -1 for a torn or mangled one.
int numberOf(const std::vector<std::uint8_t>& frame)
{
    const int n = frame[1] | frame[2] << 8;
    // No numbered frame is taken for the placeholder: its first pixel lies in row 0 and so ends in
    // 0, not 50, even for number 12850, whose two bytes are both 50.
    if (frame[1] == 50 && frame[2] == 50 && frame[3] == 50)
        return 0;
    // Three pixels of each row are enough to catch a frame put together from two, as some row then
    // carries another number, and the row byte catches rows that have moved.
    for (size_t row = 0; row < height; ++row)
        for (const size_t x : {size_t{0}, width / 2, width - 1}) {
            const std::uint8_t* pixel = &frame[row * rowBytes + x * 4];
            if (pixel[0] != 255 || (pixel[1] | pixel[2] << 8) != n || pixel[3] != static_cast<std::uint8_t>(row))
                return -1;
        }
    return n;
}

// Filled by one reader thread without a lock, so read it only after that thread has been joined.
struct Received {
    std::vector<int> numbers;
    int torn = 0;
    int merged = 0;
    std::int64_t longestDuration = 0;
};

/// Receives until told to stop; a stalled reader pauses while `pause` is set.
void receive(camera::AssistantConnection& connection, Received& received, const std::atomic<bool>& done,
             const std::atomic<bool>* pause = nullptr)
{
    std::vector<std::uint8_t> pixels(frameSize);
    while (!done) {
        // While paused, nothing is taken from the connection, but `done` is still looked at every
        // 5 ms, so a paused reader can be joined.
        if (pause && *pause) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // The short timeout brings the loop back to `done` even when no frame comes.
        const auto frame = connection.receiveFrame(std::chrono::milliseconds(50));
        if (!frame)
            continue;
        if (!camera::readPixels(*frame, pixels)) {
            ++received.torn;
            continue;
        }
        const int n = numberOf(pixels);
        if (n < 0)
            ++received.torn;
        else if (n > 0)
            received.numbers.push_back(n);
        // The flag and the duration are taken from placeholders too, which are left out of
        // `numbers`.
        if (frame->discontinuityFlags & durationExtended)
            ++received.merged;
        received.longestDuration = std::max(received.longestDuration, frame->durationValue);
    }
}

/// A camera client in a process of its own, which the test kills.
pid_t startDoomedClient()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // With -c, Python puts the argument after the script in sys.argv[1], which is how the
        // script finds the folder of its plugin_client module.
        const char* script = R"(
import sys, time
sys.path.insert(0, sys.argv[1])
from plugin_client import *
client = client_port(Port.service().connect())
mine, theirs = pair()
guid = struct.unpack_from("<Q", client.get_device_states(theirs.fileno()).ool())[0]
frames_mine, frames_theirs = pair()
assert client.start_stream(guid, frames_theirs.fileno()).code == 0
print("streaming", flush=True)
time.sleep(600)
)";
        ::execl("/usr/bin/python3", "python3", "-c", script, TEST_SOURCE_DIR, nullptr);
        ::_exit(127);
    }
    // The caller has to reap this child with waitpid after killing it, or it stays a zombie.
    return pid;
}

TEST(FrameDelivery, ThreeClientsOneStalledOneKilled)
{
    AssistantProcess assistant;
    camera::AssistantConnection healthy(assistant.program()), stalled(assistant.program());
    healthy.startStream();
    stalled.startStream();
    const pid_t doomed = startDoomedClient();

    std::atomic<bool> done{false}, pause{false};
    Received healthyFrames, stalledFrames;
    std::thread healthyReader(receive, std::ref(healthy), std::ref(healthyFrames), std::cref(done), nullptr);
    std::thread stalledReader(receive, std::ref(stalled), std::ref(stalledFrames), std::cref(done), &pause);

    ipc::FrameIntakeClient application({.assistantProgram = assistant.program()});
    EXPECT_TRUE(linked(application));
    size_t descriptorsAfterWarmUp = 0;
    long memoryAfterWarmUp = 0;
    int answered = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= frameCount; ++n) {
        // Sleeping until a time counted from the start, not for an interval, keeps a slow round
        // from delaying all later frames.
        std::this_thread::sleep_until(start + n * frameInterval);
        std::promise<std::optional<std::string>> reply;
        application.sendData(numberedFrame(n), [&](std::optional<std::string> text) { reply.set_value(text); });
        // Waiting here keeps one frame under way at a time and keeps `reply`, which the callback
        // holds by reference, alive until it was used. An empty reply does not count as answered.
        answered += reply.get_future().get().has_value();
        if (n == 200)
            ::kill(doomed, SIGKILL);
        // True for frames 400 to 499, a stall of about 3.3 s, well after the baseline is measured
        // at frame 300.
        pause = n >= 400 && n < 500;
        // The baseline is taken 100 frames after the kill, so that the dead client's resources are
        // not part of it.
        if (n == 300) {
            descriptorsAfterWarmUp = assistant.openDescriptors();
            memoryAfterWarmUp = assistant.residentKilobytes();
        }
    }
    // Gives the readers time to take the last frames before `done` ends their loops.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t descriptorsAtEnd = assistant.openDescriptors();
    const long memoryAtEnd = assistant.residentKilobytes();
    done = true;
    healthyReader.join();
    stalledReader.join();
    ::waitpid(doomed, nullptr, 0);

    EXPECT_EQ(answered, frameCount);
    EXPECT_EQ(healthyFrames.torn, 0);
    EXPECT_EQ(stalledFrames.torn, 0);
    std::vector<int> all(frameCount);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(healthyFrames.numbers, all) << "the healthy client misses no frame and gets each once, in order";

    // The stalled client lost frames while it did not read, and the first one after carries their span.
    EXPECT_LT(stalledFrames.numbers.size(), all.size());
    // Gaps are expected here, so only the order is checked, not the full sequence as for the
    // healthy client.
    EXPECT_TRUE(std::is_sorted(stalledFrames.numbers.begin(), stalledFrames.numbers.end()));
    EXPECT_GE(stalledFrames.merged, 1);
    EXPECT_GT(stalledFrames.longestDuration, 1000) << "a merged frame lasts longer than one frame";
    EXPECT_EQ(healthyFrames.merged, 0);

    const std::string log = assistant.log();
    const auto died = log.find("Client died\n");
    ASSERT_NE(died, std::string::npos) << "the killed client was noticed";
    // The search starts at the death notice, so an earlier "Instance" line does not satisfy it.
    EXPECT_NE(log.find("Instance\n", died), std::string::npos) << "the notice reaches the assistant's instance";
    EXPECT_LE(descriptorsAtEnd, descriptorsAfterWarmUp + 2) << "descriptors stay flat";
    // Both figures are in kilobytes, so the limit is 16 MiB of growth.
    EXPECT_LT(memoryAtEnd - memoryAfterWarmUp, 16 * 1024) << "memory stays flat";
}

/// The first frame numbered at least `least` that the camera receives within 10 s, or -1.
int firstFrameFrom(camera::AssistantConnection& camera, ipc::FrameIntakeClient& application, int least)
{
    std::vector<std::uint8_t> pixels(frameSize);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each round sends the next number, so a late link still gets a fresh frame. With `least` 1000
    // the result may be 1000 or a few more, and callers must compare with >=.
    for (int n = least; std::chrono::steady_clock::now() < deadline; ++n) {
        std::promise<std::optional<std::string>> reply;
        application.sendData(numberedFrame(n), [&](std::optional<std::string> text) { reply.set_value(text); });
        reply.get_future().get();
        // The placeholder keeps coming while the application's link is not yet connected.
        const auto nextFrame = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < nextFrame)
            if (const auto frame = camera.receiveFrame(std::chrono::milliseconds(40)))
                if (camera::readPixels(*frame, pixels) && numberOf(pixels) >= least)
                    return numberOf(pixels);
    }
    return -1;
}

TEST(FrameDelivery, AKilledAssistantIsStartedAgainAndTheApplicationAndCameraGoOn)
{
    AssistantProcess assistant;
    ipc::FrameIntakeClient application({.assistantProgram = assistant.program()});
    {
        camera::AssistantConnection camera(assistant.program());
        camera.startStream();
        EXPECT_GE(firstFrameFrom(camera, application, 1), 1);
        // 128 + 9 = 137, the shell's way of reporting a process ended by SIGKILL.
        EXPECT_EQ(assistant.stop(), 128 + SIGKILL);
        // Frames that were already on their way may still be received, so the loop goes on until
        // the broken connection throws.
        EXPECT_THROW(for (;;) camera.receiveFrame(std::chrono::seconds(5)), camera::AssistantError);
    }
    // The application's next frames start a new assistant (the camera would too), and a camera sees them again.
    camera::AssistantConnection camera(assistant.program());
    camera.startStream();
    // Starting at 1000 tells new frames from old ones: the first call sends about ten numbers a
    // second for at most 10 s, so it stays far below that.
    EXPECT_GE(firstFrameFrom(camera, application, 1000), 1000);
    // The new assistant runs detached from us: end it by its program.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // With an error code, entries without a readable exe link give an empty path instead of
        // throwing. The stoi below therefore sees only the numeric names of matching processes.
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "exe", error) == assistant.program())
            ::kill(std::stoi(entry.path().filename()), SIGKILL);
    }
}

} // namespace
} // namespace plumora::testing
