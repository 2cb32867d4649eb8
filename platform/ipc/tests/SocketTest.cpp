/*
 * Exercises service folders, listeners, packets, shared memory and detached programs against real
 * kernel objects. Tests that resolve a service name first hold a PrivateRuntimeFolder, so their
 * sockets and logs land in a throwaway folder. Expected failures pass through `errorOf`, which
 * turns a thrown error into an errno value to compare. Several tests change environment variables
 * of the whole process, so they cannot share it with tests running in parallel.
 */
#include "ipc/Socket.h"
#include "IpcTestSupport.h"
#include "ipc/SharedMemory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>

namespace plumora::ipc {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Gives the code of a thrown `std::system_error`, or 0 when the action returns normally. Other
// exception types pass through and fail the test.
int errorOf(auto&& action)
{
    try {
        action();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

TEST(ServiceFolder, IsPrivateUnderTheRuntimeFolderAndRefusesOneOthersCouldEnter)
{
    PrivateRuntimeFolder runtime;
    const std::string folder = serviceFolder();
    EXPECT_EQ(folder, runtime.path() + "/plumora");
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    ::chmod(folder.c_str(), 0755);
    // The folder exists by now, so this call meets mode 0755 and must refuse it rather than
    // quietly tighten it.
    EXPECT_EQ(errorOf([] { serviceFolder(); }), EACCES);
    ::rmdir(folder.c_str());
    // The link leads to a directory that exists, so a check that merely followed it would find a
    // folder there. The name was freed by `rmdir` first, because `symlink` fails on an existing
    // path.
    ASSERT_EQ(::symlink("/tmp", folder.c_str()), 0);
    EXPECT_EQ(errorOf([] { serviceFolder(); }), EACCES);
}

TEST(ServiceFolder, FallsBackToAnOwnedFolderInTheTemporaryFolder)
{
    // Held here for its destructor, which puts back the XDG_RUNTIME_DIR that the test unsets
    // below.
    PrivateRuntimeFolder runtime;
    test_support::TemporaryDirectory temporary;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    const std::string folder = serviceFolder();
    ::unsetenv("TMPDIR");
    // The user id keeps users apart in a shared temporary folder: for id 1000 the name ends in
    // "/plumora-1000".
    EXPECT_EQ(folder, temporary.path() + "/plumora-" + std::to_string(::geteuid()));
}

TEST(ServiceListener, HoldsItsNameAgainstASecondServerAndReplacesAStaleSocket)
{
    PrivateRuntimeFolder runtime;
    const std::string path = servicePath("service");
    // An ordinary file occupies the socket's path, so a plain `bind` would fail with EADDRINUSE;
    // the listener has to clear it away first.
    test_support::writeFile(path, "left behind by a server that died");
    {
        ServiceListener listener("service");
        EXPECT_EQ(errorOf([] { ServiceListener("service"); }), EADDRINUSE);
        // A connection to a listening Unix socket completes from its backlog, so one thread can
        // connect first and accept afterwards.
        UniqueFd client = connectToService("service");
        UniqueFd served = listener.accept();
        ASSERT_TRUE(served);
        EXPECT_TRUE(peerIsOurUser(served.get()));
    }
    // The listener's end took the socket file with it, hence ENOENT and not ECONNREFUSED. The name
    // is then free for a new listener.
    EXPECT_EQ(errorOf([] { connectToService("service"); }), ENOENT);
    ServiceListener again("service");
}

TEST(ServiceListener, TakesTheSocketTheServiceManagerHandedOverAndLeavesItsFile)
{
    PrivateRuntimeFolder runtime;
    const std::string path = servicePath("handed");
    // The service manager's socket, at some descriptor from 3 on; LISTEN_FDS counts every one up to it.
    UniqueFd handed(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(handed.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(handed.get(), 4), 0);
    ASSERT_GE(handed.get(), 3);
    // Descriptors are counted from 3, so a socket at 7 gives 5, covering 3 to 7.
    const std::string count = std::to_string(handed.get() - 3 + 1);

    // The order of the passes matters. The first takes over the bound socket and leaves its file
    // behind; the second, whose LISTEN_PID names another process, must ignore the variables,
    // replace that leftover file with a socket of its own and remove it at the end.
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "for us" : "for another process");
        ::setenv("LISTEN_PID", std::to_string(ours ? ::getpid() : ::getpid() + 1).c_str(), 1);
        ::setenv("LISTEN_FDS", count.c_str(), 1);
        {
            ServiceListener listener("handed");
            EXPECT_EQ(listener.inherited(), ours);
            EXPECT_EQ(listener.fd() == handed.get(), ours);
            const UniqueFd client = connectToService("handed");
            EXPECT_TRUE(listener.accept());
            // Giving up ownership keeps the descriptor from being closed twice, once by the
            // listener and once by `handed`.
            if (ours)
                (void)handed.release(); // the listener owns it now
        }
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status) == 0, ours) << "the handed-over socket's file stays";
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
}

TEST(ServiceListener, RefusesAPeerOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Only root can act as another user";
    PrivateRuntimeFolder runtime;
    ::chmod(runtime.path().c_str(), 0755);
    ServiceListener listener("service");
    // The folder must stay private; it is opened to the stranger for this test only.
    const std::string folder = serviceFolder();
    ::chmod(folder.c_str(), 0711);
    ::chmod(listener.path().c_str(), 0777);
    // The child leaves through `_exit` on each path, so it runs none of the exit handlers and
    // flushes none of the output buffers it inherited. Its exit code tells the failed step: 2 for
    // changing user, 3 for connecting, 4 for receiving anything but an end of stream.
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        // The group has to change first, since a process that has given up root may no longer set
        // it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        sockaddr_un address{AF_UNIX, {}};
        std::strcpy(address.sun_path, listener.path().c_str());
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(3);
        char byte;
        // A refused peer sees its connection closed without a word.
        ::_exit(::recv(socket.get(), &byte, 1, 0) == 0 ? 0 : 4);
    }
    int status = 0;
    ::fcntl(listener.fd(), F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The child's `recv` waits until its connection is closed, so the parent keeps accepting while
    // the child lives. Non-blocking mode brings each round back to `waitpid` when no connection is
    // queued.
    while (::waitpid(stranger, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        EXPECT_FALSE(listener.accept());
    ::chmod(folder.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Packets, CarryBytesAndDescriptorsAndReportWhatDidNotFit)
{
    auto [left, right] = seqpacketPair();
    // This pair only supplies a descriptor to send along; no data passes through it.
    auto [extraA, extraB] = seqpacketPair();
    const auto hello = bytesOf("hello, assistant");
    const int fds[] = {extraA.get(), STDIN_FILENO};
    ASSERT_EQ(sendPacket(left.get(), hello, fds), 0);

    Packet packet;
    ASSERT_EQ(receivePacket(right.get(), 64, packet), ReceiveStatus::packet);
    EXPECT_EQ(packet.bytes, hello);
    ASSERT_EQ(packet.fds.size(), 2u);
    // Close-on-exec keeps a received descriptor from leaking into programs started later.
    EXPECT_EQ(::fcntl(packet.fds[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_FALSE(packet.truncated);

    ASSERT_EQ(sendPacket(left.get(), hello), 0);
    // The message has 16 bytes, so a limit of 5 keeps "hello" and sets the flag.
    ASSERT_EQ(receivePacket(right.get(), 5, packet), ReceiveStatus::packet);
    EXPECT_TRUE(packet.truncated);
    EXPECT_EQ(packet.bytes.size(), 5u);

    // The 11 bytes cut off above are gone, as a sequenced-packet socket drops the rest of a
    // message. The queue is therefore empty, and without MSG_DONTWAIT this call would block
    // forever.
    EXPECT_EQ(receivePacket(right.get(), 64, packet, MSG_DONTWAIT), ReceiveStatus::wouldBlock);
    left.reset();
    EXPECT_EQ(receivePacket(right.get(), 64, packet), ReceiveStatus::endOfStream);
    // Getting EPIPE back also shows that the send raised no SIGPIPE, whose default action would
    // end the test program.
    EXPECT_EQ(sendPacket(right.get(), hello), EPIPE);
}

TEST(Packets, SendWithinGivesUpOnAReaderThatFellBehind)
{
    auto [writer, reader] = seqpacketPair();
    useSmallestSendBuffer(writer.get());
    std::vector<std::uint8_t> message(144);
    int queued = 0;
    // Nothing is read meanwhile, so the loop ends at the first send that finds the queue full. The
    // timed sends below depend on that state.
    while (sendPacket(writer.get(), message, {}, MSG_DONTWAIT) == 0)
        ++queued;
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, 64) << "the smallest queue must hold only a few frames";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sendWithin(writer.get(), message, {}, std::chrono::milliseconds(15)), EAGAIN);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(15));
    // The lower bound proves that the call really waited; the upper one leaves a busy machine
    // ample slack over the 15 ms.
    EXPECT_LT(waited, std::chrono::milliseconds(200));

    Packet packet;
    // Taking one frame out makes room, so the same call that just timed out now succeeds.
    ASSERT_EQ(receivePacket(reader.get(), 256, packet), ReceiveStatus::packet);
    EXPECT_EQ(sendWithin(writer.get(), message, {}, std::chrono::milliseconds(15)), 0);
}

TEST(SharedMemory, SealedMemoryCannotChangeAndAPeersIsReadWithinBounds)
{
    // 10,000 bytes do not fill their last 4,096-byte page. One byte more would still lie inside
    // the mapping, so the refusals of `size() + 1` below must come from comparing with the file's
    // size.
    std::vector<std::uint8_t> bytes(10000);
    std::iota(bytes.begin(), bytes.end(), 0);
    UniqueFd sealed = sealedMemory(bytes);
    EXPECT_LT(::pwrite(sealed.get(), "x", 1, 0), 0);
    EXPECT_NE(::ftruncate(sealed.get(), 10), 0);
    {
        SealedView view(sealed.get(), bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), view.bytes().begin()));
    }
    EXPECT_EQ(readMemory(sealed.get(), bytes.size(), bytes.size()), bytes);
    // The cap of 1 MiB is ample here, so only the file's length can cause the refusal; the next
    // check reverses this, with a valid length and a cap of 100.
    EXPECT_FALSE(readMemory(sealed.get(), bytes.size() + 1, 1 << 20)) << "beyond the file's end";
    EXPECT_FALSE(readMemory(sealed.get(), bytes.size(), 100)) << "beyond the cap";

    // This memory carries no seals, so its holder could still write to it or shrink it under a
    // reader; a view must refuse it even though the size matches.
    UniqueFd loose(::memfd_create("loose", MFD_CLOEXEC));
    ASSERT_EQ(::ftruncate(loose.get(), 4096), 0);
    EXPECT_EQ(errorOf([&] { SealedView(loose.get(), 4096); }), EPERM);
    EXPECT_EQ(errorOf([&] { SealedView(sealed.get(), bytes.size() + 1); }), EPERM);
}

TEST(StartDetached, RunsTheProgramOutsideOurFamily)
{
    test_support::TemporaryDirectory folder;
    const std::string marker = folder / "ran";
    ASSERT_TRUE(startDetached("/bin/sh", {"-c", "echo $PPID > " + marker}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string parent;
    // The marker is missing at first, which makes `readFile` throw, and then empty between the
    // shell's opening and writing it. Both cases mean trying again.
    while (parent.empty() && std::chrono::steady_clock::now() < deadline) {
        try {
            parent = test_support::readFile(marker);
        } catch (const std::exception&) {
        }
    }
    ASSERT_FALSE(parent.empty());
    // The shell reports its parent's process id; a different one from ours means it is not our
    // direct child.
    EXPECT_NE(std::stoi(parent), ::getpid());
    EXPECT_FALSE(startDetached(folder / "missing", {}));
}

TEST(StartDetached, AStartedServicePrintsIntoItsLogBesideItsSocket)
{
    PrivateRuntimeFolder runtime;
    test_support::TemporaryDirectory folder;
    const std::string program = folder / "speaker";
    // `cat` ends only at the end of its input. With an input that stayed open, "done" would never
    // reach the log.
    test_support::writeFile(program, "#!/bin/sh\necho out; echo err >&2; cat; echo done\n");
    ::chmod(program.c_str(), 0700);
    // The log is named after the program's file, "speaker", and not after the service name asked
    // for below.
    const std::string log = serviceFolder() + "/speaker.log";
    test_support::writeFile(log, "earlier\n");

    // Nobody serves the name, so the program is started and waited for in vain.
    EXPECT_EQ(errorOf([&] { connectOrStart("nobody.serves.this", program, std::chrono::milliseconds(300)); }), ENOENT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The program runs on independently of the failed connect, so its last line is awaited before
    // the whole text is compared.
    while (test_support::readFile(log).find("done") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test_support::readFile(log), "earlier\nout\nerr\ndone\n") << "appended, reading nothing";

    EXPECT_FALSE(startDetached(program, {}, folder / "no/such/folder.log"));
}

} // namespace
} // namespace plumora::ipc
