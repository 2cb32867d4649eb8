// The time from the application's sendData to a camera client's receipt of the frame, through a running assistant.

#include "camera_plugin/AssistantConnection.h"
#include "ipc/FrameIntake.h"
#include "test_support/Files.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace {

constexpr size_t frameSize = 720 * 480 * 4;

/// An assistant of our own, beside a stand-in application, on a private runtime folder.
class Assistant {
public:
    Assistant()
    {
        ::chmod(runtime_.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        std::filesystem::copy_file(test_support::buildPath("bin/assistant"), program());
        // The assistant starts it detached; it must not hold the caller's output open.
        test_support::writeFile(programs_ / "Plumora", "#!/bin/sh\nexec sleep 600 </dev/null >/dev/null 2>&1\n");
        ::chmod((programs_ / "Plumora").c_str(), 0755);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!::freopen("/dev/null", "w", stdout))
                ::_exit(126);
            ::execl(program().c_str(), "assistant", nullptr);
            ::_exit(127);
        }
        // Until it serves, so that the clients do not start one of their own.
        const std::string socket = runtime_ / "plumora/com.apple.cmio.DPA.Plumora";
        while (!std::filesystem::exists(socket))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Assistant()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string program() const { return programs_ / "assistant"; }

private:
    test_support::TemporaryDirectory runtime_;
    test_support::TemporaryDirectory programs_;
    pid_t pid_ = -1;
};

void sendDataToReceipt(benchmark::State& state)
{
    Assistant assistant;
    plumora::camera::AssistantConnection camera(assistant.program());
    camera.startStream();
    plumora::ipc::FrameIntakeClient application({.assistantProgram = assistant.program()});
    // The link connects on a thread of its own once a call finds no connection; until then calls fail at once.
    for (bool linked = false; !linked;) {
        std::promise<bool> answer;
        application.isCameraCapturing([&](std::optional<bool> capturing) { answer.set_value(capturing.has_value()); });
        linked = answer.get_future().get();
        if (!linked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::vector<std::uint8_t> frame(frameSize, 200), pixels(4);
    double answerSeconds = 0;
    std::uint8_t number = 0;
    for (auto _ : state) {
        frame[1] = ++number;
        std::promise<void> answered;
        const auto start = std::chrono::steady_clock::now();
        application.sendData(frame, [&](std::optional<std::string>) { answered.set_value(); });
        for (;;) {
            const auto received = camera.receiveFrame(std::chrono::seconds(1));
            if (!received) {
                state.SkipWithError("No frame arrived");
                break;
            }
            if (plumora::camera::readPixels(*received, pixels) && pixels[1] == number)
                break;
        }
        const auto end = std::chrono::steady_clock::now();
        answered.get_future().wait();
        answerSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // At the application's pace: one frame every 33 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // From sendData to the application's answer, which comes once the frame is queued for the clients.
    state.counters["answer_us"] = 1e6 * answerSeconds / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameSize));
}

BENCHMARK(sendDataToReceipt)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace
