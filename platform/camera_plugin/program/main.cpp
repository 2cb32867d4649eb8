// The virtual camera for other programs: takes the assistant's stream and offers it as the PipeWire camera
// "Plumora", or writes it to a v4l2loopback device.
//
//   plumora-camera [--device /dev/videoN [--format YUY2|NV12|I420|ARGB]] [--assistant PATH]

#include "camera_plugin/AssistantConnection.h"
#include "camera_plugin/Outputs.h"
#include "camera_plugin/PixelFormats.h"

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace plumora::camera;

constexpr auto frameWait = std::chrono::milliseconds(100);
// Short, so that a stream resumes within a second of the assistant's restart.
constexpr auto retryPause = std::chrono::milliseconds(200);

std::atomic<bool> quitting{false};

void quit(int)
{
    quitting = true;
}

struct Options {
    std::string device;
    PixelFormat format = PixelFormat::yuy2; ///< what programs reading a device take most widely
    std::string assistant;
};

std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--device" || argument == "--assistant") && i + 1 < argc) {
            (argument == "--device" ? options.device : options.assistant) = argv[++i];
        } else if (argument == "--format" && i + 1 < argc) {
            const std::string name = argv[++i];
            const auto* found = std::find_if(std::begin(pixelFormats), std::end(pixelFormats),
                                             [&](PixelFormat format) { return formatName(format) == name; });
            if (found == std::end(pixelFormats))
                return std::nullopt;
            options.format = *found;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

/// Whether somebody watches: while a program has the device open, or a PipeWire consumer streams.
class Watchers {
public:
    void set(bool watched)
    {
        {
            std::lock_guard lock(mutex_);
            watched_ = watched;
        }
        changed_.notify_all();
    }
    bool watched()
    {
        std::lock_guard lock(mutex_);
        return watched_;
    }
    /// Waits until somebody watches, or we quit or the output has `gone`; false then.
    template <typename Gone>
    bool await(Gone gone)
    {
        std::unique_lock lock(mutex_);
        while (!watched_ && !quitting && !gone())
            changed_.wait_for(lock, frameWait);
        return !quitting && !gone();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool watched_ = false;
};

/// Streams from the assistant while somebody watches, handing each frame to `present`, until we quit or the output
/// has `gone`.
template <typename Present, typename Gone>
void relay(Watchers& watchers, const std::string& assistant, Present present, Gone gone)
{
    std::vector<std::uint8_t> pixels(frameBytes);
    while (watchers.await(gone)) {
        try {
            AssistantConnection connection(assistant);
            connection.startStream();
            std::printf("Streaming from the assistant\n");
            std::fflush(stdout);
            while (watchers.watched() && !quitting && !gone()) {
                auto frame = connection.receiveFrame(frameWait);
                // Frames that queued up while the last one was presented are old: only the newest is shown, so
                // that a slow reader falls behind by one frame, not by the assistant's whole queue.
                while (frame)
                    if (auto newer = connection.receiveFrame(std::chrono::milliseconds(0)))
                        frame = std::move(newer);
                    else
                        break;
                if (frame && frame->size == frameBytes && readPixels(*frame, pixels))
                    present(pixels);
            }
            std::printf("Stopped streaming\n");
            std::fflush(stdout);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "plumora-camera: %s\n", error.what());
            std::this_thread::sleep_for(retryPause);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "Usage: %s [--device /dev/videoN [--format YUY2|NV12|I420|ARGB]] [--assistant PATH]\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGINT, quit);
    std::signal(SIGTERM, quit);
    std::signal(SIGPIPE, SIG_IGN);

    Watchers watchers;
    try {
        if (!options->device.empty()) {
            LoopbackOutput output(options->device, options->format);
            std::printf("Offering the camera on %s\n", options->device.c_str());
            std::fflush(stdout);
            // Programs that read the device are counted as they open and close it.
            watchers.set(output.watched());
            std::thread readers([&] {
                while (!quitting)
                    if (output.awaitOpenOrClose(std::chrono::milliseconds(500)))
                        watchers.set(output.watched());
            });
            relay(
                watchers, options->assistant, [&](std::span<const std::uint8_t> pixels) { output.present(pixels); },
                [] { return false; });
            readers.join();
        } else {
            PipeWireCamera camera([&](bool watched) { watchers.set(watched); });
            std::printf("Offering the camera \"Plumora\"\n");
            std::fflush(stdout);
            relay(
                watchers, options->assistant, [&](std::span<const std::uint8_t> pixels) { camera.present(pixels); },
                [&] { return camera.lost(); });
            if (camera.lost()) {
                // Whoever started us (the user's service manager) starts us again once PipeWire is back.
                std::fprintf(stderr, "plumora-camera: PipeWire has dropped the camera\n");
                return 1;
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "plumora-camera: %s\n", error.what());
        return 1;
    }
    return 0;
}
