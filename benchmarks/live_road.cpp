// The whole live road with software OpenGL: a looping movie and voice through the collector, tracker, mixer,
// renderer and assistant to a camera client. Reports the client's frame rate, the delay from a turn of the filmed
// head to the avatar's, and the cores this process used. PLUMORA_LIVE_SECONDS sets the length (60 s).

#include "LiveRoad.h"
#include "camera_plugin/AssistantConnection.h"
#include "capture/CameraXPCService.h"
#include "devices/Devices.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTimer>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>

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

void liveRoad(benchmark::State& state)
{
    const char* length = std::getenv("PLUMORA_LIVE_SECONDS");
    const double seconds = length ? std::atof(length) : 60.0;
    LiveFolders folders;
    auto& [media, resources, motionCapture, clips, head] = folders;
    writeMovie(media);
    writeVoice(media);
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

        std::atomic<bool> watching{true};
        std::atomic<int> received{0};
        std::thread client([&] {
            while (watching)
                if (camera.receiveFrame(std::chrono::milliseconds(200)))
                    ++received;
        });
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
        watching = false;
        client.join();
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
