/*
 * Runs file-backed cameras and microphones against short clips that ffmpeg generates in a
 * temporary folder. The two streaming tests collect what the callback delivers while the test
 * thread sleeps, close the stream, and only then examine the collection. Their clips are shorter
 * than the sleep, so the expected counts are reached only if playback loops. The last test instead
 * selects files through environment variables and checks how they are listed, opened and refused.
 */
#include "devices/Devices.h"
#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace plumora::devices {
namespace {

using namespace std::chrono_literals;
using test_support::TemporaryDirectory;

// Returns void because ASSERT_EQ needs that; a failed assertion leaves only this helper, not the
// test that called it.
void make(const std::vector<std::string>& ffmpegArguments)
{
    std::vector<std::string> arguments{"ffmpeg", "-loglevel", "error", "-y"};
    arguments.insert(arguments.end(), ffmpegArguments.begin(), ffmpegArguments.end());
    auto result = test_support::run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.output;
}

TEST(FileCamera, LoopsAScaledMovieInRealTime)
{
    TemporaryDirectory folder;
    // Half a second of pure red at 30 frames a second, 320 x 240.
    make({"-f", "lavfi", "-i", "color=c=red:s=320x240:r=30:d=0.5", "-pix_fmt", "yuv420p", folder / "red.mp4"});

    // Declared before the camera, so that on any early return the stream is destroyed first and
    // its callback never meets a dead mutex or vector.
    std::mutex lock;
    std::vector<VideoFrame> frames;
    auto started = std::chrono::steady_clock::now();
    auto camera = openCameraFile(folder / "red.mp4", {640, 480}, [&](VideoFrame&& frame) {
        std::lock_guard guard(lock);
        frames.push_back(std::move(frame));
    });
    ASSERT_TRUE(camera);
    std::this_thread::sleep_for(1200ms);
    camera.reset(); // no frame after this
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Read without the lock: the reset has ended delivery, and the second look 100 ms later would
    // show a late frame.
    size_t count = frames.size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(frames.size(), count);

    // Real time: about 30 a second, over the loop's seam.
    EXPECT_NEAR(double(count), 30 * elapsed, 6);
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp) << i;
    // The clip lasts 0.5 s, so a last timestamp above 0.9 shows that time runs on across loops
    // instead of restarting.
    EXPECT_GT(frames.back().timestamp, 0.9);
    const VideoFrame& frame = frames.front();
    ASSERT_EQ(frame.width, 640);
    ASSERT_EQ(frame.height, 480);
    ASSERT_EQ(frame.bytesPerRow, 640u * 4);
    // Row 240, column 320, four bytes a pixel: 240 * 2560 + 320 * 4 = byte 615,680.
    const std::uint8_t* centre = &frame.bytes[240 * frame.bytesPerRow + 320 * 4];
    EXPECT_LT(centre[0], 20);  // blue
    EXPECT_LT(centre[1], 20);  // green
    EXPECT_GT(centre[2], 230); // red
    EXPECT_EQ(centre[3], 255);
}

TEST(FileMicrophone, LoopsASoundFileInItsOwnFormat)
{
    TemporaryDirectory folder;
    make({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=0.3", "-ac", "2", "-c:a", "pcm_s16le", folder / "tone.wav"});

    std::mutex lock;
    std::vector<AudioBuffer> buffers;
    auto microphone = openMicrophoneFile(folder / "tone.wav", [&](AudioBuffer&& buffer) {
        std::lock_guard guard(lock);
        buffers.push_back(std::move(buffer));
    });
    ASSERT_TRUE(microphone);
    std::this_thread::sleep_for(800ms);
    microphone.reset();

    // 1,024-frame buffers of 16-bit stereo at 48 kHz: about 47 a second, going on past the file's end.
    ASSERT_GE(buffers.size(), 30u);
    // 0.8 s * 46.875 buffers a second is about 37; the bounds leave room for scheduling. The 0.3 s
    // file fills only about 14 buffers.
    EXPECT_LE(buffers.size(), 42u);
    for (const auto& buffer : buffers) {
        EXPECT_EQ(buffer.format.sampleRate, 48000);
        EXPECT_EQ(buffer.format.channelCount, 2);
        EXPECT_EQ(buffer.format.sampleFormat, SampleFormat::int16);
        EXPECT_EQ(buffer.frameCount(), 1024);
    }
    // Timestamps follow the count of frames delivered, not the clock, hence the tight tolerance:
    // buffer 20 starts at about 0.427 s, already past the file's end.
    EXPECT_NEAR(buffers[20].timestamp, 20 * 1024 / 48000.0, 1e-9);
    auto samples = reinterpret_cast<const std::int16_t*>(buffers[20].bytes.data());
    int loudest = 0;
    // 1,024 frames of two interleaved channels make 2,048 samples; a silent buffer after the loop
    // would fail the check below.
    for (int i = 0; i < 2048; ++i)
        loudest = std::max(loudest, std::abs(int(samples[i])));
    EXPECT_GT(loudest, 2000);
}

TEST(FileDevices, TheNamedFilesAreTheDefaultDevices)
{
    TemporaryDirectory folder;
    make({"-f", "lavfi", "-i", "color=c=blue:s=64x48:r=10:d=0.2", folder / "clip.mp4"});
    make({"-f", "lavfi", "-i", "sine=r=16000:d=0.2", folder / "voice.wav"});
    setenv(cameraFileVariable, (folder / "clip.mp4").c_str(), 1);
    setenv(microphoneFileVariable, (folder / "voice.wav").c_str(), 1);

    auto camera = defaultCamera();
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->uniqueID, "file:" + folder / "clip.mp4");
    // The clip is 64 x 48, yet the device offers 640 x 480.
    EXPECT_EQ(camera->formats, (std::vector<FrameSize>{{640, 480}}));
    EXPECT_EQ(cameras().front().uniqueID, camera->uniqueID);
    auto microphone = defaultMicrophone();
    ASSERT_TRUE(microphone);
    EXPECT_EQ(microphone->uniqueID, "file:" + folder / "voice.wav");

    std::string error;
    EXPECT_TRUE(openCamera(
        camera->uniqueID, {}, [](VideoFrame&&) {}, &error))
        << error;
    EXPECT_FALSE(openCamera(
        "file:" + folder / "missing.mp4", {}, [](VideoFrame&&) {}, &error));
    EXPECT_NE(error.find("missing.mp4"), std::string::npos);
    EXPECT_FALSE(openMicrophone(
        "file:" + folder / "clip.mp4", [](AudioBuffer&&) {}, &error)); // no sound in it
    EXPECT_FALSE(openCamera(
        "no such camera", {}, [](VideoFrame&&) {}, &error));

    // The variables belong to the whole process; once they are cleared, the next listing must no
    // longer contain file devices.
    unsetenv(cameraFileVariable);
    unsetenv(microphoneFileVariable);
    for (const auto& device : cameras())
        EXPECT_FALSE(device.uniqueID.starts_with("file:"));
}

} // namespace
} // namespace plumora::devices
