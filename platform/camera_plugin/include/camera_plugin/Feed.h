#pragma once

// The camera runs as two processes. The one that other programs see (it holds the PipeWire node or the loopback
// device) does nothing but copy finished frames into its output, and lives as long as the camera's service: when it
// ends, so do the streams of the programs that watch it. Everything that can fail with its input is in a child of
// it, the feed: it talks to the assistant, and scales and converts each frame into the format the output agreed
// on. When the feed ends, however it ended, the keeper starts it again, and a client's stream goes on with the same
// node.
//
// Between the two, one SOCK_SEQPACKET pair. The keeper sends one byte, 1 or 0, whenever somebody starts or stops
// watching, and three u32 (the layout's number in PixelFormats.h, width, height) whenever its output agrees on
// another picture. The feed sends one packet a frame: its size, layout, width and height (u32 each) and the host time
// at which the assistant took it (u64, CLOCK_MONOTONIC nanoseconds), beside a sealed memory file of the finished
// picture. The keeper trusts none of it: a frame that is not whole, or not in the agreed picture, is dropped.

#include "camera_plugin/PixelFormats.h"
#include "ipc/Fd.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace plumora::camera {

/// The descriptor number the feed finds its end of the pair on.
inline constexpr int feedDescriptor = 3;

/// One frame as the feed passed it on: a whole picture of `picture` in a sealed memory file of at least `size` bytes
/// (the picture's layout). A file that holds fewer is only found out on reading it.
struct FedFrame {
    PictureFormat picture;
    std::uint32_t size = 0;
    std::uint64_t hostTime = 0; ///< when the assistant took the frame, CLOCK_MONOTONIC nanoseconds
    ipc::UniqueFd pixels;
};

/// The keeper's side: starts `program --feed` (with `--assistant PATH` when one is given) and talks to it.
class FeedProcess {
public:
    /// Throws `std::system_error` when the program cannot be started.
    FeedProcess(const std::string& program, const std::string& assistant);
    /// Closes the pair, which ends the feed, and waits for it.
    ~FeedProcess();
    FeedProcess(const FeedProcess&) = delete;
    FeedProcess& operator=(const FeedProcess&) = delete;

    pid_t pid() const { return pid_; }
    /// For polling: readable when frames wait or the feed has ended.
    int socket() const { return socket_.get(); }

    /// Tells the feed whether somebody watches; it streams from the assistant only while somebody does.
    void setWatched(bool watched);
    /// Tells the feed which picture to make of the assistant's frames from now on (at first, A, R, G, B at 720 x 480).
    void setPicture(PictureFormat picture);

    /// The newest of the frames that wait, without blocking; older ones are dropped, since only the newest is
    /// shown, and so is every packet that is not a frame of a picture the camera can make. None when none waits.
    std::optional<FedFrame> takeNewest();

    /// The feed has closed its end: it ended.
    bool ended() const { return ended_; }

    /// Waits for the feed to end, and tells how it did ("exit status 0", "killed by Killed").
    std::string reap();

private:
    ipc::UniqueFd socket_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

/// The feed's body, on `keeper` (its end of the pair): streams from the assistant while the keeper says somebody
/// watches, and passes on each frame (the newest of those that queued) made into the picture the keeper asked for.
/// Starts the assistant when nobody serves it, as a camera plug-in does, and tries again 200 ms after the assistant
/// fails. Returns once the keeper has gone or `quitting` is set.
void runFeed(int keeper, const std::string& assistant, const std::atomic<bool>& quitting);

} // namespace plumora::camera
