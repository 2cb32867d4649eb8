#include "movie/MovieWriter.h"
#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

namespace plumora::movie {
namespace {

using test_support::TemporaryDirectory;

std::string probe(const std::string& path)
{
    auto result = test_support::run({"ffprobe", "-v", "error", "-show_entries",
                                     "stream=codec_name,codec_type,width,height,sample_rate,channels:format=duration",
                                     "-of", "compact", path});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

TEST(MovieWriter, WritesH264PicturesWithTheirSound)
{
    TemporaryDirectory folder;
    const std::string path = folder / "movie.mov";
    {
        MovieWriter writer(path, {});
        std::vector<std::uint8_t> frame(720 * 480 * 4);
        std::vector<float> tone(1600);
        for (int i = 0; i < 60; ++i) {
            for (size_t p = 0; p < frame.size(); p += 4) // X, R, G, B: a red that brightens
                frame[p] = 255, frame[p + 1] = std::uint8_t(100 + 2 * i), frame[p + 2] = 30, frame[p + 3] = 30;
            writer.appendVideo(frame.data(), 720 * 4, 5.0 + i / 30.0); // times need not start at 0
            for (size_t k = 0; k < tone.size(); ++k)
                tone[k] = 0.3f * float(std::sin(2 * std::numbers::pi * 440 * double(i * 1600 + k) / 48000));
            writer.appendAudio(tone.data(), int(tone.size()), 48000);
        }
        writer.finish();
    }
    const std::string streams = probe(path);
    EXPECT_THAT(streams, testing::HasSubstr("codec_name=h264|codec_type=video|width=720|height=480"));
    EXPECT_THAT(streams, testing::HasSubstr("codec_name=aac|codec_type=audio|sample_rate=48000|channels=1"));
    auto duration = streams.find("duration=");
    ASSERT_NE(duration, std::string::npos);
    EXPECT_NEAR(std::stod(streams.substr(duration + 9)), 2.0, 0.15);

    // A picture comes back in its colours.
    auto frame = test_support::run({"ffmpeg", "-loglevel", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo",
                                    "-pix_fmt", "rgb24", folder / "first.rgb"});
    ASSERT_EQ(frame.exitCode, 0) << frame.output;
    std::string rgb = test_support::readFile(folder / "first.rgb");
    ASSERT_EQ(rgb.size(), 720u * 480 * 3);
    EXPECT_NEAR(std::uint8_t(rgb[240 * 720 * 3 + 360 * 3]), 100, 8);
    EXPECT_NEAR(std::uint8_t(rgb[240 * 720 * 3 + 360 * 3 + 2]), 30, 8);
}

TEST(MovieWriter, AnUnfinishedMovieLeavesNoFile)
{
    TemporaryDirectory folder;
    const std::string path = folder / "cut.mov";
    {
        MovieWriter writer(path, {.withAudio = false});
        std::vector<std::uint8_t> frame(720 * 480 * 4, 128);
        writer.appendVideo(frame.data(), 720 * 4, 0);
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        // A stopped movie refuses more pictures and its completion; its sound is dropped.
        MovieWriter writer(path, {});
        std::vector<std::uint8_t> frame(720 * 480 * 4, 128);
        const std::vector<float> sound(480, 0.1f);
        writer.appendVideo(frame.data(), 720 * 4, 0);
        writer.abort();
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_THROW(writer.appendVideo(frame.data(), 720 * 4, 0.1), std::logic_error);
        writer.appendAudio(sound.data(), int(sound.size()), 48000);
        EXPECT_THROW(writer.finish(), std::logic_error);
        writer.abort();
    }
    EXPECT_THROW(MovieWriter(folder / "odd.mov", {.width = 721}), std::runtime_error);
    EXPECT_THROW(MovieWriter("/nonexistent/folder/movie.mov", {}), std::runtime_error);
}

TEST(MovieWriter, AMovieThatCannotStartLeavesNoFile)
{
    // A QuickTime file is completed by going back to its start, which a pipe cannot do: its start fails after the
    // file was opened.
    TemporaryDirectory folder;
    const std::string path = folder / "pipe.mov";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK); // so that opening it to write does not wait
    ASSERT_GE(reader, 0);
    EXPECT_THROW(MovieWriter(path, {}), std::runtime_error);
    close(reader);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(MovieWriter, AMovieWhoseStartCannotBeWrittenFailsAndLeavesNoFile)
{
    // A file that cannot grow, as on a full disk. In a child, since the limit holds for the whole process.
    TemporaryDirectory folder;
    const std::string path = folder / "full.mov";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead of ending the process
        const rlimit nothing{0, 0};
        setrlimit(RLIMIT_FSIZE, &nothing);
        int outcome = 0;
        try {
            MovieWriter writer(path, {});
            outcome = 1;
        } catch (const std::runtime_error&) {
            outcome = std::filesystem::exists(path) ? 2 : 0;
        }
        _exit(outcome);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the start did not fail; 2: it failed and left its file";
}

TEST(MovieWriter, FallbackBitRates)
{
    EXPECT_EQ(fallbackBitRate(640, 480), 3102720);
    EXPECT_EQ(fallbackBitRate(320, 240), long(320 * 240 * 4.05));
}

} // namespace
} // namespace plumora::movie
