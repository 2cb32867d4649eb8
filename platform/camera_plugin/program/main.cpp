// The virtual camera for other programs: offers the assistant's stream as the PipeWire camera "Plumora", or writes
// it to a v4l2loopback device. This process keeps the node (or the device) for as long as it runs; what talks to
// the assistant runs in a child of its own, the feed, which is started again within 100 ms whenever it ends.
//
//   plumora-camera [--device /dev/videoN [--format YUY2|NV12|I420|ARGB]] [--assistant PATH]
//   plumora-camera --feed [--assistant PATH]   (the feed, on descriptor 3; started by the camera itself)

#include "camera_plugin/Feed.h"
#include "camera_plugin/Outputs.h"
#include "camera_plugin/PixelFormats.h"
#include "ipc/SharedMemory.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace plumora::camera;
namespace ipc = plumora::ipc;

constexpr auto keeperPoll = std::chrono::milliseconds(100);
// Long enough that a feed which cannot start at all does not spin, short enough for a stream to go on at once.
constexpr auto feedRestartPause = std::chrono::milliseconds(100);

std::atomic<bool> quitting{false};

void quit(int)
{
    quitting = true;
}

struct Options {
    bool feed = false;
    std::string device;
    PixelFormat format = PixelFormat::yuy2; ///< what programs reading a device take most widely
    std::string assistant;
};

std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--feed") {
            options.feed = true;
        } else if ((argument == "--device" || argument == "--assistant") && i + 1 < argc) {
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
    if (options.feed && !options.device.empty())
        return std::nullopt;
    return options;
}

/// Whether somebody watches, set from the output's own thread; wakes the keeper through an event descriptor.
class Watched {
public:
    Watched() : changed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    void set(bool watched)
    {
        watched_ = watched;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(changed_.get(), &one, sizeof one);
    }
    bool get() const { return watched_; }
    int changed() const { return changed_.get(); }
    void clear()
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(changed_.get(), &count, sizeof count);
    }

private:
    ipc::UniqueFd changed_;
    std::atomic<bool> watched_{false};
};

std::string ownProgram()
{
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0)
        throw std::runtime_error("Cannot find this program's file");
    path.resize(static_cast<size_t>(length));
    return path;
}

/// Keeps the output and a feed that runs, handing each frame the feed passes on to `present`, until we quit or
/// the output has `gone`.
void keep(Watched& watched, const std::string& assistant,
          const std::function<void(std::span<const std::uint8_t>, std::uint64_t)>& present,
          const std::function<bool()>& gone)
{
    const std::string program = ownProgram();
    std::vector<std::uint8_t> pixels(frameBytes);
    while (!quitting && !gone()) {
        FeedProcess feed(program, assistant);
        feed.setWatched(watched.get());
        while (!quitting && !gone() && !feed.ended()) {
            pollfd ready[2] = {{feed.socket(), POLLIN, 0}, {watched.changed(), POLLIN, 0}};
            if (::poll(ready, 2, static_cast<int>(keeperPoll.count())) <= 0)
                continue;
            if (ready[1].revents) {
                watched.clear();
                feed.setWatched(watched.get());
            }
            if (std::optional<FedFrame> frame = feed.takeNewest())
                if (frame->size == frameBytes && ipc::readMemory(frame->pixels.get(), pixels))
                    present(pixels, frame->hostTime);
        }
        if (feed.ended() && !quitting) {
            const pid_t pid = feed.pid();
            std::fprintf(stderr, "plumora-camera: the feed (process %d) ended, %s; starting it again\n", pid,
                         feed.reap().c_str());
            std::this_thread::sleep_for(feedRestartPause);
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

    if (options->feed) {
        // The assistant, which the feed may start, must not hold the keeper's pair open.
        if (::fcntl(feedDescriptor, F_SETFD, FD_CLOEXEC) != 0) {
            std::fprintf(stderr, "plumora-camera: the feed has no descriptor %d\n", feedDescriptor);
            return 2;
        }
        runFeed(feedDescriptor, options->assistant, quitting);
        return 0;
    }
    Watched watched;
    try {
        if (!options->device.empty()) {
            LoopbackOutput output(options->device, options->format);
            std::printf("Offering the camera on %s\n", options->device.c_str());
            std::fflush(stdout);
            // Programs that read the device are counted as they open and close it.
            watched.set(output.watched());
            std::thread readers([&] {
                while (!quitting)
                    if (output.awaitOpenOrClose(std::chrono::milliseconds(500)))
                        watched.set(output.watched());
            });
            keep(
                watched, options->assistant,
                [&](std::span<const std::uint8_t> pixels, std::uint64_t) { output.present(pixels); },
                [] { return false; });
            readers.join();
        } else {
            PipeWireCamera camera([&](bool isWatched) { watched.set(isWatched); });
            std::printf("Offering the camera \"Plumora\"\n");
            std::fflush(stdout);
            keep(
                watched, options->assistant,
                [&](std::span<const std::uint8_t> pixels, std::uint64_t hostTime) { camera.present(pixels, hostTime); },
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
