#include "ipc/FrameIntake.h"
#include "IpcTestSupport.h"
#include "ipc/Socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace plumora::ipc {
namespace {

std::optional<std::string> sendAndWait(FrameIntakeClient& client, std::uint8_t firstByte)
{
    std::vector<std::uint8_t> frame(1000, 7);
    frame[0] = firstByte;
    std::promise<std::optional<std::string>> answer;
    client.sendData(frame, [&](std::optional<std::string> text) { answer.set_value(std::move(text)); });
    return answer.get_future().get();
}

TEST(FrameIntakeClient, StartsTheAssistantCompletesWhatADroppedConnectionOwedAndReconnects)
{
    PrivateRuntimeFolder runtime;
    {
        // The socket file of an assistant that died: connecting is refused, which starts a new one.
        const UniqueFd dead(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        sockaddr_un address{AF_UNIX, {}};
        const std::string path = servicePath(frameIntakeServiceName);
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    FrameIntakeClient client({.assistantProgram = TEST_SOURCE_DIR "/fake_assistant.py"});

    EXPECT_EQ(sendAndWait(client, 1), "frames: 1, capturing: 1");
    EXPECT_EQ(sendAndWait(client, 0), std::nullopt) << "the connection ended before the answer";
    EXPECT_EQ(sendAndWait(client, 1), "frames: 3, capturing: 1") << "the next message connects again";

    std::promise<std::optional<bool>> capturing;
    client.isCameraCapturing([&](std::optional<bool> value) { capturing.set_value(value); });
    EXPECT_EQ(capturing.get_future().get(), false);
}

TEST(FrameIntakeClient, CloseCompletesWhatIsOwedAndEndsTheLinkForGood)
{
    PrivateRuntimeFolder runtime;
    ServiceListener silent(frameIntakeServiceName); // takes connections and never answers
    FrameIntakeClient client({.assistantProgram = runtime.path() + "/missing"});
    std::promise<std::optional<std::string>> owed;
    client.sendData(std::vector<std::uint8_t>(8, 1), [&](std::optional<std::string> text) { owed.set_value(text); });
    const UniqueFd connection = silent.accept();
    ASSERT_TRUE(connection);

    client.close();
    auto answer = owed.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "completed before close returns";
    EXPECT_EQ(answer.get(), std::nullopt);
    EXPECT_EQ(sendAndWait(client, 1), std::nullopt);
    ::fcntl(silent.fd(), F_SETFL, O_NONBLOCK);
    EXPECT_FALSE(silent.accept()) << "a closed link does not connect again";
}

TEST(FrameIntakeClient, FailsAtOnceWhenNoAssistantCanBeStarted)
{
    PrivateRuntimeFolder runtime;
    FrameIntakeClient client(
        {.assistantProgram = runtime.path() + "/missing", .patience = std::chrono::milliseconds(200)});
    EXPECT_EQ(sendAndWait(client, 0), std::nullopt);
}

} // namespace
} // namespace plumora::ipc
