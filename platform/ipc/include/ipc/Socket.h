#pragma once

// Local services: SOCK_SEQPACKET sockets, named as the service, in a folder that only this user can enter.
// One packet is one message, and descriptors travel beside it.

#include "ipc/Fd.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace plumora::ipc {

/// The folder of the service sockets: "plumora" under $XDG_RUNTIME_DIR, else "plumora-<uid>" in the temporary
/// folder. It is made with mode 0700 when missing; one that is not a folder of ours with mode 0700 is refused with
/// `std::system_error` (EACCES), since another user could then bind or read our sockets.
std::string serviceFolder();

/// The socket path of a service: its name in `serviceFolder()`.
std::string servicePath(std::string_view serviceName);

/// The socket on which the running application listens for later starts: "plumora-instance" in $XDG_RUNTIME_DIR,
/// else "instance" in `serviceFolder()`. One per runtime folder, so each login session has its own application.
std::string applicationInstancePath();

/// Whether the process at the other end of a connected socket runs as our user.
bool peerIsOurUser(int socket);

/// Two connected SOCK_SEQPACKET ends, both close-on-exec.
std::pair<UniqueFd, UniqueFd> seqpacketPair();

/// Makes the kernel's send queue of a socket as small as it allows, so that a reader that falls behind makes the
/// writer's sends fail soon instead of piling up hundreds of megabytes of frames.
void useSmallestSendBuffer(int socket);

/// Serves one name. Holds a lock beside the socket so that a second server of the same name fails instead of
/// stealing it; a socket file left by a server that died is removed. Started by the user's service manager on a
/// socket it listens on (LISTEN_PID and LISTEN_FDS name the descriptors it passed), the server takes the socket
/// bound to the service's path from those, and leaves its file in place when it ends.
class ServiceListener {
public:
    /// Throws `std::system_error`: EADDRINUSE when another server holds the name.
    explicit ServiceListener(std::string_view serviceName);
    ~ServiceListener();
    ServiceListener(ServiceListener&&) = default;
    ServiceListener& operator=(ServiceListener&&) = default;

    /// The socket came from the service manager.
    bool inherited() const { return inherited_; }

    int fd() const { return socket_.get(); }
    const std::string& path() const { return path_; }

    /// The next connection, or none when the peer is not our user (it is closed at once) or, on a non-blocking
    /// listener, when none waits.
    UniqueFd accept();

private:
    std::string path_;
    UniqueFd lock_;
    UniqueFd socket_;
    bool inherited_ = false;
};

/// Connects to a service. Throws `std::system_error` with the errno of connect (ENOENT, ECONNREFUSED, ...).
UniqueFd connectToService(std::string_view serviceName);

/// Connects to a service and, when nobody serves it (ENOENT or ECONNREFUSED), starts `program` detached, its output
/// appended to "NAME.log" (NAME: the program's file name) in the services' folder, and tries again until `patience`
/// has passed. A server that runs as another user is refused (EACCES). A stop asked for
/// through `stop` ends the wait within a few milliseconds (ECANCELED).
UniqueFd connectOrStart(std::string_view serviceName, const std::string& program,
                        std::chrono::milliseconds patience = std::chrono::seconds(5), std::stop_token stop = {});

/// Starts a program with arguments, without a shell, in a session of its own whose parent is not us, so that it
/// outlives us and never becomes our zombie. Returns once the program has been executed (or could not be).
/// Returns false when it could not be started. With an `output` path the program reads nothing and its standard
/// output and error are appended to that file; without one it shares ours.
bool startDetached(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& output = {});

/// The folder of the running program.
std::string ownProgramFolder();

struct Packet {
    std::vector<std::uint8_t> bytes;
    std::vector<UniqueFd> fds;     ///< In the order of SCM_RIGHTS, close-on-exec.
    bool truncated = false;        ///< The packet was larger than the buffer (MSG_TRUNC).
    bool controlTruncated = false; ///< Some descriptors were lost (MSG_CTRUNC).
};

enum class ReceiveStatus { packet, endOfStream, wouldBlock, failed };

/// Receives one packet into a buffer of `capacity` bytes; `flags` may add MSG_DONTWAIT.
ReceiveStatus receivePacket(int socket, size_t capacity, Packet& packet, int flags = 0);

/// Sends one packet with descriptors; returns 0 or the errno. Never raises SIGPIPE.
int sendPacket(int socket, std::span<const std::uint8_t> bytes, std::span<const int> fds = {}, int flags = 0);

/// Sends without blocking, trying again while the queue is full until `timeout` has passed; returns 0 or the errno
/// (EAGAIN once the time is up). A blocking send time-out overshoots by several milliseconds, and the socket only
/// reports room after most of its queue has been read, so the queue is polled.
int sendWithin(int socket, std::span<const std::uint8_t> bytes, std::span<const int> fds,
               std::chrono::microseconds timeout);

} // namespace plumora::ipc
