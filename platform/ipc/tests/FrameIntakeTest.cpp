/*
 * Runs the client against real sockets, served by a scripted assistant, by a listener in the test
 * or by nobody. The helpers turn a completion into a future and note on which thread it ran, which
 * tells a request that failed at once from one that was sent and completed later by the client's
 * thread. Each test makes its runtime folder before its client, so the client is destroyed while
 * the folder object still exists.
 */
#include "ipc/FrameIntake.h"
#include "IpcTestSupport.h"
#include "ipc/Socket.h"
#include "ipc/Wire.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <future>

#include <fcntl.h>

namespace plumora::ipc {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> frameStartingWith(std::uint8_t firstByte)
{
    // A fixed size, so that the client can use its frame memory again. Only the first byte
    // differs, and the tests choose the scripted assistant's behaviour by it.
    std::vector<std::uint8_t> frame(1000, 7);
    frame[0] = firstByte;
    return frame;
}

/// An answer, and whether it came at once on the caller's thread, as it does when the request was not sent.
template <class Value>
struct Answer {
    std::optional<Value> value;
    bool atOnce = false;
};

/// Makes one call: `call(reply)` passes `reply` as the completion.
template <class Value, class Call>
std::shared_future<Answer<Value>> answerOf(Call call)
{
    // The completion shares ownership of the promise, as it may run long after this function has
    // returned. A second completion of the same call would make set_value throw.
    auto answer = std::make_shared<std::promise<Answer<Value>>>();
    std::shared_future<Answer<Value>> future = answer->get_future().share();
    call([answer, caller = std::this_thread::get_id()](std::optional<Value> value) {
        answer->set_value({std::move(value), std::this_thread::get_id() == caller});
    });
    return future;
}

/// Calls until the client has its connection (until then each call fails at once) and returns the first call
/// that was sent, or the last that was not when no connection came within 10 s.
template <class Value, class Call>
std::shared_future<Answer<Value>> answerWhenLinked(Call call)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::shared_future<Answer<Value>> future = answerOf<Value>(call);
        // A call still open, or completed on another thread, was sent. One that was completed on
        // this thread was not, and is made again.
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready || !future.get().atOnce ||
            Clock::now() > deadline)
            return future;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

auto sending(FrameIntakeClient& client, std::uint8_t firstByte)
{
    // Keeps only a reference, so the client must outlive the callable. Each call builds a new
    // frame, which lets answerWhenLinked repeat it.
    return [&client, firstByte](FrameIntakeClient::DataReply reply) {
        client.sendData(frameStartingWith(firstByte), std::move(reply));
    };
}

auto askingCapturing(FrameIntakeClient& client)
{
    return [&client](FrameIntakeClient::CapturingReply reply) { client.isCameraCapturing(std::move(reply)); };
}

template <class Value>
bool failedAtOnceWithNone(const std::shared_future<Answer<Value>>& answer)
{
    // Asks for readiness first, because get would block on a call that is still open.
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready && answer.get().atOnce &&
           !answer.get().value;
}

std::optional<std::string> sentAnswer(FrameIntakeClient& client, std::uint8_t firstByte)
{
    // Waits without limit for the answer once the frame was sent; the 10 s apply only to getting a
    // connection.
    const Answer<std::string> answer = answerWhenLinked<std::string>(sending(client, firstByte)).get();
    EXPECT_FALSE(answer.atOnce) << "no connection was made";
    return answer.value;
}

/// A program that notes each of its starts in `starts` beside it and ends at once, as an assistant that crashes.
std::string crashingAssistant(const std::string& folder)
{
    const std::string program = folder + "/crashing";
    // The stream is a temporary, closed at the end of this statement: a script still open for
    // writing could not be executed.
    std::ofstream(program) << "#!/bin/sh\necho start >> '" << folder << "/starts'\nexit 1\n";
    ::chmod(program.c_str(), 0755);
    return program;
}

int startsOf(const std::string& folder)
{
    // Before the first start there is no such file, which counts as 0.
    std::ifstream log(folder + "/starts");
    int count = 0;
    for (std::string line; std::getline(log, line);)
        ++count;
    return count;
}

/// Leaves the socket file of an assistant that died: connecting to it is refused.
void leaveDeadSocket()
{
    // Bound but never made to listen. Closing the descriptor leaves the file in place, so
    // connecting gives ECONNREFUSED and not ENOENT.
    const UniqueFd dead(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un address{AF_UNIX, {}};
    const std::string path = servicePath(frameIntakeServiceName);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

TEST(FrameIntakeClient, StartsTheAssistantCompletesWhatADroppedConnectionOwedAndReconnects)
{
    PrivateRuntimeFolder runtime;
    leaveDeadSocket(); // connecting is refused, which starts a new assistant
    FrameIntakeClient client({.assistantProgram = TEST_SOURCE_DIR "/fake_assistant.py"});

    // The refused first try starts the script, and sentAnswer repeats the call until the link is
    // up.
    EXPECT_EQ(sentAnswer(client, 1), "frames: 1, capturing: 1");
    EXPECT_EQ(sentAnswer(client, 0), std::nullopt) << "the connection ended before the answer";
    // A count of 3 takes in the frame that got no answer, so the assistant reached again must be
    // the one that counted before.
    EXPECT_EQ(sentAnswer(client, 1), "frames: 3, capturing: 1") << "a later message connects again";
    // Made once without retries, as the connection is up by now. A failed call would give none,
    // which does not equal false.
    EXPECT_EQ(answerOf<bool>(askingCapturing(client)).get().value, false);
}

TEST(FrameIntakeClient, CloseCompletesWhatIsOwedAndEndsTheLinkForGood)
{
    PrivateRuntimeFolder runtime;
    // Connections queue up in the backlog, so the client can connect and send before accept is
    // called below.
    ServiceListener silent(frameIntakeServiceName); // takes connections and never answers
    FrameIntakeClient client({.assistantProgram = runtime.path() + "/missing"});
    const std::shared_future<Answer<std::string>> owed = answerWhenLinked<std::string>(sending(client, 1));
    const UniqueFd connection = silent.accept();
    ASSERT_TRUE(connection);

    client.close();
    // A wait of zero is enough: close joins the thread, which completes everything owed before it
    // ends.
    ASSERT_EQ(owed.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "completed before close returns";
    EXPECT_FALSE(owed.get().atOnce) << "it was sent";
    EXPECT_EQ(owed.get().value, std::nullopt);
    EXPECT_TRUE(answerOf<std::string>(sending(client, 1)).get().atOnce);
    ::fcntl(silent.fd(), F_SETFL, O_NONBLOCK);
    // Without O_NONBLOCK this accept would wait for good when, as expected, no second connection
    // comes.
    EXPECT_FALSE(silent.accept()) << "a closed link does not connect again";
}

TEST(FrameIntakeClient, WhileNoAssistantCanBeHadCallsFailAtOnceAndCloseDoesNotWait)
{
    // The three ways to have no assistant: no socket file and no program, a program that ends at
    // once, and a dead socket file with no program.
    enum class Fault { missingProgram, crashesAtOnce, refusedWithMissingProgram };
    for (const Fault fault : {Fault::missingProgram, Fault::crashesAtOnce, Fault::refusedWithMissingProgram}) {
        SCOPED_TRACE(static_cast<int>(fault));
        PrivateRuntimeFolder runtime;
        if (fault == Fault::refusedWithMissingProgram)
            leaveDeadSocket();
        // The usual patience: a try that waits on a crashed assistant is under way while the calls are made.
        auto client = std::make_unique<FrameIntakeClient>(FrameIntakeClient::Options{
            .assistantProgram =
                fault == Fault::crashesAtOnce ? crashingAssistant(runtime.path()) : runtime.path() + "/missing"});

        const auto start = Clock::now();
        int failedAtOnce = 0;
        for (int call = 0; call < 25; ++call)
            failedAtOnce += failedAtOnceWithNone(answerOf<std::string>(sending(*client, 1))) +
                            failedAtOnceWithNone(answerOf<bool>(askingCapturing(*client)));
        // 25 rounds of two calls each make 50.
        EXPECT_EQ(failedAtOnce, 50);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << "no call waits for the assistant";

        if (fault == Fault::crashesAtOnce) {
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            // The start happens on the client's thread, so its trace may show up only after the
            // calls have returned.
            while (startsOf(runtime.path()) == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(startsOf(runtime.path()), 1) << "started once, and now waited for";
        }
        const auto closing = Clock::now();
        // Destroying the client closes it. connectOrStart looks at the stop request in every round
        // of about 10 ms, so the join is short.
        client.reset();
        EXPECT_LT(Clock::now() - closing, std::chrono::milliseconds(500)) << "a try under way is given up";
    }
}

TEST(FrameIntakeClient, AnAssistantThatCannotStartIsNotStartedWithEveryCall)
{
    PrivateRuntimeFolder runtime;
    // Little patience, so each try ends soon after its start: only the spacing keeps the next one away.
    FrameIntakeClient client(
        {.assistantProgram = crashingAssistant(runtime.path()), .patience = std::chrono::milliseconds(20)});
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(1500)) {
        // An empty completion is allowed. The call matters here only as a request for a
        // connection.
        client.isCameraCapturing({});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Calls come about every 5 ms, up to 300 in all, yet two starts are the most that the spacing
    // allows in this time.
    const int starts = startsOf(runtime.path());
    EXPECT_GE(starts, 1) << "calls start the assistant";
    EXPECT_LE(starts, 2) << "tries are " << FrameIntakeClient::trySpacing.count() << " ms apart";
}

TEST(FrameIntakeClient, AClientMadeBeforeTheAssistantConnectsOnceItIsThere)
{
    PrivateRuntimeFolder runtime;
    // Neither a socket nor a program exists, so the first try fails and only a later call can
    // bring the link about.
    FrameIntakeClient client({.assistantProgram = runtime.path() + "/missing"});
    EXPECT_TRUE(answerOf<bool>(askingCapturing(client)).get().atOnce) << "no assistant yet";

    ServiceListener assistant(frameIntakeServiceName);
    // Repeats the call while the client waits out the spacing after its failed try, then finds the
    // listener.
    const std::shared_future<Answer<bool>> capturing = answerWhenLinked<bool>(askingCapturing(client));
    // Nobody has answered yet, so a completed call here would mean that no connection was made.
    ASSERT_NE(capturing.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "it was sent";

    const UniqueFd connection = assistant.accept();
    Packet request;
    ASSERT_EQ(receivePacket(connection.get(), 64, request), ReceiveStatus::packet);
    ASSERT_EQ(request.bytes.size(), frameIntakeRequestSize);
    const WireReader reader(request.bytes);
    EXPECT_EQ(reader.at<std::uint32_t>(0), static_cast<std::uint32_t>(FrameIntakeOp::isCameraCapturing));
    WireWriter reply;
    // The reply repeats op and serial, the latter from byte 4 of the request, so the client can
    // find the completion. The single payload byte 1 reads as true.
    reply.append(reader.at<std::uint32_t>(0)).append(reader.at<std::uint32_t>(4)).append(std::uint8_t{1});
    ASSERT_EQ(sendPacket(connection.get(), reply.bytes()), 0);
    EXPECT_EQ(capturing.get().value, true);
}

} // namespace
} // namespace plumora::ipc
