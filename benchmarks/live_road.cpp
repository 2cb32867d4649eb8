// The whole live road with software OpenGL: a looping movie and voice through the collector, tracker, mixer,
// renderer and assistant to a camera client. Reports the client's frame rate, the delay from a turn of the filmed
// head to the avatar's, and the cores this process used. PLUMORA_LIVE_SECONDS sets the length (60 s).
//
// It also reports how long work handed to the main thread waits there, and how late the mouth opens after the voice
// starts to speak, early and late in the run: where the main thread cannot keep up with the microphone's buffers
// both grow for as long as the run lasts. PLUMORA_LIVE_BUSY_MS holds the main thread that many milliseconds of every
// 33 ms, as a slow machine's drawing would (0); PLUMORA_LIVE_PAUSE_S sets the voice's pause between its sentences
// (1.5 s), shorter for speech that goes on.
//
// How old a camera frame is when the tracker takes it up, early and late in the run and at worst, is read from a second
// collector on the same camera, which hands its frames to a thread that takes one every 10 ms, as the tracker would.

#include "LiveRoad.h"
#include "camera_plugin/AssistantConnection.h"
#include "capture/CameraXPCService.h"
#include "capture/MainThread.h"
#include "capture/RGBADataCollector.h"
#include "devices/Devices.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <numeric>
#include <thread>

namespace {

using namespace plumora;
using namespace plumora::animation::live_road;

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double meanOf(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

/// Seconds from each start of the voice's speech (every `period` seconds, from `from` on) to the first frame on which
/// the mouth is open, for each turn of the voice that the run saw to its end; a turn in which the mouth did not open
/// counts as a whole period.
std::vector<double> mouthOpenings(const DemoAvatar& avatar, double period, double from)
{
    std::vector<double> lags;
    if (avatar.samples.empty())
        return lags;
    for (double start = std::ceil(from / period) * period; start + period < avatar.samples.back().time;
         start += period) {
        const auto opened = std::find_if(avatar.samples.begin(), avatar.samples.end(),
                                         [&](const auto& s) { return s.time >= start && s.mouth > 0.2; });
        lags.push_back(opened == avatar.samples.end() ? period : std::min(period, opened->time - start));
    }
    return lags;
}

/// The means of the first and of the last quarter of `values`.
std::pair<double, double> firstAndLastQuarter(const std::vector<double>& values)
{
    const size_t quarter = std::max<size_t>(1, values.size() / 4);
    if (values.empty())
        return {0, 0};
    return {meanOf({values.begin(), values.begin() + long(quarter)}),
            meanOf({values.end() - long(quarter), values.end()})};
}

/// A collector of its own on the camera, read as the tracking loop reads: for each frame handed out after the first
/// two seconds, the seconds from when the camera gave it to when the reader had it.
class FrameAges {
public:
    FrameAges()
    {
        opened_ = std::chrono::steady_clock::now(); // the camera's clock starts a little later
        collector_.start();
        reader_ = std::thread([this] { read(); });
    }
    ~FrameAges() { stop(); }
    /// On the main thread; the ages are whole once it returns.
    void stop()
    {
        reading_ = false;
        if (reader_.joinable())
            reader_.join();
        collector_.stop();
    }
    std::vector<double> ages;

private:
    void read()
    {
        cv::Mat frame;
        double timestamp = 0;
        while (reading_) {
            if (!collector_.getImage(&frame, &timestamp))
                continue;
            const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_).count();
            if (now > 2.0)
                ages.push_back(now - timestamp);
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // about one tracked frame
        }
    }

    capture::RGBADataCollector collector_;
    std::chrono::steady_clock::time_point opened_;
    std::atomic<bool> reading_{true};
    std::thread reader_;
};

void liveRoad(benchmark::State& state)
{
    const char* length = std::getenv("PLUMORA_LIVE_SECONDS");
    const double seconds = length ? std::atof(length) : 60.0;
    const char* busy = std::getenv("PLUMORA_LIVE_BUSY_MS");
    const int busyMs = busy ? std::atoi(busy) : 0;
    LiveFolders folders;
    auto& [media, resources, motionCapture, clips, head] = folders;
    writeMovie(media);
    const char* pause = std::getenv("PLUMORA_LIVE_PAUSE_S");
    const auto [pauseStart, pauseEnd] = writeVoice(media, pause ? std::atof(pause) : 1.5);
    playMedia(media);

    Assistant assistant;
    capture::CameraXPCService::setClientOptions({.assistantProgram = "/nonexistent/assistant"});
    camera::AssistantConnection camera(assistant.program());
    camera.startStream();

    for (auto _ : state) {
        auto avatar = std::make_shared<DemoAvatar>(head, motionCapture.path());
        auto manager = animation::AnimationManager::create(folders.managerOptions());
        manager->setViewer(avatar);
        manager->setAssetGenerator(std::make_shared<capture::CaptureSessionVirtualCoordinator>());
        std::weak_ptr<animation::AnimationManager> weak = manager;
        manager->startRecording([weak] {
            if (auto m = weak.lock())
                m->attachFrameRendering();
        });
        manager->startFaceTracking();
        avatar->restartClock();
        FrameAges frameAges;

        std::atomic<bool> watching{true};
        std::atomic<int> received{0};
        std::thread client([&] {
            while (watching)
                if (camera.receiveFrame(std::chrono::milliseconds(200)))
                    ++received;
        });
        // Every 100 ms after the first two seconds (the renderer's set-up holds the main thread for a while) a piece
        // of work is handed to the main thread, which notes how long it waited there.
        auto waits = std::make_shared<std::vector<double>>(); // a piece still waiting at the end may run later
        std::thread prober([&] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            while (watching) {
                capture::runOnMain([waits, sent = std::chrono::steady_clock::now()] {
                    waits->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        QTimer holder;
        QObject::connect(&holder, &QTimer::timeout,
                         [busyMs] { std::this_thread::sleep_for(std::chrono::milliseconds(busyMs)); });
        if (busyMs > 0)
            holder.start(33);
        // The first second is the start: the rate counts from then on.
        int atOneSecond = 0;
        double cpuAtOneSecond = 0;
        QTimer::singleShot(1000, [&] {
            atOneSecond = received;
            cpuAtOneSecond = cpuSeconds();
        });
        QTimer::singleShot(int((seconds + 1) * 1000), [] { QCoreApplication::quit(); });
        QCoreApplication::exec();
        const double cpu = cpuSeconds() - cpuAtOneSecond;
        holder.stop();
        watching = false;
        client.join();
        prober.join();
        frameAges.stop();
        manager->stop();

        std::vector<double> shown, times;
        for (const auto& s : avatar->samples)
            if (s.time > 1.0)
                shown.push_back(s.roll), times.push_back(s.time);
        double best = 0, delay = 0;
        for (double lag = 0; lag <= 1.0; lag += 0.01) {
            std::vector<double> filmed;
            for (double t : times)
                filmed.push_back(movieRoll(t - lag) * degree);
            if (double c = std::abs(correlation(shown, filmed)); c > best)
                best = c, delay = lag;
        }
        state.counters["client_fps"] = double(received - atOneSecond) / seconds;
        state.counters["head_delay_ms"] = delay * 1000;
        state.counters["head_correlation"] = best;
        state.counters["cores"] = cpu / seconds;
        const auto [waitFirst, waitLast] = firstAndLastQuarter(*waits);
        state.counters["main_wait_first_ms"] = waitFirst * 1000;
        state.counters["main_wait_last_ms"] = waitLast * 1000;
        state.counters["main_wait_max_ms"] =
            1000 * (waits->empty() ? 0 : *std::max_element(waits->begin(), waits->end()));
        const auto [ageFirst, ageLast] = firstAndLastQuarter(frameAges.ages);
        state.counters["frame_age_first_ms"] = ageFirst * 1000;
        state.counters["frame_age_last_ms"] = ageLast * 1000;
        state.counters["frame_age_max_ms"] =
            1000 * (frameAges.ages.empty() ? 0 : *std::max_element(frameAges.ages.begin(), frameAges.ages.end()));
        const auto openings = mouthOpenings(*avatar, pauseEnd, 1.0);
        const auto [openFirst, openLast] = firstAndLastQuarter(openings);
        state.counters["mouth_lag_first_ms"] = openFirst * 1000;
        state.counters["mouth_lag_last_ms"] = openLast * 1000;
        state.counters["voice_turns"] = double(openings.size());
        std::printf("the mouth opens, turn by turn of the voice, after (ms):");
        for (double lag : openings)
            std::printf(" %.0f", lag * 1000);
        std::printf("\n");
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(liveRoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
