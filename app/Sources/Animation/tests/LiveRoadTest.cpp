// A movie and a voice recording go through the real collector, tracker, mixer, renderer and assistant to a camera
// client of the assistant.

#include "LiveRoad.h"
#include "camera_plugin/AssistantConnection.h"
#include "capture/CameraXPCService.h"
#include "devices/Devices.h"
#include "rgbd_utils/SingleThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace plumora::animation {
namespace {

using namespace live_road;
using test_support::TemporaryDirectory;

/// Runs the main loop for at least `seconds`, and on until the avatar has shown 40 frames and `followed` seconds after
/// the first half second of its weights: a loaded or instrumented machine applies far fewer frames a second, and a
/// fixed time would leave too few to judge. Gives up after a minute, or three times the time asked. Returns when the
/// first weights came (-1 for never) and the end.
std::pair<double, double> runWhileFollowing(const DemoAvatar& avatar, double seconds, double followed)
{
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const double now = avatar.now();
        bool enough = false;
        if (!avatar.samples.empty()) {
            const double settled = avatar.samples.front().time + 0.5;
            const auto shown = std::count_if(avatar.samples.begin(), avatar.samples.end(),
                                             [&](const auto& sample) { return sample.time > settled; });
            enough = shown >= 40 && now >= settled + followed;
        }
        if ((now >= seconds && enough) || now > std::max(60.0, 3 * (seconds + followed)))
            QCoreApplication::quit();
    });
    poll.start(50);
    QCoreApplication::exec();
    return {avatar.samples.empty() ? -1.0 : avatar.samples.front().time, avatar.now()};
}

/// The longest wait for a frame between `from` and `to` (seconds on the avatar's clock), the wait after the last
/// frame included.
double longestGap(const std::vector<double>& arrivals, double from, double to)
{
    double gap = 0, last = from;
    for (double t : arrivals) {
        if (t > from && t < to)
            gap = std::max(gap, t - last), last = t;
    }
    return std::max(gap, to - last);
}

/// How late the shown roll follows the movie's: the delay, in steps of 20 ms under `longest`, at which the two
/// correlate best, with that correlation (-1 where none is above it).
std::pair<double, double> rollDelay(const std::vector<double>& shown, const std::vector<double>& times, double period,
                                    double longest)
{
    double r = -1, delay = 0;
    for (double lag = 0; lag < longest; lag += 0.02) {
        std::vector<double> filmed;
        for (double t : times)
            filmed.push_back(movieRoll(t - lag, period) * degree);
        if (double c = correlation(shown, filmed); c > r)
            r = c, delay = lag;
    }
    return {r, delay};
}

/// The mouth's openings in one turn of the looped voice, while it speaks and while it pauses, taken at the delay (in
/// steps of 20 ms under `longest`) that tells the two apart best.
struct VoiceOnTheMouth {
    std::vector<double> speaking, pausing;
    double delay = 0;
};

/// Each turn of the voice (speech until `pauseStart`, silence until `pauseEnd`, over and over) that the avatar's
/// samples cover whole, at its own delay: a main thread held up now and then shows some turns later than others.
std::vector<VoiceOnTheMouth> voiceOnTheMouth(const DemoAvatar& avatar, double pauseStart, double pauseEnd,
                                             double longest)
{
    std::vector<VoiceOnTheMouth> turns;
    const double end = avatar.samples.empty() ? 0.0 : avatar.samples.back().time;
    for (double start = 0; start + pauseEnd - 0.1 <= end; start += pauseEnd) {
        VoiceOnTheMouth best;
        double contrast = -1;
        for (double lag = 0; lag < longest; lag += 0.02) {
            std::vector<double> said, silent;
            for (const auto& s : avatar.samples) {
                // The pause lasts, however late the voice shows, until the next turn starts to speak.
                const double voice = s.time - lag - start;
                if (voice > 0.3 && voice < pauseStart - 0.1)
                    said.push_back(s.mouth);
                if (voice > pauseStart && s.time - start < pauseEnd - 0.1)
                    silent.push_back(s.mouth);
            }
            if (said.empty() || silent.empty())
                continue;
            const double difference =
                *std::max_element(said.begin(), said.end()) - *std::max_element(silent.begin(), silent.end());
            if (difference > contrast)
                contrast = difference, best = {said, silent, lag};
        }
        if (contrast > -1)
            turns.push_back(std::move(best));
    }
    return turns;
}

/// Six of the 720 x 480 ARGB frames, spread evenly from the first to the last, at half size one below the other, in
/// B, G, R.
cv::Mat frameStrip(const std::vector<std::vector<std::uint8_t>>& frames)
{
    cv::Mat strip;
    for (size_t i = 0; i < 6; ++i) {
        const auto& frame = frames[i * (frames.size() - 1) / 5];
        cv::Mat argb(480, 720, CV_8UC4, const_cast<std::uint8_t*>(frame.data())), bgr;
        cv::Mat channels[4];
        cv::split(argb, channels);
        cv::merge(std::vector<cv::Mat>{channels[3], channels[2], channels[1]}, bgr);
        cv::resize(bgr, bgr, cv::Size(360, 240));
        strip.push_back(bgr);
    }
    return strip;
}

/// The mouth moves while the voice speaks and rests in the pause. The mixer lets the voice move the mouth only while
/// the tracked mouth has moved lately. The filmed mouth talks all along, and a tracker that keeps pace sees it; a slow
/// one, which sees the movie a few times a second, can miss it moving for a whole turn of the voice, and the mouth
/// then rests through that turn's speech. So the mouth rests in every pause, and in at least one turn it opens wide
/// and goes on talking through the speech (not in one stray frame). The voice shows late by its analysis and by a
/// main thread held up now and then, more in some turns than in others: as for the roll, each turn is judged at the
/// delay that best tells its speech from its pause, up to 0.4 s times `slow` (the movie's turn over its length where
/// tracking is fast).
void expectTheMouthToFollowTheVoice(const DemoAvatar& avatar, double pauseStart, double pauseEnd, double slow)
{
    const auto turns = voiceOnTheMouth(avatar, pauseStart, pauseEnd, 0.4 * slow);
    ASSERT_GE(turns.size(), 2u);
    size_t talked = 0;
    for (size_t k = 0; k < turns.size(); ++k) {
        const auto& [speaking, pausing, voiceDelay] = turns[k];
        const double talking = *std::max_element(speaking.begin(), speaking.end());
        const double resting = *std::max_element(pausing.begin(), pausing.end());
        double meanSpeaking = 0;
        for (double m : speaking)
            meanSpeaking += m / double(speaking.size());
        std::printf("turn %zu of the voice, %.0f ms late: the mouth at most %.2f and %.2f on average while speaking, "
                    "at most %.3f in the pause\n",
                    k, voiceDelay * 1000, talking, meanSpeaking, resting);
        EXPECT_LT(resting, 0.1) << "turn " << k;
        if (talking > 0.3 && meanSpeaking > 0.1)
            ++talked;
    }
    EXPECT_GE(talked, 1u) << "the mouth talked through the speech of no turn of the voice";
}

/// Once the assistant has died in mid-stream, the sink is never left busy: it is looked at every 100 ms (less often
/// on a busy main thread) for 1.5 s and ten looks at least. The frame sent as the assistant died may hold it for up to
/// its reply timeout (a look may come a little late on a busy main thread); no later one holds it.
void expectTheSinkFreedOnceTheAssistantDied(const DemoAvatar& avatar,
                                            const capture::CaptureSessionVirtualCoordinator& sink)
{
    const double died = avatar.now();
    std::vector<std::pair<double, bool>> looks; // when, and whether the sink was free
    QTimer freeWatch;
    QObject::connect(&freeWatch, &QTimer::timeout, [&] {
        looks.emplace_back(avatar.now() - died, !sink.isProcessing());
        if ((looks.size() >= 10 && looks.back().first > 1.5) || looks.back().first > 30)
            QCoreApplication::quit();
    });
    freeWatch.start(100);
    QCoreApplication::exec();
    freeWatch.stop();
    ASSERT_GE(looks.size(), 10u);
    EXPECT_TRUE(looks.back().second);
    for (const auto& [when, free] : looks)
        EXPECT_TRUE(free || when < capture::CaptureSessionVirtualCoordinator::replyTimeout + 0.2)
            << "busy " << when << " s after the assistant died";
}

/// OpenCV's loops run on our task pool, as in the tracker's own tests, where a thread checker sees them end.
class LiveRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vendrill::installParallelBackend(); }
};

TEST_F(LiveRoad, AMovieAndAVoiceDriveTheAvatarToACameraClient)
{
    LiveFolders folders;
    auto& [media, resources, motionCapture, clips, head] = folders;
    const double period = followablePeriod(resources.path(), motionCapture.path());
    writeMovie(media, period);
    // Where tracking is slow, so is everything on the main thread, the sound's analysis among it: the pause grows as
    // the movie's turn does.
    const double slow = period / moviePeriod;
    auto [pauseStart, pauseEnd] = writeVoice(media, 1.5 * slow);
    playMedia(media);

    Assistant assistant;
    // The link never starts an assistant of its own: this test starts and ends the one it watches.
    capture::CameraXPCService::setClientOptions({.assistantProgram = "/nonexistent/assistant"});
    auto camera = std::make_unique<camera::AssistantConnection>(assistant.program());
    camera->startStream();
    auto sink = std::make_shared<capture::CaptureSessionVirtualCoordinator>();

    auto avatar = std::make_shared<DemoAvatar>(head, motionCapture.path());
    auto manager = AnimationManager::create(folders.managerOptions());
    manager->setViewer(avatar);
    manager->setAssetGenerator(sink);
    std::weak_ptr<AnimationManager> weak = manager;
    manager->startRecording([weak] {
        if (auto m = weak.lock())
            m->attachFrameRendering();
    });
    // The first frame of each of the renderer's lanes sets up its context and compiles its shaders, which takes a
    // second and on a loaded machine several. Those frames are drawn before the movie and the voice start.
    for (size_t lane = 0; lane < SCNAvatarRenderer::renderLanes; ++lane)
        manager->renderVirtualCameraFrame(0);
    manager->finishFrames();
    manager->startFaceTracking();
    avatar->restartClock();
    ASSERT_TRUE(manager->faceSession);
    EXPECT_EQ(manager->videoLiveStatus.kind, LiveRecordingTrackingStatus::Kind::normal);

    // The camera client keeps every fifth frame it receives, after the assistant's own picture of the first moments.
    std::atomic<bool> watching{true};
    std::vector<std::vector<std::uint8_t>> kept;
    std::vector<double> arrivals; // when each frame came, on the avatar's clock, read once the client has ended
    std::atomic<int> received{0};
    auto watch = [&] {
        std::vector<std::uint8_t> pixels(720 * 480 * 4);
        try {
            while (watching) {
                auto frame = camera->receiveFrame(std::chrono::milliseconds(200));
                if (!frame || !camera::readPixels(*frame, pixels))
                    continue;
                arrivals.push_back(avatar->now());
                ++received;
                if (arrivals.size() % 5 == 1 && arrivals.size() > 20)
                    kept.push_back(pixels);
            }
        } catch (const camera::AssistantError&) {
            // the assistant has gone
        }
    };
    std::thread client(watch);
    // The avatar is judged over one and a half turns of the movie after the first half second of its weights, and
    // over two whole turns of the voice.
    const auto [weighted, seconds] =
        runWhileFollowing(*avatar, 2 * pauseEnd + 0.5, std::max(1.5 * period, pauseEnd + 0.2));
    watching = false;
    client.join();
    ASSERT_GE(weighted, 0) << "the avatar never got weights";

    // Frames kept reaching the camera client while the avatar was judged: it never went without one for a quarter
    // turn of the movie (longer where tracking is slow), which would hide a whole lean of the head. How many come a
    // second is the machine's speed, which the live road benchmark reports.
    const double gap = longestGap(arrivals, weighted, seconds);
    EXPECT_LT(gap, period / 4) << arrivals.size() << " frames received in " << seconds << " s";

    // The head turns with the movie: its roll follows the picture's, late by the tracking and smoothing, which the
    // best-matching delay measures. Delays up to almost half a turn of the movie are told apart from a roll the
    // wrong way round, whose correlation is negative there.
    std::vector<double> shown;
    std::vector<double> times;
    for (const auto& s : avatar->samples) {
        if (s.time > weighted + 0.5 && s.time < seconds - 0.2) {
            shown.push_back(s.roll);
            times.push_back(s.time);
        }
    }
    ASSERT_GT(shown.size(), 30u);
    const auto [r, delay] = rollDelay(shown, times, period, 0.45 * period);
    std::printf("%zu frames in %.1f s, at most %.0f ms apart; head roll against the movie's: correlation %.2f at a "
                "delay of %.0f ms\n",
                arrivals.size(), seconds, gap * 1000, r, delay * 1000);
    EXPECT_GT(r, 0.7) << "head roll against the movie's roll";
    EXPECT_GT(*std::max_element(shown.begin(), shown.end()) - *std::min_element(shown.begin(), shown.end()),
              10 * degree);

    ASSERT_NO_FATAL_FAILURE(expectTheMouthToFollowTheVoice(*avatar, pauseStart, pauseEnd, slow));

    // A strip of the frames the client saw, A, R, G, B, for a look.
    ASSERT_GE(kept.size(), 6u);
    const cv::Mat strip = frameStrip(kept);
    if (const char* out = std::getenv("PLUMORA_LIVE_STRIP"))
        cv::imwrite(out, strip);
    // Two pictures of the strip can be whole turns of the movie apart, where the client gets few frames a second, and
    // look alike; some picture differs from the first.
    const cv::Mat first = strip.rowRange(0, 240);
    double change = 0;
    for (int i = 1; i < 6; ++i)
        change = std::max(change,
                          cv::norm(first, strip.rowRange(240 * i, 240 * (i + 1)), cv::NORM_L1) / double(first.total()));
    EXPECT_GT(change, 1.0) << "the frames change";

    // The assistant dies in mid-stream: the sink is never left busy, and an assistant started again gets frames.
    camera.reset();
    assistant.stop();
    ASSERT_NO_FATAL_FAILURE(expectTheSinkFreedOnceTheAssistantDied(*avatar, *sink));
    assistant.start();
    camera = std::make_unique<camera::AssistantConnection>(assistant.program());
    camera->startStream();
    received = 0;
    watching = true;
    std::thread again(watch);
    // Ten frames, however long a loaded machine takes for them, within reason.
    const double restarted = avatar->now();
    QTimer comeBack;
    QObject::connect(&comeBack, &QTimer::timeout, [&] {
        if (received > 10 || avatar->now() - restarted > 30)
            QCoreApplication::quit();
    });
    comeBack.start(50);
    QCoreApplication::exec();
    comeBack.stop();
    watching = false;
    again.join();
    EXPECT_GT(received.load(), 10) << "frames after the assistant came back";
    manager->stop();
}

TEST_F(LiveRoad, WithoutTheVisemeLibraryTheSoundFailsAndTheHeadStillFollowsTheMovie)
{
    LiveFolders folders;
    auto& [media, resources, motionCapture, clips, head] = folders;
    const double period = followablePeriod(resources.path(), motionCapture.path());
    writeMovie(media, period);
    writeVoice(media);
    playMedia(media);

    struct Statuses final : LiveAnimationManagerDelegate {
        void videoTrackingStatusChanged(LiveRecordingTrackingStatus s, const std::optional<std::string>& m) override
        {
            video.emplace_back(s, m.value_or(""));
        }
        void audioTrackingStatusChanged(LiveRecordingTrackingStatus s, const std::optional<std::string>& m) override
        {
            audio.emplace_back(s, m.value_or(""));
        }
        std::vector<std::pair<LiveRecordingTrackingStatus, std::string>> video, audio;
    };
    auto statuses = std::make_shared<Statuses>();
    auto avatar = std::make_shared<DemoAvatar>(head, motionCapture.path());
    auto manager = AnimationManager::create(folders.managerOptions("/nonexistent/libOVRLipSync.so"));
    manager->liveDelegate = statuses;
    manager->setViewer(avatar);
    manager->startFaceTracking();
    avatar->restartClock();
    const double weighted = runWhileFollowing(*avatar, 1.5 * period, period).first;
    ASSERT_GE(weighted, 0) << "the avatar never got weights";

    using Kind = LiveRecordingTrackingStatus::Kind;
    // The start reports both channels normal; then the sound fails to start and every buffer fails.
    ASSERT_GE(statuses->audio.size(), 4u);
    EXPECT_EQ(statuses->audio[1], std::pair(LiveRecordingTrackingStatus{Kind::failed},
                                            std::string("Cannot initialize Audio tracking (-2204)")));
    EXPECT_EQ(statuses->audio[2], std::pair(LiveRecordingTrackingStatus{Kind::failed},
                                            std::string("Cannot initialize Audio tracking (-2202)")));
    EXPECT_EQ(statuses->audio.back().second, "Cannot analyze Audio track");
    EXPECT_EQ(manager->audioLiveStatus.kind, Kind::stopped);
    // The camera's channel goes its own way (on a busy machine it says that tracking is slow).
    for (const auto& [status, text] : statuses->video)
        EXPECT_NE(status.kind, Kind::failed) << text;

    // The face is still tracked: the head rolls with the movie (28 degrees from side to side, less what a loaded
    // machine's slow tracking smooths away), and the mouth stays shut.
    double least = 0, most = 0, mouth = 0;
    for (const auto& s : avatar->samples)
        if (s.time > weighted + 0.5) {
            least = std::min(least, s.roll);
            most = std::max(most, s.roll);
            mouth = std::max(mouth, s.mouth);
        }
    EXPECT_GT(most - least, 6 * degree);
    EXPECT_LT(mouth, 0.1);
    manager->stop();
}

TEST_F(LiveRoad, StartsAndStopsManyTimesCleanly)
{
    LiveFolders folders;
    auto& [media, resources, motionCapture, clips, head] = folders;
    writeMovie(media);
    writeVoice(media);
    playMedia(media);

    auto avatar = std::make_shared<DemoAvatar>(head, motionCapture.path());
    auto manager = AnimationManager::create(folders.managerOptions());
    manager->setViewer(avatar);
    for (int cycle = 0; cycle < 100; ++cycle) {
        manager->startFaceTracking();
        ASSERT_EQ(manager->videoLiveStatus.kind, LiveRecordingTrackingStatus::Kind::normal) << cycle;
        // Some cycles run long enough for frames and sound to arrive, others end at once.
        QTimer::singleShot(cycle % 10 == 0 ? 300 : 5, [] { QCoreApplication::quit(); });
        QCoreApplication::exec();
        manager->stopFaceTracking();
        EXPECT_FALSE(manager->faceSession);
    }
    EXPECT_GT(avatar->samples.size(), 20u);
    manager->stop();
}

} // namespace
} // namespace plumora::animation
