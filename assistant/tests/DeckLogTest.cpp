/*
 * Runs the deck in a child process with diagnostics on and checks that its loops write the
 * expected lines. The program defines syslog itself, so what is logged through it lands in one
 * vector, guarded by a mutex because the deck writes from its own threads. The child feeds frames
 * to the deck while it polls that vector, and its exit code carries the verdict to the parent
 * test.
 */
#include "assistant/Deck.h"
#include "assistant/VirtualCameraDevice.h"
#include "defaults/UserDefaults.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex linesMutex;
std::vector<std::string> lines;

bool logged(const std::string& line)
{
    std::lock_guard lock(linesMutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

// This program's own system log: it keeps each line the deck writes.
extern "C" void syslog(int, const char* format, ...)
{
    // vsnprintf cuts a message at 511 characters, and logged() compares whole lines, so a longer
    // one would not match its full text.
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::lock_guard lock(linesMutex);
    lines.emplace_back(line);
}

namespace CMIO::DPA::Camera::Server {
namespace {

bool eventually(auto condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// Asks for every diagnostic level (read once a process, so in a child), stops and plays the deck and exits 0 when
/// each of the simulation's and the timecode's lines was written.
[[noreturn]] void deckWritesItsLoopLines()
{
    const test_support::TemporaryDirectory settings;
    // Has to come before the settings are opened and the device is made, as the level is read
    // once.
    setenv("XDG_CONFIG_HOME", settings.path().c_str(), 1);
    plumora::defaults::UserDefaults diagnostics("com.apple.cmio");
    diagnostics.set("Debug", true);
    diagnostics.set("CMIO_DPA_Camera.Debug", -1);

    VirtualCameraDevice device;
    Deck& deck = device.InputStream().GetDeck();
    device.InputStream().StartDeckThreads(5);
    const bool stopped = eventually([&] {
        deck.FrameArrived();
        return logged("TimecodeUpdateEntry stop");
    });
    deck.Play();
    const bool played = eventually([&] {
        deck.FrameArrived();
        return logged("TimecodeUpdateEntry +1");
    });
    device.InputStream().StopDeckThreads(5);
    std::exit(stopped && played && logged("Deck::SimulationEntry: in loop") &&
                      logged("Deck::SimulationEntry: mCurrentDeckMode != mNewDeckMode")
                  ? 0
                  : 1);
}

TEST(DeckDeathTest, WritesItsLoopLinesAtTheAskedLevel)
{
    // This style runs the test binary afresh for the child instead of going on from a bare fork,
    // so no state or thread of the parent leaks in.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(deckWritesItsLoopLines(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace CMIO::DPA::Camera::Server
