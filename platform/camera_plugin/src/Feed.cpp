#include "camera_plugin/Feed.h"

#include "camera_plugin/AssistantConnection.h"
#include "camera_plugin/Outputs.h"
#include "ipc/SharedMemory.h"
#include "ipc/Socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace plumora::camera {
namespace {

constexpr size_t packetCapacity = 64;

/// A frame's packet from the feed to the keeper, beside its memory file.
struct FramePacket {
    std::uint32_t size = 0;
    std::uint32_t format = 0; ///< the layout's number in `pixelFormats`
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t hostTime = 0;
};
static_assert(sizeof(FramePacket) == 24);

/// The keeper's packet that names the picture the feed makes.
struct PicturePacket {
    std::uint32_t format = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
static_assert(sizeof(PicturePacket) == 12);

std::uint32_t formatNumber(PixelFormat format)
{
    return static_cast<std::uint32_t>(std::find(std::begin(pixelFormats), std::end(pixelFormats), format) -
                                      std::begin(pixelFormats));
}

/// What the keeper last asked for.
struct Wanted {
    bool watched = false;
    PictureFormat picture;
};
constexpr auto keeperPoll = std::chrono::milliseconds(100);
// Short, so that a stream resumes within a second of the assistant's restart.
constexpr auto retryPause = std::chrono::milliseconds(200);
constexpr auto feedGrace = std::chrono::seconds(1);

/// Reads the keeper's packets that wait, keeping the last of each kind; false once the keeper has gone.
bool readKeeper(int keeper, Wanted& wanted)
{
    for (;;) {
        ipc::Packet packet;
        switch (ipc::receivePacket(keeper, packetCapacity, packet, MSG_DONTWAIT)) {
        case ipc::ReceiveStatus::packet:
            if (packet.bytes.size() == 1) {
                wanted.watched = packet.bytes[0] != 0;
            } else if (packet.bytes.size() == sizeof(PicturePacket)) {
                PicturePacket fields;
                std::memcpy(&fields, packet.bytes.data(), sizeof fields);
                if (const auto picture = pictureFormat(fields.format, fields.width, fields.height))
                    wanted.picture = *picture;
            }
            break;
        case ipc::ReceiveStatus::wouldBlock: return true;
        case ipc::ReceiveStatus::endOfStream:
        case ipc::ReceiveStatus::failed: return false;
        }
    }
}

/// Waits up to `timeout` for the keeper (and, when not -1, for `other`); returns which are readable.
struct Ready {
    bool keeper = false, other = false;
};
Ready await(int keeper, int other, std::chrono::milliseconds timeout)
{
    pollfd fds[2] = {{keeper, POLLIN, 0}, {other, POLLIN, 0}};
    if (::poll(fds, other >= 0 ? 2 : 1, static_cast<int>(timeout.count())) <= 0)
        return {};
    return {fds[0].revents != 0, other >= 0 && fds[1].revents != 0};
}

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

/// Makes the assistant's frames into the picture the keeper asked for, each in a sealed memory file of its own.
class PictureMaker {
public:
    /// None when the frame is not a whole 720 x 480 one.
    std::optional<ipc::UniqueFd> make(const ReceivedFrame& frame, PictureFormat picture)
    {
        if (frame.size != frameBytes || !readPixels(frame, source_))
            return std::nullopt;
        std::span<const std::uint8_t> argb = source_;
        if (picture.width != frameWidth || picture.height != frameHeight) {
            if (!scaler_ || scaler_->width() != picture.width || scaler_->height() != picture.height)
                scaler_.emplace(frameWidth, frameHeight, picture.width, picture.height);
            scaled_.resize(std::size_t{picture.width} * picture.height * 4);
            scaler_->scale(source_, scaled_);
            argb = scaled_;
        }
        ipc::MemoryFileWriter writer(picture.layout().bytes, "plumora-camera");
        if (!convertPicture(argb, picture.width, picture.height, picture.format, writer.bytes()))
            return std::nullopt;
        return writer.seal();
    }

private:
    std::vector<std::uint8_t> source_ = std::vector<std::uint8_t>(frameBytes);
    std::optional<PictureScaler> scaler_;
    std::vector<std::uint8_t> scaled_;
};

} // namespace

FeedProcess::FeedProcess(const std::string& program, const std::string& assistant)
{
    auto [ours, theirs] = ipc::seqpacketPair();
    // Everything the child uses is made here: after fork only async-signal-safe calls are allowed.
    std::vector<std::string> arguments = {program, "--feed"};
    if (!assistant.empty())
        arguments.insert(arguments.end(), {"--assistant", assistant});
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int end = theirs.get();

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot start the camera's feed");
    if (pid_ == 0) {
        if (end == feedDescriptor ? ::fcntl(end, F_SETFD, 0) != 0 : ::dup2(end, feedDescriptor) != feedDescriptor)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    socket_ = std::move(ours);
}

FeedProcess::~FeedProcess()
{
    socket_.reset();
    // The closed pair ends a feed within a poll; one stuck in a request to a hung assistant is ended by force.
    const auto deadline = std::chrono::steady_clock::now() + feedGrace;
    while (pid_ > 0) {
        const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            pid_ = -1;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            reap();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

std::string FeedProcess::reap()
{
    if (pid_ < 0)
        return {};
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFSIGNALED(status))
        return std::string("killed by ") + ::strsignal(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

void FeedProcess::setWatched(bool watched)
{
    const std::uint8_t byte = watched ? 1 : 0;
    // A feed that has ended finds out nothing more; the keeper notices its end on the socket.
    ipc::sendPacket(socket_.get(), std::span(&byte, 1), {}, MSG_DONTWAIT);
}

void FeedProcess::setPicture(PictureFormat picture)
{
    const PicturePacket fields{formatNumber(picture.format), picture.width, picture.height};
    ipc::sendPacket(socket_.get(), std::span(reinterpret_cast<const std::uint8_t*>(&fields), sizeof fields), {},
                    MSG_DONTWAIT);
}

std::optional<FedFrame> FeedProcess::takeNewest()
{
    std::optional<FedFrame> newest;
    while (!ended_) {
        ipc::Packet packet;
        const ipc::ReceiveStatus status = ipc::receivePacket(socket_.get(), packetCapacity, packet, MSG_DONTWAIT);
        if (status == ipc::ReceiveStatus::wouldBlock)
            break;
        if (status != ipc::ReceiveStatus::packet) {
            ended_ = true;
            break;
        }
        if (packet.bytes.size() != sizeof(FramePacket) || packet.fds.size() != 1)
            continue;
        FramePacket fields;
        std::memcpy(&fields, packet.bytes.data(), sizeof fields);
        const std::optional<PictureFormat> picture = pictureFormat(fields.format, fields.width, fields.height);
        if (!picture || fields.size != picture->layout().bytes)
            continue;
        FedFrame frame;
        frame.picture = *picture;
        frame.size = fields.size;
        frame.hostTime = fields.hostTime;
        frame.pixels = std::move(packet.fds[0]);
        newest = std::move(frame);
    }
    return newest;
}

void runFeed(int keeper, const std::string& assistant, const std::atomic<bool>& quitting)
{
    Wanted wanted;
    PictureMaker maker;
    while (!quitting) {
        if (!wanted.watched) {
            if (await(keeper, -1, keeperPoll).keeper && !readKeeper(keeper, wanted))
                return;
            continue;
        }
        try {
            AssistantConnection connection(assistant);
            connection.startStream();
            say("Streaming from the assistant");
            while (wanted.watched && !quitting) {
                const Ready ready = await(keeper, connection.frameSocket(), keeperPoll);
                if (ready.keeper && !readKeeper(keeper, wanted))
                    return;
                if (!ready.other)
                    continue;
                // Frames that queued up meanwhile are old: only the newest is passed on.
                std::optional<ReceivedFrame> frame;
                while (auto newer = connection.receiveFrame(std::chrono::milliseconds(0)))
                    frame = std::move(newer);
                if (!frame)
                    continue;
                const std::optional<ipc::UniqueFd> made = maker.make(*frame, wanted.picture);
                if (!made)
                    continue;
                const FramePacket fields{wanted.picture.layout().bytes, formatNumber(wanted.picture.format),
                                         wanted.picture.width, wanted.picture.height, frame->hostTime};
                const int fds[] = {made->get()};
                const int error =
                    ipc::sendPacket(keeper, std::span(reinterpret_cast<const std::uint8_t*>(&fields), sizeof fields),
                                    fds, MSG_DONTWAIT);
                // A full queue means the keeper is behind: this frame is dropped, the next one goes.
                if (error != 0 && error != EAGAIN)
                    return;
            }
            say("Stopped streaming");
        } catch (const std::exception& error) {
            std::fprintf(stderr, "plumora-camera: %s\n", error.what());
            const auto until = std::chrono::steady_clock::now() + retryPause;
            while (std::chrono::steady_clock::now() < until)
                if (await(keeper, -1, retryPause).keeper && !readKeeper(keeper, wanted))
                    return;
        }
    }
}

} // namespace plumora::camera
