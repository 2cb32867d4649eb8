#include "AssistantProcess.h"
#include "camera_plugin/AssistantConnection.h"
#include "ipc/FrameIntake.h"
#include "ipc/PluginProtocol.h"
#include "ipc/Wire.h"
#include "test_support/Commands.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace plumora::testing {
namespace {

TEST(AssistantProcess, AnswersAnIndependentClientOnEveryRequest)
{
    AssistantProcess assistant;
    // The script takes the assistant's descriptors away for one request.
    ::setenv("ASSISTANT_PID", std::to_string(assistant.pid()).c_str(), 1);
    const auto result = test_support::runPython({TEST_SOURCE_DIR "/test_requests.py"});
    ::unsetenv("ASSISTANT_PID");
    EXPECT_EQ(result.exitCode, 0) << result.output << assistant.log();
}

TEST(AssistantProcess, StartsTheApplicationOnceAndAgainAfterItEnded)
{
    // Whether the application runs is a question about all of this user's processes, so the scenario runs in a
    // process namespace of its own, where no other test's stand-in can be seen.
    if (test_support::run({"unshare", "--pid", "--fork", "--mount-proc", "true"}).exitCode != 0)
        GTEST_SKIP() << "No process namespace can be made here";
    test_support::TemporaryDirectory work;
    const auto result =
        test_support::run({"unshare", "--pid", "--fork", "--mount-proc", "/usr/bin/python3",
                           TEST_SOURCE_DIR "/test_launch.py", test_support::buildPath("bin/assistant"), work.path()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(AssistantProcess, RefusesAPeerOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Only root can act as another user";
    AssistantProcess assistant;
    const std::string folder = ipc::serviceFolder();
    const std::string path = ipc::servicePath(ipc::plugin::serviceName);
    // Only for this test: let the stranger reach the socket, so that the assistant itself must refuse it.
    ::chmod(std::filesystem::path(folder).parent_path().c_str(), 0711);
    ::chmod(folder.c_str(), 0711);
    ::chmod(path.c_str(), 0777);
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{AF_UNIX, {}};
        std::strcpy(address.sun_path, path.c_str());
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(3);
        std::uint8_t connect[36] = {};
        const std::uint32_t size = 36;
        const std::int32_t id = ipc::plugin::connectId;
        std::memcpy(connect + 4, &size, 4);
        std::memcpy(connect + 20, &id, 4);
        ::send(socket, connect, sizeof connect, MSG_NOSIGNAL);
        std::uint8_t reply[64];
        // Refused: the connection ends without an answer.
        ::_exit(::recv(socket, reply, sizeof reply, 0) <= 0 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(stranger, &status, 0);
    ::chmod(folder.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(assistant.log().find("Camera connection started"), std::string::npos);
}

TEST(AssistantProcess, ConnectionsThatEndLeaveNoThreadBehind)
{
    // A thread that meets another in malloc may get an arena of its own, 64 MB of address space that glibc keeps for
    // good; with one arena the assistant's size grows only by the stacks of threads not yet joined.
    ::setenv("MALLOC_ARENA_MAX", "1", 1);
    AssistantProcess assistant;
    ::unsetenv("MALLOC_ARENA_MAX");
    const auto connectAskAndLeave = [] {
        const ipc::UniqueFd connection = ipc::connectToService(ipc::frameIntakeServiceName);
        ipc::WireWriter request;
        request.append(static_cast<std::uint32_t>(ipc::FrameIntakeOp::isCameraCapturing))
            .append(std::uint32_t{7})
            .append(std::uint32_t{0});
        ASSERT_EQ(ipc::sendPacket(connection.get(), request.bytes()), 0);
        ipc::Packet reply;
        ASSERT_EQ(ipc::receivePacket(connection.get(), 64, reply), ipc::ReceiveStatus::packet);
        EXPECT_EQ(reply.bytes.size(), ipc::frameIntakeReplyHeaderSize + 1);
    };
    for (int n = 0; n < 5; ++n)
        connectAskAndLeave();
    const long before = assistant.mappedKilobytes();
    constexpr int connections = 60;
    for (int n = 0; n < connections; ++n)
        connectAskAndLeave();
    // Each thread left unjoined would keep its stack of several MB. A thread ends once its client has gone, and the
    // next connection joins those that have; on a loaded machine several are still ending when the loop is done, so
    // connect again for a while until they have been joined.
    constexpr long limit = 8 * 1024 * 4;
    long grown = assistant.mappedKilobytes() - before;
    for (int tries = 0; tries < 40 && grown >= limit; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        connectAskAndLeave();
        grown = assistant.mappedKilobytes() - before;
    }
    EXPECT_LT(grown, limit) << "after " << connections << " connections, from " << before << " kB";
}

TEST(AssistantProcess, ServesOneNameOnceAndExitsWith43ForASecond)
{
    AssistantProcess assistant;
    const auto second = test_support::run({assistant.program()});
    EXPECT_EQ(second.exitCode, 43);
    EXPECT_NE(second.output.find("bootstrap_check_in() failed"), std::string::npos);
}

} // namespace
} // namespace plumora::testing
