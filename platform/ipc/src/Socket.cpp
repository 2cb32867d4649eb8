/*
 * Gives local services their paths, listeners, connections and messages over Unix sockets of the
 * SOCK_SEQPACKET kind, where each send arrives as one message and may carry descriptors. A service
 * name becomes a socket path in a folder private to the user. The server claims that path by a
 * lock before it touches the socket file, and a client connects to it, starting the program if
 * nobody answers. Both sides check that the other runs as the same user. Setting up reports
 * failures by std::system_error, while sending and receiving report them by their results.
 */
#include "ipc/Socket.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace plumora::ipc {
namespace {

constexpr int listenBacklog = 16;
// Sizes the control buffers on both sides: sendPacket refuses a ninth descriptor, and
// receivePacket marks the packet when the kernel had to leave some out.
constexpr size_t mostDescriptorsPerPacket = 8;

[[noreturn]] void raise(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

/// Makes the folder when missing and refuses one that another user could enter or replace.
void ensurePrivateFolder(const std::string& folder)
{
    // A folder that exists already is no error here; the checks below decide whether it will do.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        raise(errno, "Cannot make " + folder);
    // lstat does not follow a symbolic link, so a link in place of the folder is refused as not
    // being a directory.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0)
        raise(errno, "Cannot look at " + folder);
    // The mode must match exactly: a folder of our own with 0755 is refused too.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 0777) != 0700)
        raise(EACCES, folder + " is not a private folder of this user");
}

sockaddr_un socketAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero has to fit as well. With the 108 bytes that Linux has here, a path of
    // 107 characters passes and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path)
        raise(ENAMETOOLONG, "Socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

UniqueFd seqpacketSocket()
{
    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket)
        raise(errno, "Cannot make a socket");
    return socket;
}

/// The listening socket bound to `path` among those that the service manager handed over (LISTEN_FDS, starting at
/// descriptor 3, for the process LISTEN_PID), or none.
UniqueFd inheritedListener(const std::string& path)
{
    constexpr int firstInherited = 3;
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    // The variables are inherited by child processes, so they count only when they name this very
    // process.
    if (!pid || !count || std::strtol(pid, nullptr, 10) != ::getpid())
        return {};
    const long fds = std::strtol(count, nullptr, 10);
    // With LISTEN_FDS=2 this looks at descriptors 3 and 4. With a count of 64 or more it looks at
    // none.
    for (int fd = firstInherited; fd < firstInherited + fds && fds < 64; ++fd) {
        sockaddr_un address{};
        socklen_t size = sizeof address;
        int type = 0;
        socklen_t typeSize = sizeof type;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sun_family != AF_UNIX ||
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_SEQPACKET)
            continue;
        // A path that fills the whole array has no terminating zero, hence the bounded length.
        const size_t length = strnlen(address.sun_path, sizeof address.sun_path);
        // From here on this process owns the descriptor. The flag keeps programs started later
        // from inheriting the listener.
        if (std::string_view(address.sun_path, length) == path) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            return UniqueFd(fd);
        }
    }
    return {};
}

} // namespace

// For user 1000 this gives /run/user/1000/plumora when XDG_RUNTIME_DIR is /run/user/1000, and
// /tmp/plumora-1000 when neither variable holds an absolute path. The user id keeps users apart in
// a shared temporary folder. The folder is made if missing, so even asking for the path can throw.
std::string serviceFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (runtime && *runtime == '/') {
        folder = std::string(runtime) + "/plumora";
    } else {
        const char* temporary = std::getenv("TMPDIR");
        folder = std::string(temporary && *temporary == '/' ? temporary : "/tmp") + "/plumora-" +
                 std::to_string(::geteuid());
    }
    ensurePrivateFolder(folder);
    return folder;
}

std::string servicePath(std::string_view serviceName)
{
    return serviceFolder() + '/' + std::string(serviceName);
}

// With a runtime folder the path lies beside the service folder, not in it, and nothing is made.
// Otherwise the service folder is made as a side effect.
std::string applicationInstancePath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime == '/' ? std::string(runtime) + "/plumora-instance" : serviceFolder() + "/instance";
}

// A failed query counts as another user.
bool peerIsOurUser(int socket)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && size == sizeof credentials &&
           credentials.uid == ::geteuid();
}

std::pair<UniqueFd, UniqueFd> seqpacketPair()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        raise(errno, "Cannot make a socket pair");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void useSmallestSendBuffer(int socket)
{
    const int smallest = 1; // the kernel raises it to its minimum
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
}

ServiceListener::ServiceListener(std::string_view serviceName) : path_(servicePath(serviceName))
{
    const std::string lockPath = path_ + ".lock";
    // Opened apart from the socket file, because that one is deleted and made anew while the lock
    // must stay on one and the same file.
    lock_ = UniqueFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_)
        raise(errno, "Cannot open " + lockPath);
    // Does not wait: a second server learns at once, by EADDRINUSE, that the name is taken.
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0)
        raise(errno == EWOULDBLOCK ? EADDRINUSE : errno, "Another server holds " + path_);

    // A socket that the service manager listens on for us, starting us when a client comes, is taken as it is.
    socket_ = inheritedListener(path_);
    // The socket file belongs to the service manager then, so the destructor leaves it in place
    // for the next start.
    if (socket_) {
        inherited_ = true;
        return;
    }
    // Holding the lock, any socket file left here belongs to a server that has gone.
    ::unlink(path_.c_str());
    socket_ = seqpacketSocket();
    const sockaddr_un address = socketAddress(path_);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        raise(errno, "Cannot bind " + path_);
    if (::listen(socket_.get(), listenBacklog) != 0)
        raise(errno, "Cannot listen on " + path_);
}

// The members go after this body, so the lock is still held while the socket file is removed, and
// a successor's file cannot be hit. The lock file stays: were it deleted, two servers could hold
// locks on different files of the same name.
ServiceListener::~ServiceListener()
{
    if (socket_ && !inherited_)
        ::unlink(path_.c_str());
}

// Returns the next connection from our own user. Others are closed and the wait goes on. An error
// other than an interruption or a client that has already left gives an empty descriptor, as does
// a non-blocking listener with nobody waiting.
UniqueFd ServiceListener::accept()
{
    for (;;) {
        UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return {};
        }
        if (peerIsOurUser(connection.get()))
            return connection;
    }
}

UniqueFd connectToService(std::string_view serviceName)
{
    UniqueFd socket = seqpacketSocket();
    const sockaddr_un address = socketAddress(servicePath(serviceName));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        raise(errno, "Cannot connect to " + std::string(serviceName));
    // Checked before anything is sent, so a foreign server gets no message from us.
    if (!peerIsOurUser(socket.get()))
        raise(EACCES, std::string(serviceName) + " is served by another user");
    return socket;
}

// Tries to connect about every 10 ms until it succeeds, `patience` has run out or `stop` is
// requested. The program is started at most once per call, after the first failure. With a
// patience of zero that failure is thrown and nothing is started.
UniqueFd connectOrStart(std::string_view serviceName, const std::string& program, std::chrono::milliseconds patience,
                        std::stop_token stop)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool started = false;
    for (;;) {
        if (stop.stop_requested())
            raise(ECANCELED, "Gave up connecting to " + std::string(serviceName));
        try {
            return connectToService(serviceName);
        } catch (const std::system_error& error) {
            // ENOENT means there is no socket file, ECONNREFUSED that a file is there but nobody
            // listens. Only these can pass once a server runs, so other errors are thrown at once.
            const int code = error.code().value();
            if ((code != ENOENT && code != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline)
                throw;
        }
        if (!started) {
            started = true;
            // A service outlives whoever started it: what it prints goes to its log beside its socket, not into
            // the terminal of the program that happened to start it first.
            const std::string name = program.substr(program.rfind('/') + 1);
            if (!startDetached(program, {}, serviceFolder() + '/' + name + ".log"))
                raise(ENOENT, "Cannot start " + program);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Forks twice: the middle process ends at once and is reaped here, so the program is no child of
// the caller, who never has to wait for it. Returns true only if the program was really executed.
bool startDetached(const std::string& program, const std::vector<std::string>& arguments, const std::string& output)
{
    // Everything the children use is prepared here: after fork only async-signal-safe calls are allowed.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // With no output named both stay empty, and the program keeps the standard streams of the
    // caller.
    UniqueFd input, log;
    if (!output.empty()) {
        input = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        log = UniqueFd(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!input || !log)
            return false;
    }

    // Tells whether execv worked. Success closes the child's write end by O_CLOEXEC, and the
    // reader gets 0 bytes; after a failure the child writes one byte, and the reader gets 1.
    int executed[2];
    if (::pipe2(executed, O_CLOEXEC) != 0)
        return false;
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(executed[0]);
        ::close(executed[1]);
        return false;
    }
    if (middle == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            // A session and process group of its own, led by the program.
            ::setsid();
            if (!log || (::dup2(input.get(), STDIN_FILENO) >= 0 && ::dup2(log.get(), STDOUT_FILENO) >= 0 &&
                         ::dup2(log.get(), STDERR_FILENO) >= 0))
                ::execv(program.c_str(), argv.data());
            const char failed = 1;
            [[maybe_unused]] const auto written = ::write(executed[1], &failed, 1);
            ::_exit(127);
        }
        ::close(executed[1]);
        // The pipe closes without a byte once the program runs: only then is it seen under its own name.
        char failed = 0;
        // The middle process closed its own write end above, or this read would never see the end.
        // A failed second fork counts as a byte received, that is, as a failure.
        const ssize_t count = child > 0 ? ::read(executed[0], &failed, 1) : 1;
        // Ends by the bare system call: its status must say only whether the program started, and an exit hook
        // (a sanitizer's, which reports the threads the parent had when it forked) could change it.
        ::syscall(SYS_exit_group, count == 0 ? 0 : 1);
        ::_exit(1);
    }
    ::close(executed[0]);
    ::close(executed[1]);
    // Both pipe ends are closed before this wait: a write end left open here would keep the middle
    // process reading while we wait for it.
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ownProgramFolder()
{
    char path[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned size.
    // /opt/app/tool gives /opt/app.
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0)
        return ".";
    std::string folder(path, static_cast<size_t>(size));
    return folder.substr(0, folder.rfind('/'));
}

// Takes one whole message. What goes beyond `capacity` is lost and marks the packet as truncated,
// so a caller has to look at that flag before trusting the length.
ReceiveStatus receivePacket(int socket, size_t capacity, Packet& packet, int flags)
{
    packet.bytes.resize(capacity);
    packet.fds.clear();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * mostDescriptorsPerPacket)];
    iovec vector{packet.bytes.data(), capacity};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    ssize_t size;
    do
        size = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    while (size < 0 && errno == EINTR);
    if (size < 0) {
        packet.bytes.clear();
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveStatus::wouldBlock : ReceiveStatus::failed;
    }

    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        // The length includes the header. On a 64-bit system two descriptors give 24 bytes, less
        // 16 for the header, divided by 4: 2.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            // Taken over even when the bytes were cut: the kernel has already opened these
            // descriptors in this process, and someone has to own them.
            packet.fds.emplace_back(fd);
        }
    }
    packet.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    packet.controlTruncated = (message.msg_flags & MSG_CTRUNC) != 0;
    // SOCK_SEQPACKET reports the end of the stream as an empty read; an empty packet cannot be told apart, and no
    // message of ours is empty.
    if (size == 0 && packet.fds.empty() && !packet.truncated) {
        packet.bytes.clear();
        return ReceiveStatus::endOfStream;
    }
    packet.bytes.resize(static_cast<size_t>(size));
    return ReceiveStatus::packet;
}

// Returns 0 or the errno value. The receiver gets duplicates, so the caller keeps its own
// descriptors and still has to close them.
int sendPacket(int socket, std::span<const std::uint8_t> bytes, std::span<const int> fds, int flags)
{
    iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * mostDescriptorsPerPacket)];
    if (!fds.empty()) {
        if (fds.size() > mostDescriptorsPerPacket)
            return EINVAL;
        message.msg_control = control;
        // The buffer length counts the padding, while cmsg_len below does not: 24 against 20 bytes
        // for one descriptor on a 64-bit system.
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        // Without MSG_NOSIGNAL a peer that has gone would end this process by SIGPIPE; with it the
        // caller gets EPIPE.
        if (::sendmsg(socket, &message, flags | MSG_NOSIGNAL) >= 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// Sends at least once, even with a timeout of zero, and repeats only while the queue or the
// kernel's buffers are full. Running out of time gives EAGAIN in both cases.
int sendWithin(int socket, std::span<const std::uint8_t> bytes, std::span<const int> fds,
               std::chrono::microseconds timeout)
{
    constexpr auto pollInterval = std::chrono::microseconds(250);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const int error = sendPacket(socket, bytes, fds, MSG_DONTWAIT);
        if (error != EAGAIN && error != ENOBUFS)
            return error;
        if (std::chrono::steady_clock::now() >= deadline)
            return EAGAIN;
        std::this_thread::sleep_for(pollInterval);
    }
}

} // namespace plumora::ipc
