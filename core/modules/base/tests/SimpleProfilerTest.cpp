/*
 * Checks the profiler's frame rates, timers and log files with real sleeps. A sleep lasts at least
 * as long as asked but may last longer, so the tests bound the results from one side or compare
 * them with a clock read outside the profiler. Measurements are kept by name. The last test also
 * counts log lines, which shows which calls produce a result and which only prepare one.
 */
#include "base/SimpleProfiler.h"

#include "base/FileSystem.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::EndsWith;
using vendrill::SimpleProfiler;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> read;
    vendrill::readLinesInFile(path, read);
    return read;
}

} // namespace

TEST(SimpleProfiler, FrameRateFromFrameDurationsCountsEveryFrame)
{
    SimpleProfiler profiler;
    // Finishing without a start is harmless and gives 0.
    EXPECT_EQ(profiler.measureFpsFinish("f"), 0);
    Clock::duration outside{};
    std::vector<float> estimates;
    for (int frame = 0; frame < 3; ++frame) {
        const auto before = Clock::now();
        profiler.measureFpsStart("f");
        std::this_thread::sleep_for(10ms);
        estimates.push_back(profiler.measureFpsFinish("f"));
        // The outside time encloses the measured one, so the rate computed from it is a lower
        // bound; the factor 0.99 allows for rounding.
        outside += Clock::now() - before;
        if (frame == 1) {
            // Two frames of at least 10 ms each: at most 100 per second, and no fewer than timed from outside.
            EXPECT_LE(estimates.back(), 100.5f);
            EXPECT_GE(estimates.back(), 2 / seconds(outside) * 0.99);
        }
    }
    // One frame alone gives no estimate yet; from the second on, both frames count.
    EXPECT_EQ(estimates[0], 0);
    EXPECT_EQ(profiler.measureFpsFinish("f"), 0) << "each frame needs its own start";
}

TEST(SimpleProfiler, FrameRateFromCallTimes)
{
    SimpleProfiler profiler;
    const auto first = Clock::now();
    EXPECT_EQ(profiler.measureFps("n"), 0);
    std::this_thread::sleep_for(10ms);
    // Two calls 10 ms apart span one interval, so the rate is at most about 100.
    const float fps = profiler.measureFps("n");
    EXPECT_LE(fps, 100.5f);
    EXPECT_GE(fps, 1 / seconds(Clock::now() - first) * 0.99);
}

TEST(SimpleProfiler, TimersAccumulateFromOneStart)
{
    SimpleProfiler profiler;
    EXPECT_EQ(profiler.stopMeasureTime("never"), 0);
    EXPECT_EQ(profiler.finishMeasureTime("never"), 0);
    profiler.startMeasureTime("t");
    std::this_thread::sleep_for(2ms);
    const float first = profiler.stopMeasureTime("t");
    std::this_thread::sleep_for(2ms);
    // Stopping does not restart the timer: the second result runs from the same start and includes
    // the first.
    const float second = profiler.stopMeasureTime("t");
    // The unit is microseconds, so 2 ms are 2000.
    EXPECT_GE(first, 2000);
    EXPECT_GT(second, first);
    // Finishing returns the sum of the stopped results, here first + second, not the time since
    // the start.
    EXPECT_EQ(profiler.finishMeasureTime("t"), first + second);

    profiler.startMeasureAvgTime("a");
    const float average = profiler.stopMeasureAvgTime("a");
    EXPECT_GE(average, 0);
    EXPECT_LT(average, 1e6);
}

TEST(SimpleProfiler, ANegativeFrameCountStillBoundsTheWindow)
{
    SimpleProfiler profiler;
    // A negative count must not be turned into a huge window; with it, each call gives 0.
    profiler.setMeasureFpsNumFrames(-3);
    for (int call = 0; call < 3; ++call)
        EXPECT_EQ(profiler.measureFps("n"), 0);
}

TEST(SimpleProfiler, ResetKeepsTimersInSeconds)
{
    SimpleProfiler profiler;
    profiler.startMeasureTimeInSec("s");
    profiler.startMeasureTime("t");
    // The reset drops the timer "t", whose stop then gives 0, while the timer in seconds keeps
    // running.
    profiler.reset();
    std::this_thread::sleep_for(1ms);
    EXPECT_GT(profiler.stopMeasureTimeInSec("s"), 0.0009f);
    EXPECT_EQ(profiler.stopMeasureTime("t"), 0);
}

TEST(SimpleProfiler, WritesOneLinePerResultIntoFilesNamedByPrefixAndName)
{
    test_support::TemporaryDirectory folder;
    SimpleProfiler profiler;
    profiler.setLogEnabled(true);
    profiler.setLogToFileEnabled(true);
    profiler.setLogFilenamePrefix(folder / "p_");
    profiler.setMeasureFpsNumFrames(4);

    profiler.startMeasureTime("t");
    std::this_thread::sleep_for(1ms);
    profiler.stopMeasureTime("t");
    EXPECT_THAT(lines(folder / "p_t_time.log"), ElementsAre(EndsWith(" us passed for t")));

    // The first call only sets a starting time, so seven calls write six lines. The window grows
    // from 1 to 4 frames and then stays at the limit set above.
    for (int call = 0; call < 7; ++call)
        profiler.measureFps("n");
    const std::vector<std::string> fps = lines(folder / "p_n_fps.log");
    ASSERT_EQ(fps.size(), 6u);
    EXPECT_THAT(fps.front(), EndsWith("(based on 1 frames)"));
    EXPECT_THAT(fps.back(), EndsWith("(based on 4 frames)"));

    // The first frame gives no estimate and writes nothing, so two frames leave one line.
    for (int frame = 0; frame < 2; ++frame) {
        profiler.measureFpsStart("f");
        profiler.measureFpsFinish("f");
    }
    EXPECT_THAT(lines(folder / "p_f_fps.log"), ElementsAre(EndsWith("(based on 2 frames)")));

    // With file logging off, another stop must leave the file at its one line.
    profiler.setLogToFileEnabled(false);
    profiler.stopMeasureTime("t");
    EXPECT_EQ(lines(folder / "p_t_time.log").size(), 1u);
}
