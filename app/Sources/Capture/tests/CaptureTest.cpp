/*
 * Exercises the capture code from thread hand-over and sample conversion to face tracking, the
 * recording sinks and the devices. Much of the work reports back on the Qt main thread, so the
 * tests call spin() to run its event loop until a condition holds. Files made by ffmpeg stand in
 * for the camera and microphone; an environment variable names the file before a capture is made
 * and is cleared afterwards. The environment, the device preference and the notification center
 * are shared by the process, so what one test leaves there reaches the next.
 */
#include "capture/CameraXPCService.h"
#include "capture/CaptureDevices.h"
#include "capture/DebugValues.h"
#include "capture/FaceTracking.h"
#include "capture/MainThread.h"
#include "capture/MovieRecording.h"
#include "capture/RGBADataCollector.h"
#include "ipc/Socket.h"
#include "kit/AvatarModel.h"
#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>

#include <opencv2/imgcodecs.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace plumora::capture {
namespace {

using test_support::TemporaryDirectory;
using testing::HasSubstr;

/// Runs the main thread's event loop until `done` or the time is up.
bool spin(const std::function<bool()>& done, int milliseconds = 5000)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is asked before the clock, so one that already holds costs no wait. With a
    // condition that stays false this becomes a pause in which events still run, which a plain
    // sleep would not allow.
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asked once more, as the last round of events may have brought it about just as the time ran
    // out.
    return done();
}

void make(const std::vector<std::string>& ffmpegArguments)
{
    std::vector<std::string> arguments{"ffmpeg", "-loglevel", "error", "-y"};
    arguments.insert(arguments.end(), ffmpegArguments.begin(), ffmpegArguments.end());
    auto result = test_support::run(arguments);
    // A fatal assertion ends this helper, not the test that called it, so after a failed ffmpeg
    // the caller goes on without its file and the test is marked failed.
    ASSERT_EQ(result.exitCode, 0) << result.output;
}

TEST(MainThread, WorkFromOtherThreadsRunsThereInTheOrderEachThreadGaveIt)
{
    // Each thread's work carries what it captured; it is read and destroyed on the main thread alone.
    constexpr int threads = 3, each = 200;
    // One list for each sender, since the order is promised within a thread and not between
    // threads. The main thread alone writes the lists, so they need no lock.
    std::vector<std::vector<int>> ran(threads);
    bool allOnMain = true;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                runOnMain([&, t, i, payload = std::make_shared<std::string>(64, 'x')] {
                    allOnMain = allOnMain && isMainThread() && payload->size() == 64;
                    ran[t].push_back(i);
                });
        });
    // runOnMain() queues and returns, so the senders can end before the main thread has run their
    // work; that starts when spin() takes the events.
    for (auto& sender : senders)
        sender.join();
    ASSERT_TRUE(spin(
        [&] { return std::all_of(ran.begin(), ran.end(), [&](const auto& r) { return r.size() >= size_t(each); }); }));
    EXPECT_TRUE(allOnMain);
    for (const auto& r : ran) {
        EXPECT_EQ(r.size(), size_t(each));
        EXPECT_TRUE(std::is_sorted(r.begin(), r.end()));
    }
}

TEST(MainThread, BackgroundWorkRunsOnThePoolAndHandsItsResultBackToTheMainThread)
{
    // Each piece of work changes what its caller made just before, and its result is read on the main thread; the
    // race detector sees both hand-overs.
    constexpr int count = 64;
    std::vector<std::string> results;
    std::atomic<bool> ranOnMain = false;
    for (int i = 0; i < count; ++i) {
        auto text = std::make_shared<std::string>(std::to_string(i));
        runInBackground([&, text] {
            if (isMainThread())
                ranOnMain = true;
            *text += " done";
            runOnMain([&, text] { results.push_back(*text); });
        });
    }
    ASSERT_TRUE(spin([&] { return results.size() >= size_t(count); }));
    EXPECT_FALSE(ranOnMain);
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i)
        expected.push_back(std::to_string(i) + " done");
    // The pool's threads may finish in a different order from the one they were started in, so the
    // results are compared without regard to order.
    EXPECT_THAT(results, testing::UnorderedElementsAreArray(expected));
}

TEST(RGBADataCollector, CopiesTheNewestRequestedFrameHonouringItsRowsAndSize)
{
    RGBADataCollector collector;
    auto frame = std::make_shared<devices::VideoFrame>();
    frame->width = 320;
    frame->height = 240;
    // 1280 bytes of pixels and 64 of padding make rows of 1344; reading them as 1280 would shift
    // the rows and mix the two halves.
    frame->bytesPerRow = 320 * 4 + 64; // padded rows
    frame->bytes.assign(frame->bytesPerRow * 240, 0);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            std::uint8_t* p = &frame->bytes[size_t(y) * frame->bytesPerRow + size_t(x) * 4];
            p[0] = x < 160 ? 200 : 10; // blue on the left half
            p[2] = x < 160 ? 10 : 200; // red on the right half
            p[3] = 255;
        }

    // Nobody asked: the frame is dropped, and a request times out.
    collector.processVideoBuffer(frame, 1.0);
    cv::Mat image;
    double timestamp = -1;
    EXPECT_FALSE(collector.getImage(&image, &timestamp));
    EXPECT_EQ(timestamp, -1);

    // The time-out left the request standing, so the next frame is kept for the next request.
    collector.processVideoBuffer(frame, 2.0);
    ASSERT_TRUE(collector.getImage(&image, &timestamp));
    EXPECT_EQ(timestamp, 2.0);
    ASSERT_EQ(image.cols, 640);
    ASSERT_EQ(image.rows, 480);
    EXPECT_EQ(image.type(), CV_8UC4);
    // The frame has been doubled to 640 x 480, so column 100 comes from about column 50, in the
    // blue half, and column 540 from about 270, in the red half.
    EXPECT_GT(image.at<cv::Vec4b>(240, 100)[0], 190);
    EXPECT_GT(image.at<cv::Vec4b>(240, 540)[2], 190);
    EXPECT_LT(image.at<cv::Vec4b>(240, 540)[0], 20);

    // A request on another thread gets the frame that comes while it waits; a short frame is never copied.
    auto waiting = std::async(std::launch::async, [&] { return collector.getImage(&image, &timestamp); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto cut = std::make_shared<devices::VideoFrame>(*frame);
    // Half of 322560 bytes is less than the 322496 that a whole frame needs, so the request stays
    // open and the frame at 4.0 answers it.
    cut->bytes.resize(cut->bytes.size() / 2);
    collector.processVideoBuffer(cut, 3.0);
    collector.processVideoBuffer(frame, 4.0);
    ASSERT_TRUE(waiting.get());
    EXPECT_EQ(timestamp, 4.0);
}

TEST(AudioSamples, BecomeMonoByTheirRealFormat)
{
    struct Case {
        devices::SampleFormat format;
        int channels;
        std::vector<std::uint8_t> bytes;
        std::vector<float> mono;
    };
    auto bytesOf = [](const auto& values) {
        std::vector<std::uint8_t> out(values.size() * sizeof(values[0]));
        std::memcpy(out.data(), values.data(), out.size());
        return out;
    };
    // Samples are scaled to -1..1 and the channels averaged: 16384 and 0 become 0.5 and 0, so
    // 0.25. A NaN counts as 0, which makes NaN and 1 into 0.5. Unsigned bytes are centred on 128,
    // so 192 gives (192 - 128) / 128 = 0.5.
    const std::vector<Case> cases{
        {devices::SampleFormat::int16, 2, bytesOf(std::vector<std::int16_t>{16384, 0, -32768, -32768}), {0.25f, -1}},
        {devices::SampleFormat::int16, 1, bytesOf(std::vector<std::int16_t>{16384, -16384}), {0.5f, -0.5f}},
        {devices::SampleFormat::float32, 2, bytesOf(std::vector<float>{0.5f, 0.25f, NAN, 1}), {0.375f, 0.5f}},
        {devices::SampleFormat::int32, 1, bytesOf(std::vector<std::int32_t>{1 << 30}), {0.5f}},
        {devices::SampleFormat::uint8, 1, {192, 64}, {0.5f, -0.5f}},
    };
    for (const auto& c : cases) {
        devices::AudioBuffer buffer{{48000, c.channels, c.format}, c.bytes, 0};
        std::vector<float> mono;
        monoSamples(buffer, mono);
        EXPECT_THAT(mono, testing::Pointwise(testing::FloatNear(1e-4f), c.mono));
    }
}

// Turns each outcome into a line of text, so a test can compare what was reported and in what
// order. Blendshape updates are counted, and the last one kept.
class Reports final : public FaceTrackingDelegate {
public:
    void didUpdateBlendshapes(const std::vector<float>& w, const std::vector<double>& t, double time) override
    {
        weights = w, transforms = t, timestamp = time;
        ++published;
    }
    void faceTrackingVideoUpdated(bool ok, const std::string& text) override { push("video", ok, text); }
    void faceTrackingAudioUpdated(bool ok, const std::string& text) override { push("audio", ok, text); }
    void faceTrackingVideoFailed(const std::string& text) override { push("video failed", false, text); }
    void faceTrackingAudioFailed(const std::string& text) override { push("audio failed", false, text); }
    std::vector<std::string> lines;
    std::vector<float> weights;
    std::vector<double> transforms;
    double timestamp = -1;
    int published = 0;

private:
    void push(const char* kind, bool ok, const std::string& text)
    {
        // A success with no text ends in a space, as in "audio ok ", which the test of sample
        // rates compares in full.
        lines.push_back(std::string(kind) + (ok ? " ok " : " ") + text);
    }
};

// Two bytes for each int16 sample: 1024 stereo frames make 4096 bytes of zeros, and 0 frames an
// empty buffer.
std::shared_ptr<const devices::AudioBuffer> silence(int rate, int frames, int channels = 1)
{
    auto buffer = std::make_shared<devices::AudioBuffer>();
    buffer->format = {rate, channels, devices::SampleFormat::int16};
    buffer->bytes.assign(size_t(frames * channels * 2), 0);
    return buffer;
}

TEST(FaceTracking, AFolderWithoutTheTrackerFilesFailsAndCancelsOnce)
{
    TemporaryDirectory empty;
    auto reports = std::make_shared<Reports>();
    FaceTracking session(
        {.faceCaptureResources = FACE_RESOURCES, .lipSyncLibrary = test_support::buildPath("bin/libOVRLipSync.so")});
    session.setDelegate(reports);
    session.prepareFaceTracking(empty.path());
    EXPECT_THAT(reports->lines, testing::ElementsAre("video failed Cannot create Video tracking."));
    EXPECT_TRUE(session.isCanceled());
    session.cancelFaceTracking(); // harmless
    // Keeps the event loop going for 150 ms, so that a timer left running would have the chance to
    // publish.
    spin([] { return false; }, 150);
    EXPECT_EQ(reports->published, 0) << "no timer tick after a failed preparation";
}

TEST(FaceTracking, WithoutTheVisemeLibraryAudioFailsAndKeepsFailing)
{
    auto reports = std::make_shared<Reports>();
    FaceTracking session({.faceCaptureResources = FACE_RESOURCES, .lipSyncLibrary = "/nonexistent/lib.so"});
    session.setDelegate(reports);
    session.processAudioBuffer(silence(48000, 0), 0); // an empty buffer is skipped
    EXPECT_TRUE(reports->lines.empty());
    session.processAudioBuffer(silence(48000, 512), 0);
    session.processAudioBuffer(silence(48000, 512), 0);
    EXPECT_THAT(reports->lines,
                testing::ElementsAre("audio failed Cannot initialize Audio tracking (-2204)",
                                     "audio failed Cannot initialize Audio tracking (-2202)",
                                     "audio Cannot analyze Audio track", "audio Cannot analyze Audio track"));
}

TEST(FaceTracking, AChangeOfRateMakesANewContextAndStereoIsAnalysed)
{
    auto reports = std::make_shared<Reports>();
    FaceTracking session(
        {.faceCaptureResources = FACE_RESOURCES, .lipSyncLibrary = test_support::buildPath("bin/libOVRLipSync.so")});
    session.setDelegate(reports);
    // The last rate is the first one again, so going back to an earlier rate is covered as well.
    // Two channels are sent throughout.
    for (int rate : {48000, 44100, 16000, 48000}) {
        session.processAudioBuffer(silence(rate, 1024, 2), 0);
        EXPECT_EQ(session.currentOVRRate(), rate);
    }
    EXPECT_THAT(reports->lines, testing::Each(std::string("audio ok ")));
    // An empty list would satisfy Each, so the count shows that the four buffers were reported.
    EXPECT_EQ(reports->lines.size(), 4u);
}

// Keeps the url and error of a report at the same index; an empty url means that no file came of
// it.
class Finished final : public CaptureSessionCoordinatorDelegate {
public:
    void coordinatorDidFinishRecording(CaptureSessionCoordinator&, const std::optional<std::string>& url,
                                       const std::optional<std::string>& error) override
    {
        urls.push_back(url);
        errors.push_back(error);
    }
    std::vector<std::optional<std::string>> urls, errors;
};

std::shared_ptr<PixelBuffer> frameOf(int width, int height, std::uint8_t red)
{
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = width;
    buffer->height = height;
    buffer->bytesPerRow = size_t(width) * 4;
    buffer->bytes.assign(buffer->bytesPerRow * size_t(height), 0);
    // The second byte of a pixel is red and the last is blue: the picture test finds the one in
    // OpenCV's red channel and the 90 in its blue one.
    for (size_t i = 0; i < buffer->bytes.size(); i += 4)
        buffer->bytes[i] = 255, buffer->bytes[i + 1] = red, buffer->bytes[i + 2] = 40, buffer->bytes[i + 3] = 90;
    return buffer;
}

TEST(CaptureSessionVirtualCoordinator, IsFreeAgainWithoutAnAssistantAndGivesItsBufferUpOnce)
{
    CaptureSessionVirtualCoordinator sink;
    EXPECT_TRUE(sink.isMapSuccessfull());
    auto finished = std::make_shared<Finished>();
    EXPECT_THROW(sink.setDelegate(finished, false), std::invalid_argument);
    sink.setDelegate(finished, true);
    bool begun = false;
    sink.didBeginRecordingCallback = [&] { begun = true; };
    sink.startRecording();
    EXPECT_TRUE(spin([&] { return begun; }));

    sink.appendVideoSampleBuffer(frameOf(720, 480, 200), 0);
    EXPECT_TRUE(spin([&] { return !sink.isProcessing(); })) << "a message that fails still completes";
    sink.appendVideoSampleBuffer(frameOf(640, 480, 200), 0); // too small: neither copied nor sent
    EXPECT_FALSE(sink.isProcessing());

    sink.cancelRecording();
    sink.setDelegate({}, true);
    sink.cancelRecording();
    ASSERT_EQ(finished->urls.size(), 1u);
    EXPECT_EQ(finished->urls[0], kit::documentsFolder());
    sink.appendVideoSampleBuffer(frameOf(720, 480, 200), 0); // after the stop: ignored
    EXPECT_FALSE(sink.isProcessing());
}

TEST(CaptureSessionVirtualCoordinator, AReplyThatNeverComesDoesNotKeepItBusy)
{
    // A service that takes the connection and never answers.
    ipc::ServiceListener silent(ipc::frameIntakeServiceName);
    CaptureSessionVirtualCoordinator sink;
    // The link reaches the service on a thread of its own; until it has, each frame fails at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        sink.appendVideoSampleBuffer(frameOf(720, 480, 200), 0);
        if (sink.isProcessing() || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(sink.isProcessing()) << "a frame went out";
    // The sink has to give up waiting within this time by itself: the sleep runs no events, so no
    // help comes from the main thread's loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE(sink.isProcessing());
}

TEST(CaptureSessionImageCoordinator, WritesTheLastFrameAsNumberedPictures)
{
    TemporaryDirectory folder;
    CaptureSessionImageCoordinator sink;
    sink.folder = folder.path();
    sink.frameSize = {360, 240};
    auto finished = std::make_shared<Finished>();
    sink.setDelegate(finished, true);
    // A stop without a frame still reports, with an empty url, and does not use up a number: the
    // first picture is image_1.
    sink.stopRecording(); // no frame: no file
    sink.appendVideoSampleBuffer(frameOf(720, 480, 10), 0);
    sink.appendVideoSampleBuffer(frameOf(720, 480, 220), 0);
    sink.stopRecording();
    // The last frame is kept after a stop, so this writes it again under the next number.
    sink.stopRecording();
    ASSERT_EQ(finished->urls.size(), 3u);
    EXPECT_FALSE(finished->urls[0]);
    ASSERT_TRUE(finished->urls[1] && finished->urls[2]);
    EXPECT_THAT(*finished->urls[1], testing::EndsWith("/image_1.png"));
    EXPECT_THAT(*finished->urls[2], testing::EndsWith("/image_2.png"));
    cv::Mat picture = cv::imread(*finished->urls[1]);
    ASSERT_FALSE(picture.empty()) << "the reported picture exists";
    EXPECT_EQ(picture.cols, 360);
    // The 720 x 480 frame was scaled to frameSize; 220 shows that the second frame replaced the
    // first, whose red was 10.
    EXPECT_NEAR(picture.at<cv::Vec3b>(120, 180)[2], 220, 2); // red
    EXPECT_NEAR(picture.at<cv::Vec3b>(120, 180)[0], 90, 2);  // blue

    // A finished picture is kept at its own size; a damaged one leaves the last frame; cancelling drops it.
    sink.appendCGImage(scene::Image::filled(64, 32, 0, 1, 0), 0);
    // Sized 64 x 32 but with no pixels, so it is refused and the green picture before it stays.
    sink.appendCGImage(std::make_shared<scene::Image>(scene::Image{64, 32, {}}), 0);
    sink.stopRecording();
    ASSERT_TRUE(finished->urls.back());
    picture = cv::imread(*finished->urls.back());
    EXPECT_EQ(picture.size(), cv::Size(64, 32));
    EXPECT_EQ(picture.at<cv::Vec3b>(10, 10), cv::Vec3b(0, 255, 0));
    sink.cancelRecording();
    sink.stopRecording();
    EXPECT_FALSE(finished->urls.back());
    // The other sinks take no pictures.
    testing::internal::CaptureStdout();
    CaptureSessionVirtualCoordinator().appendCGImage(scene::Image::filled(4, 4, 1, 1, 1), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("do not supported\n"));
}

TEST(CaptureSessionMovieCoordinator, RecordsAMovieWithSoundAndCancelsToIdle)
{
    TemporaryDirectory folder;
    // Owned by a shared_ptr because startRecording() calls shared_from_this(), which throws for an
    // object on the stack.
    auto sink = std::make_shared<CaptureSessionMovieCoordinator>();
    sink->folder = folder.path();
    sink->frameSize = {720, 480};
    auto finished = std::make_shared<Finished>();
    sink->setDelegate(finished, true);
    bool begun = false;
    sink->didBeginRecordingCallback = [&] { begun = true; };
    sink->startRecording();
    // No event has run yet, so the status is still starting, and that is enough to refuse a second
    // start.
    EXPECT_THROW(sink->startRecording(), std::logic_error);
    ASSERT_TRUE(spin([&] { return begun; }));

    // 45 rounds at 30 a second make 1.5 s. The picture goes first in each round and is written
    // before the call returns, so even the first sound buffer finds a movie that accepts sound.
    for (int i = 0; i < 45; ++i) {
        sink->appendVideoSampleBuffer(frameOf(720, 480, std::uint8_t(5 * i)), i / 30.0);
        auto sound = std::make_shared<devices::AudioBuffer>();
        sound->format = {48000, 2, devices::SampleFormat::int16};
        // 48000 / 30 = 1600 sound frames last as long as one picture. Counting on with i * 1600 +
        // k keeps the tone free of jumps between buffers.
        for (int k = 0; k < 1600; ++k) {
            auto v = std::int16_t(8000 * std::sin(2 * M_PI * 440 * (i * 1600 + k) / 48000.0));
            for (int c = 0; c < 2; ++c)
                sound->bytes.insert(sound->bytes.end(), {std::uint8_t(v & 0xff), std::uint8_t((v >> 8) & 0xff)});
        }
        sink->appendAudioSampleBuffer(sound);
    }
    sink->stopRecording();
    ASSERT_TRUE(spin([&] { return !finished->urls.empty(); }));
    // The session turns idle before the report is sent, so a delegate that hears of the end finds
    // it ready.
    EXPECT_EQ(sink->recordingStatus(), CaptureSessionMovieCoordinator::idle);
    ASSERT_EQ(finished->urls[0], folder / "movie.mov");
    EXPECT_FALSE(finished->errors[0]);
    auto probe = test_support::run({"ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_name,width,height,channels", "-of", "compact", folder / "movie.mov"});
    EXPECT_THAT(probe.output, HasSubstr("codec_name=h264|width=720|height=480"));
    EXPECT_THAT(probe.output, HasSubstr("codec_name=aac"));

    // A cancelled movie is discarded and the sink can record again.
    sink->name = "cut.mov";
    // Lowered again, or the wait below would end on the first movie's beginning.
    begun = false;
    sink->startRecording();
    ASSERT_TRUE(spin([&] { return begun; }));
    sink->appendVideoSampleBuffer(frameOf(720, 480, 9), 0);
    // The cancel waits for the writing queue, so the file can be looked for right after it, with
    // no events run.
    sink->cancelRecording();
    EXPECT_EQ(sink->recordingStatus(), CaptureSessionMovieCoordinator::idle);
    EXPECT_FALSE(std::filesystem::exists(folder / "cut.mov"));
    EXPECT_NO_THROW(sink->startRecording());
    sink->cancelRecording();
}

TEST(VideoCapture, ChoosesThePreferredCameraElseTheDefaultAndNoneOnlyWhenAskedOutsideHighQuality)
{
    TemporaryDirectory folder;
    make({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=30:d=1", folder / "clip.mp4"});
    ::setenv(devices::cameraFileVariable, (folder / "clip.mp4").c_str(), 1);
    const auto fallback = VideoCapture::getDefaultDevice();
    ASSERT_TRUE(fallback);
    const std::string attached = fallback->uniqueID;
    struct Case {
        std::string preference;
        bool highQuality;
        bool expectDevice;
        std::string preferenceAfter;
    };
    // A row gives the preference, high quality or not, whether a camera is found, and the
    // preference afterwards. Choosing no device is honoured in normal quality, but high quality
    // turns it into the default camera; an unknown id also falls back and is rewritten to the
    // default.
    for (const Case& c : std::vector<Case>{{noDeviceID, false, false, noDeviceID},
                                           {noDeviceID, true, true, defaultDeviceID},
                                           {"no-such-camera", false, true, defaultDeviceID},
                                           {attached, false, true, attached},
                                           {defaultDeviceID, false, true, defaultDeviceID}}) {
        CaptureDevices::shared().setPrefferedVideoDeviceID(c.preference);
        VideoCapture capture;
        capture.highQuality = c.highQuality;
        capture.createVideoDevice();
        EXPECT_EQ(capture.videoDevice().has_value(), c.expectDevice) << c.preference << " " << c.highQuality;
        if (capture.videoDevice()) {
            EXPECT_EQ(capture.videoDevice()->uniqueID, attached) << c.preference;
        }
        EXPECT_EQ(capture.prefferedDeviceID(), c.preferenceAfter) << c.preference << " " << c.highQuality;
        capture.freeResources();
    }
    // The preference is shared by the process, so it is put back for the tests that follow.
    CaptureDevices::shared().setPrefferedVideoDeviceID(std::string(defaultDeviceID));
    ::unsetenv(devices::cameraFileVariable);
}

TEST(VideoCapture, AFreedCaptureStaysOffWhenThePreferenceChanges)
{
    TemporaryDirectory folder;
    make({"-f", "lavfi", "-i", "color=c=green:s=64x48:r=30:d=1", folder / "clip.mp4"});
    ::setenv(devices::cameraFileVariable, (folder / "clip.mp4").c_str(), 1);
    VideoCapture capture;
    EXPECT_TRUE(capture.isCameraAvailable());
    capture.start();
    EXPECT_TRUE(capture.isRunning());
    EXPECT_EQ(CaptureDevices::shared().currentVideoDeviceID(), defaultDeviceID);
    capture.freeResources();
    // The / binds tighter than the +, so the prefix goes before the whole path. post() calls the
    // observers before it returns, so an observer left behind would have been called by the time
    // of the checks.
    NotificationCenter::defaultCenter().post(videoPreferredDeviceUpdated, "file:" + folder / "clip.mp4");
    EXPECT_FALSE(capture.isRunning());
    EXPECT_FALSE(capture.isLoaded());
    ::unsetenv(devices::cameraFileVariable);
}

TEST(VideoCapture, ACameraThatVanishesStopsItsFramesAndIsTakenUpAgainWhenItReturns)
{
    TemporaryDirectory folder;
    make({"-f", "lavfi", "-i", "color=c=blue:s=64x48:r=30:d=1", folder / "clip.mp4"});
    ::setenv(devices::cameraFileVariable, (folder / "clip.mp4").c_str(), 1);
    // Declared before the capture and so destroyed after it, as setDelegate() is given a bare
    // pointer.
    struct Frames final : VideoCaptureDelegate {
        void processVideoBuffer(const VideoSampleBuffer&, double) override { ++count; }
        int count = 0;
    } frames;
    VideoCapture capture;
    capture.setDelegate(&frames);
    capture.start();
    ASSERT_TRUE(spin([&] { return frames.count > 10; }));

    // Unplugged: within about a second no camera is left and the frames stop.
    std::filesystem::rename(folder / "clip.mp4", folder / "away.mp4");
    EXPECT_TRUE(spin([&] { return !capture.isCameraAvailable(); }, 2500));
    spin([] { return false; }, 1200);
    const int stopped = frames.count;
    // Half a second is room for about 15 frames of a 30-a-second clip, so frames still coming
    // would show.
    spin([] { return false; }, 500);
    EXPECT_EQ(frames.count, stopped) << "no frames from a camera that has gone";
    EXPECT_TRUE(capture.isRunning()) << "the capture waits for a camera";

    // Plugged in again: the device watch takes it up by itself.
    std::filesystem::rename(folder / "away.mp4", folder / "clip.mp4");
    EXPECT_TRUE(spin([&] { return frames.count > stopped + 10; }, 4000));
    EXPECT_TRUE(capture.isCameraAvailable());
    capture.freeResources();
    ::unsetenv(devices::cameraFileVariable);
}

/// Plays a 30-frame-a-second movie through the file-backed camera into a video capture for three seconds. The
/// delegate, on the main thread, takes `costPerFrame` seconds for each frame, and half a second in the main thread is
/// held for `stallSeconds` once. Gives, for each frame the delegate got, its timestamp and how late it came: the
/// seconds from when the camera gave it to when the delegate had it.
std::vector<std::pair<double, double>> watchTheCamera(double costPerFrame, double stallSeconds)
{
    TemporaryDirectory folder;
    make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=10", folder / "clip.mp4"});
    ::setenv(devices::cameraFileVariable, (folder / "clip.mp4").c_str(), 1);
    struct Watcher final : VideoCaptureDelegate {
        void processVideoBuffer(const VideoSampleBuffer&, double timestamp) override
        {
            // Taken before the sleep, so the delegate's own time for this frame is not in its
            // lateness; it shows up in the frames after.
            const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            got.emplace_back(timestamp, now - timestamp);
            std::this_thread::sleep_for(std::chrono::duration<double>(cost));
        }
        double cost = 0;
        std::chrono::steady_clock::time_point start;
        std::vector<std::pair<double, double>> got;
    } watcher;
    watcher.cost = costPerFrame;
    VideoCapture capture;
    capture.setDelegate(&watcher);
    // Set right before start(), as the lateness takes the timestamps to count from the start of
    // the capture.
    watcher.start = std::chrono::steady_clock::now();
    capture.start();
    spin([] { return false; }, 500);
    // A sleep and not spin(): no events run meanwhile, which is what holds the main thread up.
    std::this_thread::sleep_for(std::chrono::duration<double>(stallSeconds));
    // The rest of three seconds: 500 + 1000 + 1500 ms with a stall of one second, 500 + 0 + 2500
    // without.
    spin([] { return false; }, 2500 - int(stallSeconds * 1000));
    capture.freeResources();
    ::unsetenv(devices::cameraFileVariable);
    return watcher.got;
}

TEST(VideoCapture, AMainThreadHeldUpOrSlowerThanTheCameraGoesOnWithTheNewestFrame)
{
    // Taking every frame in turn, the delegate would get the frames of the whole stall a second late, one after
    // another, or with two frames' time for each frame fall ever further behind.
    // How many frames a quick delegate gets on this machine as it is loaded now: 90 on an idle one. The cases' least
    // counts are shares of it, so that a busy machine's slower threads are not taken for lost frames.
    const double quick = double(watchTheCamera(0.002, 0.0).size());
    ASSERT_GT(quick, 30) << "the camera's frames come";
    struct Case {
        const char* name;
        double cost, stall;
        double fewestShare;
    };
    // With 90 frames for a quick delegate, the first case asks for 45, though a third of the time
    // is lost. The second asks for 25: at 66 ms a frame, 3 s hold about 45.
    for (const auto& c : {Case{"a main thread held for a second", 0.002, 1.0, 0.5},
                          Case{"a delegate slower than the camera", 0.066, 0.0, 0.28}}) {
        SCOPED_TRACE(c.name);
        const auto got = watchTheCamera(c.cost, c.stall);
        const auto fewestFrames = size_t(c.fewestShare * quick);
        double latest = 0;
        for (const auto& [timestamp, late] : got)
            if (timestamp > 0.3)
                latest = std::max(latest, late);
        std::printf("%s: %zu frames of 3 s, at most %.0f ms late\n", c.name, got.size(), latest * 1000);
        EXPECT_GE(got.size(), fewestFrames) << "the frames go on coming, of " << quick << " for a quick delegate";
        // A stall of one second worked off frame by frame would go far past this limit.
        EXPECT_LT(latest, 0.3);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "an older frame after a newer one";
    }
}

/// Plays a ten-second tone through the file-backed microphone into an audio capture whose delegate, on the main
/// thread, takes `costPerSecond` seconds for each second of sound, for three seconds. Gives, for each buffer the
/// delegate got, its timestamp and how late it came: the seconds from when its last sample was heard to when the
/// delegate had done with it.
std::vector<std::pair<double, double>> analyseTheMicrophone(double costPerSecond)
{
    TemporaryDirectory folder;
    make({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10", folder / "tone.wav"});
    ::setenv(devices::microphoneFileVariable, (folder / "tone.wav").c_str(), 1);
    struct Analysis final : AudioCaptureDelegate {
        void processAudioBuffer(const AudioSampleBuffer& buffer, double timestamp) override
        {
            // 1024 frames at 48 kHz last 21.3 ms, so a cost of 0.2 takes about 4.3 ms a buffer and
            // a cost of 2 about 42.7 ms.
            const double length = double(buffer->frameCount()) / buffer->format.sampleRate;
            std::this_thread::sleep_for(std::chrono::duration<double>(cost * length));
            // Read after the sleep, unlike in the camera's watcher, so the analysis counts as part
            // of the lateness. The timestamp is that of the first sample; adding the length gives
            // the end of the sound.
            const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            got.emplace_back(timestamp, now - (timestamp + length));
        }
        double cost = 0;
        std::chrono::steady_clock::time_point start;
        std::vector<std::pair<double, double>> got;
    } analysis;
    analysis.cost = costPerSecond;
    AudioCapture capture;
    capture.setDelegate(&analysis);
    analysis.start = std::chrono::steady_clock::now();
    capture.start();
    spin([] { return false; }, 3000);
    capture.freeResources();
    ::unsetenv(devices::microphoneFileVariable);
    return analysis.got;
}

TEST(AudioCapture, AMainThreadThatKeepsUpGetsEveryBufferInOrder)
{
    const auto got = analyseTheMicrophone(0.2);
    ASSERT_GT(got.size(), 100u); // 3 s of 1024-sample buffers at 48 kHz: about 140
    // Timestamps have to follow without a gap: buffer 1 starts at 1024 / 48000 = 0.02133 s, and
    // one lost buffer would put the rest out by as much.
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i].first, double(i) * 1024 / 48000, 1e-9) << "buffer " << i;
}

TEST(AudioCapture, AMainThreadSlowerThanTheMicrophoneGetsItsNewestSoundAndStaysNoMoreThanALittleBehind)
{
    // The delegate takes twice as long as the sound lasts: taking every buffer in turn, it would end 1.5 s behind and
    // fall further behind for as long as the sound went on.
    const auto got = analyseTheMicrophone(2.0);
    ASSERT_GT(got.size(), 20u);
    double latest = 0;
    for (const auto& [timestamp, late] : got)
        if (timestamp > 1.0)
            latest = std::max(latest, late);
    std::printf("%zu buffers of 3 s analysed, at most %.0f ms late after the first second\n", got.size(),
                latest * 1000);
    // The limit lies below the 1.5 s that a growing queue would reach, with room for a busy
    // machine.
    EXPECT_LT(latest, 1.0);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "older sound after newer";
}

TEST(DebugValues, RingBufferStatistics)
{
    // Room for three, so the fourth write pushes out 1.0 and leaves 2, 3 and 4: mean 9 / 3 = 3,
    // variance (1 + 0 + 1) / 3, divided by the count and not by one less.
    RingBuffer<double> ring(3);
    for (double v : {1.0, 2.0, 3.0, 4.0})
        ring.write(v);
    EXPECT_EQ(ring.meanValue(), 3.0);
    EXPECT_EQ(ring.absMaxValue(), 4.0);
    EXPECT_NEAR(ring.varianceValue(), 2.0 / 3, 1e-12);
    EXPECT_EQ(*ring.begin()->operator->(), 4.0);
    EXPECT_THROW(RingBuffer<double>(-1), std::invalid_argument);
    // A size of 0 can be built but takes no value, while a negative size fails at once.
    RingBuffer<double> none(0);
    EXPECT_THROW(none.write(1), std::logic_error);
    EXPECT_EQ(DebugValues::shared().measurementNoiseCov, 6.0f);
}

/// No test here starts an assistant of its own; the shared main's private runtime folder keeps any running one away.
class NoAssistantStarts : public testing::Environment {
public:
    // GoogleTest runs this before the first test, so the options stand before a sink is made.
    void SetUp() override { CameraXPCService::setClientOptions({.assistantProgram = "/nonexistent/assistant"}); }
};
// Filled in before main() reaches the tests; GoogleTest takes the object over and deletes it. The
// variable is there so that the call can stand outside a function.
[[maybe_unused]] testing::Environment* const noAssistantStarts =
    testing::AddGlobalTestEnvironment(new NoAssistantStarts);

} // namespace
} // namespace plumora::capture
