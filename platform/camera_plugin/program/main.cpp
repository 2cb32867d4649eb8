// The virtual camera for other programs: offers the assistant's stream as the PipeWire camera "Plumora", or writes
// it to a v4l2loopback device. This process keeps the node (or the device) for as long as it runs, and only copies
// finished frames into it; what talks to the assistant and makes each frame into the agreed picture runs in a child
// of its own, the feed, which is started again within 100 ms whenever it ends.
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
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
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

/// Whether somebody watches, and the picture the output takes, set from the output's own thread; wakes the keeper
/// through an event descriptor.
class OutputState {
public:
    explicit OutputState(PictureFormat picture) : changed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), picture_(picture)
    {}
    void setWatched(bool watched)
    {
        watched_ = watched;
        wake();
    }
    void setPicture(PictureFormat picture)
    {
        {
            std::lock_guard lock(mutex_);
            picture_ = picture;
        }
        wake();
    }
    bool watched() const { return watched_; }
    PictureFormat picture() const
    {
        std::lock_guard lock(mutex_);
        return picture_;
    }
    int changed() const { return changed_.get(); }
    void clear()
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(changed_.get(), &count, sizeof count);
    }
    /// Tells the feed all of it.
    void tell(FeedProcess& feed) const
    {
        feed.setPicture(picture());
        feed.setWatched(watched());
    }

private:
    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(changed_.get(), &one, sizeof one);
    }

    ipc::UniqueFd changed_;
    std::atomic<bool> watched_{false};
    mutable std::mutex mutex_;
    PictureFormat picture_;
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

/// Keeps the output and a feed that runs, handing each whole frame of the output's picture that the feed passes on
/// to `present`, until we quit or the output has `gone`.
void keep(OutputState& output, const std::string& assistant,
          const std::function<void(PictureFormat, std::span<const std::uint8_t>, std::uint64_t)>& present,
          const std::function<bool()>& gone)
{
    const std::string program = ownProgram();
    std::vector<std::uint8_t> bytes;
    while (!quitting && !gone()) {
        std::optional<FeedProcess> started;
        try {
            started.emplace(program, assistant);
        } catch (const std::system_error& error) {
            // No process to be had for now (the user's limit, no memory): the output stays, and we try again.
            std::fprintf(stderr, "plumora-camera: %s\n", error.what());
            std::this_thread::sleep_for(feedRestartPause);
            continue;
        }
        FeedProcess& feed = *started;
        output.tell(feed);
        while (!quitting && !gone() && !feed.ended()) {
            pollfd ready[2] = {{feed.socket(), POLLIN, 0}, {output.changed(), POLLIN, 0}};
            if (::poll(ready, 2, static_cast<int>(keeperPoll.count())) <= 0)
                continue;
            if (ready[1].revents) {
                output.clear();
                output.tell(feed);
            }
            std::optional<FedFrame> frame = feed.takeNewest();
            if (!frame || frame->picture != output.picture())
                continue;
            bytes.resize(frame->size);
            if (ipc::readMemory(frame->pixels.get(), bytes))
                present(frame->picture, bytes, frame->hostTime);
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
    try {
        if (!options->device.empty()) {
            LoopbackOutput output(options->device, options->format);
            OutputState state(output.picture());
            std::printf("Offering the camera on %s\n", options->device.c_str());
            std::fflush(stdout);
            // Programs that read the device are counted as they open and close it.
            state.setWatched(output.watched());
            std::thread readers([&] {
                while (!quitting)
                    if (output.awaitOpenOrClose(std::chrono::milliseconds(500)))
                        state.setWatched(output.watched());
            });
            keep(
                state, options->assistant,
                [&](PictureFormat, std::span<const std::uint8_t> bytes, std::uint64_t) { output.present(bytes); },
                [] { return false; });
            readers.join();
        } else {
            OutputState state(PictureFormat{});
            PipeWireCamera camera([&](bool isWatched) { state.setWatched(isWatched); },
                                  [&](PictureFormat picture) { state.setPicture(picture); });
            std::printf("Offering the camera \"Plumora\"\n");
            std::fflush(stdout);
            keep(
                state, options->assistant,
                [&](PictureFormat picture, std::span<const std::uint8_t> bytes, std::uint64_t hostTime) {
                    camera.present(picture, bytes, hostTime);
                },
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
