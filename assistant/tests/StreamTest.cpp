/*
 * Tests the assistant's parts inside one process: the messages a stream sends, time arithmetic,
 * format and property rules, the deck, thread scheduling, frame intake and log levels. Most tests
 * make a fresh VirtualCameraDevice and act as its clients by keeping one end of a socket pair and
 * handing over the other. Deck steps happen on background threads, so those tests push frames and
 * poll with a time limit instead of expecting a result at once. Refusals are checked through the
 * code a CAException carries, followed where it matters by a check that nothing changed.
 */
#include "assistant/Assistant.h"
#include "assistant/Log.h"
#include "assistant/Properties.h"
#include "assistant/VirtualCameraDevice.h"
#include "defaults/UserDefaults.h"
#include "ipc/SharedMemory.h"
#include "ipc/Socket.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

namespace CMIO::DPA::Camera::Server {
namespace {

namespace P = Properties;

template <typename T>
T valueOf(const std::vector<std::uint8_t>& bytes)
{
    T value{};
    EXPECT_EQ(bytes.size(), sizeof value);
    // Copies no more than both sides hold, so an answer of the wrong size fails the expectation
    // above without reading past its end; bytes not covered stay zero.
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

template <typename T>
std::vector<std::uint8_t> bytesOf(T value)
{
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

int errorOf(auto&& action)
{
    // An action that throws nothing gives 0, so a change wrongly accepted shows up as 0 against
    // the expected code. Exceptions of other types pass through and fail the test.
    try {
        action();
    } catch (const CAException& error) {
        return error.GetError();
    }
    return 0;
}

bool eventually(auto condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition())
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

TEST(ClientStreamDelivery, MergesWhatDidNotGetThroughIntoTheNextFrame)
{
    // The duration comes first, 1000 / 30001 s or about 33 ms, then the presentation time; the
    // last stamp is left zero.
    const TimingInfo timing{{1000, 30001, timeValid, 0}, {5000, 30001, timeValid, 0}, {}};
    const Frame first{0, 111, timing, 0, 0, 0, nullptr};
    const Frame second{0, 222, {timing.duration, {6000, 30001, timeValid, 0}, {}}, 0, 0, 0, nullptr};
    const Frame withDiscontinuity{0, 333, timing, formatChangedFlag, 0, 0, nullptr};

    // Two sends fail; the third message carries the first frame's stamps and all three durations.
    ClientStream::Delivery state;
    // A failed send stores the frame's stamps and duration in `state`, and the next message is
    // built from these as well as from its own frame.
    ClientStream::AfterSend(state, first, false);
    ClientStream::AfterSend(state, second, false);
    std::vector<std::uint8_t> message = ClientStream::FrameArrivedMessage(first, 1, state);
    ASSERT_EQ(message.size(), 144u);
    std::uint64_t hostTime;
    std::int64_t duration, presentation;
    std::uint32_t flags;
    // The fields are copied out by their byte offsets, so this test pins the message layout. The
    // two times start 24 bytes apart, and only the value of each is read.
    std::memcpy(&hostTime, &message[48], 8);
    std::memcpy(&duration, &message[56], 8);
    std::memcpy(&presentation, &message[80], 8);
    std::memcpy(&flags, &message[128], 4);
    EXPECT_EQ(hostTime, 111u);
    // 1000 held back from each of the two lost frames plus 1000 of the frame being sent.
    EXPECT_EQ(duration, 3000);
    EXPECT_EQ(presentation, 5000);
    EXPECT_EQ(flags, durationExtendedFlag);
    ClientStream::AfterSend(state, first, true);
    // A send that gets through empties the held-back state; otherwise the next message would count
    // the same durations again.
    EXPECT_EQ(state.heldBackHostTime, 0u);

    // A lost frame with a discontinuity: the next delivered one carries it with the overrun flag, and no old timing.
    ClientStream::AfterSend(state, withDiscontinuity, false);
    message = ClientStream::FrameArrivedMessage(second, 1, state);
    std::memcpy(&flags, &message[128], 4);
    std::memcpy(&hostTime, &message[48], 8);
    EXPECT_EQ(flags, formatChangedFlag | bufferOverrunFlag);
    // 222 is the second frame's own host time: the 333 of the lost frame is not passed on, only
    // its flag is.
    EXPECT_EQ(hostTime, 222u);
}

TEST(CMTime, SecondsRoundToTheTimescaleAndTimescaleZeroIsInvalid)
{
    const CMTime stamp = CMTimeMakeWithSeconds(5.0, 30001);
    // 5 * 30001 = 150005.
    EXPECT_EQ(stamp.value, 150005);
    EXPECT_EQ(stamp.flags, timeValid);
    // Flags of 0 lack the valid bit, so the result is marked invalid instead of dividing by the
    // timescale.
    EXPECT_EQ(CMTimeMakeWithSeconds(5.0, 0).flags, 0u);
    EXPECT_EQ(CMTimeAdd({1000, 30001, timeValid, 0}, {1000, 30001, timeValid, 0}).value, 2000);
}

// Each test gets a device of its own. `stream` refers into `device`, so `device` has to be
// declared first.
class VirtualCamera : public ::testing::Test {
protected:
    VirtualCameraDevice device;
    Stream& stream = device.InputStream();
};

TEST_F(VirtualCamera, FormatAndRateAreCheckedBeforeAnythingChanges)
{
    EXPECT_EQ(stream.GetFrameType(), 7u);
    EXPECT_EQ(stream.GetNominalFrameDuration().timescale, 0) << "type 7 has no rates: a zero duration";
    stream.SetFrameType(0);
    EXPECT_EQ(stream.GetFrameType(), 0u);
    EXPECT_EQ(stream.GetNominalFrameDuration().timescale, 30001);

    auto [ours, theirs] = plumora::ipc::seqpacketPair();
    // `ours` is not read, but it must stay in scope: closing it would hang up on the running
    // stream.
    stream.Start(1, std::move(theirs), 0);
    for (const FrameType type : {3u, 7u, 11u})
        EXPECT_EQ(errorOf([&] { stream.SetFrameType(type); }), illegalOperationError) << type;
    EXPECT_EQ(errorOf([&] { stream.SetFrameRate(30.0); }), illegalOperationError);
    // NaN compares false with every number, so a check written only as "too low or too high" would
    // let it through.
    EXPECT_EQ(errorOf([&] { stream.SetFrameRate(std::nan("")); }), illegalOperationError);
    // After the refusals the type, the rate and the running state must all be what they were,
    // which shows that the checks come before any change.
    EXPECT_EQ(stream.GetFrameType(), 0u);
    EXPECT_DOUBLE_EQ(stream.GetFrameRate(), 30000.0 / 1001.0);
    EXPECT_TRUE(stream.IsRunning()) << "a refused change does not stop the stream";
    stream.Stop(1);
    EXPECT_FALSE(stream.IsRunning());
}

TEST_F(VirtualCamera, PropertiesOfTheDeviceAndItsStream)
{
    EXPECT_EQ(device.GetProperties(0, {}, 0, {wildcard, wildcard, anyElement}).size(), 16u);
    EXPECT_EQ(device.GetPropertyState({P::streamConfiguration, P::inputScope, 0}, {}), bytesOf(std::array{1u, 1u}));
    EXPECT_EQ(errorOf([&] { device.GetPropertyState({P::hogMode, P::globalScope, 1}, {}); }), unknownPropertyError);
    EXPECT_EQ(errorOf([&] {
                  device.GetPropertyState({P::frameRates, P::inputScope, 1}, bytesOf(3u));
              }),
              unknownPropertyError);
    // A property asked of the output scope fails with a different code than an unknown property
    // does.
    EXPECT_EQ(errorOf([&] { device.GetPropertyState({P::frameRate, P::outputScope, 1}, {}); }), badStreamError);

    // The device master belongs to one client until it dies.
    device.SetPropertyState(1, false, {P::deviceMaster, P::globalScope, 0}, {}, bytesOf(std::int32_t{42}));
    // Client 1 has just claimed the device, so a write by client 2 is refused; the same write
    // succeeds below once client 1 has died.
    EXPECT_EQ(errorOf([&] {
                  device.SetPropertyState(2, false, {P::noDataTimeout, P::inputScope, 1}, {}, bytesOf(100u));
              }),
              permissionsError);
    device.ClientDied(1);
    device.SetPropertyState(2, false, {P::noDataTimeout, P::inputScope, 1}, {}, bytesOf(100u));
    EXPECT_EQ(valueOf<std::uint32_t>(device.GetPropertyState({P::noDataTimeout, P::inputScope, 1}, {})), 100u);
}

TEST_F(VirtualCamera, RegistrationsAreCappedPerClientAndEachCarriesOneNotice)
{
    std::vector<plumora::ipc::UniqueFd> ours;
    // Goes five past the cap. The near ends are kept, as a registration dropped by the device can
    // be seen only from its other end.
    for (size_t i = 0; i < Device::largestRegistrationsPerClient + 5; ++i) {
        auto [mine, theirs] = plumora::ipc::seqpacketPair();
        device.GetProperties(1, {std::move(theirs), static_cast<std::uint32_t>(i + 1)}, 0, {});
        ours.push_back(std::move(mine));
    }
    EXPECT_EQ(device.PropertyRegistrationCount(), Device::largestRegistrationsPerClient);
    char notice[64];
    // On such a socket 0 means that the peer has closed. A port still open but silent would give
    // -1, because MSG_DONTWAIT does not wait.
    EXPECT_EQ(::recv(ours.front().get(), notice, sizeof notice, MSG_DONTWAIT), 0) << "the oldest port was closed";

    device.SetPropertyState(1, true, {P::noDataTimeout, P::inputScope, 1}, {}, bytesOf(9u));
    // One change sends a single 24-byte notice and uses the registration up, so the count below
    // falls from the cap to 0. A client that wants further notices has to register again.
    EXPECT_EQ(::recv(ours.back().get(), notice, sizeof notice, MSG_DONTWAIT), 24);
    EXPECT_EQ(device.PropertyRegistrationCount(), 0u);
    device.ClientDied(1);
}

TEST_F(VirtualCamera, TheDeckJogsCuesToRoundedTargetsAndStopsWithItsLastClient)
{
    Deck& deck = stream.GetDeck();
    // The deck moves by frames, so every poll brings one more arrival; plain `eventually` would
    // leave the timecode where it is.
    const auto pushFrames = [&](auto until) {
        return eventually([&] {
            deck.FrameArrived();
            return until();
        });
    };
    // The threads are started for client 5, whose death further down must stop them.
    stream.StartDeckThreads(5);
    EXPECT_EQ(errorOf([&] { deck.CueTo(std::nan(""), 1); }), illegalOperationError);
    // The target becomes 20. The timecode moves in whole steps, so it would pass 20.4 without ever
    // being equal to it.
    deck.CueTo(20.4, 1);
    // Playing once the cue is done: a fractional target was rounded, or the cue would never end.
    EXPECT_TRUE(pushFrames([&] { return deck.GetDeck().state == 1; })) << "timecode " << deck.GetTimecode();
    EXPECT_EQ(deck.GetCueing(), 1);
    // A mode takes effect when the simulation thread picks it up, a frame or two late: a reverse jog that met the
    // target may still step once or twice.
    EXPECT_GE(deck.GetTimecode(), 18.0);
    // Polling may push extra frames after the target, so the limit leaves room for about twenty
    // steps of play.
    EXPECT_LT(deck.GetTimecode(), 40.0) << "play moves on by one a frame from the target";

    deck.Jog(-5);
    // No frames are pushed here: the new state has to show without another arrival, before the
    // timecode is run back.
    EXPECT_TRUE(eventually([&] { return deck.GetDeck().state == 7; }));
    EXPECT_TRUE(pushFrames([&] { return deck.GetTimecode() == 0.0 && deck.GetRequestedMode() == 0; }))
        << "fast reverse stops at 0";

    // The deck client dies: its threads stop, and a cue no longer moves.
    stream.ClientDied(5);
    deck.CueTo(50, 0);
    // The timecode is 0 already, so twenty frames and a pause give a thread that wrongly went on
    // running the chance to move it towards 50.
    for (int i = 0; i < 20; ++i)
        deck.FrameArrived();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(deck.GetTimecode(), 0.0);
}

/// How many of this process's threads but the calling one run time-sharing at nice 0 (at any nice value for a user
/// who may not lower it).
long timeSharingThreads()
{
    long count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t id = std::stoi(task.path().filename());
        // Linux takes a thread id in both calls, so each thread is judged by itself. The condition
        // adds 1 or 0, and a thread in SCHED_BATCH is left out whatever its nice value.
        count += id != ::gettid() && ::sched_getscheduler(id) == SCHED_OTHER &&
                 (::geteuid() != 0 || ::getpriority(PRIO_PROCESS, static_cast<id_t>(id)) == 0);
    }
    return count;
}

TEST(StreamThreads, RunTimeSharingWhateverTheirStarterRunsAt)
{
    const long before = timeSharingThreads();
    const sched_param parameters{};
    // New threads inherit class and nice value by default. Batch class and nice 5 in the starter
    // thus make every thread that does not reset them drop out of the count.
    ASSERT_EQ(::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &parameters), 0);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5), 0);
    {
        // The inner scope ends the device and its threads before the starter's own scheduling is
        // put back.
        VirtualCameraDevice device;
        Stream& stream = device.InputStream();
        auto [ours, theirs] = plumora::ipc::seqpacketPair();
        stream.Start(1, std::move(theirs), 0);
        stream.StartDeckThreads(1);
        // The device's own threads keep their starter's class; the message thread and the three deck threads do not.
        EXPECT_TRUE(eventually([&] { return timeSharingThreads() == before + 4; })) << timeSharingThreads();
        stream.StopDeckThreads(1);
        stream.Stop(1);
    }
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &parameters);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 0);
}

TEST_F(VirtualCamera, AFrameOfTheWrongLengthIsAnsweredButNeitherCopiedNorCounted)
{
    auto [ours, theirs] = plumora::ipc::seqpacketPair();
    stream.SetFrameType(0);
    stream.Start(1, std::move(theirs), 0);
    const plumora::ipc::UniqueFd memory(::memfd_create("frame", MFD_CLOEXEC));
    ASSERT_EQ(::ftruncate(memory.get(), frameSize), 0);
    // Four bytes short, so the frame is refused: the text still comes back, with the counter where
    // it began.
    EXPECT_EQ(device.TakeFrame(memory.get(), frameSize - 4), "frames: -1000, capturing: 0");
    EXPECT_EQ(device.TakeFrame(-1, frameSize), "frames: -1000, capturing: 0") << "no memory came with it";
    // The right length moves the counter by one, from -1000 to -999, which also shows that the two
    // refused frames were not counted.
    EXPECT_EQ(device.TakeFrame(memory.get(), frameSize), "frames: -999, capturing: 0");
    stream.Stop(1);
}

} // namespace
} // namespace CMIO::DPA::Camera::Server

TEST(FrameIntake, ThePlaceholderReturnsAtTheNextTickWhenTheApplicationHangsUpAndTheSocketOutlivesTheServer)
{
    using namespace CMIO::DPA::Camera::Server;
    const test_support::TemporaryDirectory runtime;
    ::chmod(runtime.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    {
        // The listening socket, as the service manager would hold it for the next assistant.
        plumora::ipc::ServiceListener listener("intake");
        VirtualCameraDevice device;
        auto [ours, theirs] = plumora::ipc::seqpacketPair();
        // An optional, so that the server can be destroyed in mid-test while the listener and the
        // device live on.
        std::optional<FrameIntakeServer> server(std::in_place, listener, device);
        const plumora::ipc::UniqueFd application = plumora::ipc::connectToService("intake");
        // A frame goes in before the stream runs: the intake counts it, and the placeholder waits 5 s.
        const std::vector<std::uint8_t> frame(frameSize, 7);
        const plumora::ipc::UniqueFd memory = plumora::ipc::sealedMemory(frame, "frame");
        // Three 32-bit words, the last being the frame's length in bytes; the memory itself
        // travels as a descriptor beside them.
        const std::uint32_t request[] = {1, 1, frameSize};
        const int fds[] = {memory.get()};
        ASSERT_EQ(plumora::ipc::sendPacket(application.get(),
                                           std::span(reinterpret_cast<const std::uint8_t*>(request), sizeof request),
                                           fds),
                  0);
        plumora::ipc::Packet reply;
        ASSERT_EQ(plumora::ipc::receivePacket(application.get(), 64, reply), plumora::ipc::ReceiveStatus::packet);
        // The reply's text starts after its first 8 bytes.
        EXPECT_NE(std::string(reply.bytes.begin() + 8, reply.bytes.end()).find("frames: -999"), std::string::npos);

        auto& stream = device.InputStream();
        stream.Start(1, std::move(theirs), 0);
        // Whether the client is sent a frame within the time, after what it had been sent so far.
        const auto placeholderWithin = [&](std::chrono::milliseconds time) {
            // Packets already waiting are read away first, or an old frame would make poll return
            // at once and pass for a new one.
            plumora::ipc::Packet sent;
            while (plumora::ipc::receivePacket(ours.get(), 4096, sent, MSG_DONTWAIT) ==
                   plumora::ipc::ReceiveStatus::packet) {
            }
            pollfd ready{ours.get(), POLLIN, 0};
            return ::poll(&ready, 1, static_cast<int>(time.count())) == 1;
        };
        EXPECT_FALSE(placeholderWithin(std::chrono::milliseconds(300))) << "the application sent a frame just now";
        ::shutdown(application.get(), SHUT_RDWR); // it quits
        // Without the hang-up the placeholder would stay away for the rest of its 5 s, so a frame
        // within 300 ms can only come from the closed connection being noticed.
        EXPECT_TRUE(placeholderWithin(std::chrono::milliseconds(300)));
        stream.Stop(1);
        server.reset();
        // The server is gone, but its listener is still open, so a new application can connect and
        // wait to be accepted.
        const plumora::ipc::UniqueFd next = plumora::ipc::connectToService("intake");
        EXPECT_TRUE(listener.accept()) << "the listening socket still takes connections";
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(AssistantLog, WritesDiagnosticsOnlyWhenTheSettingsAskForThem)
{
    const test_support::TemporaryDirectory folder;
    plumora::defaults::UserDefaults settings("com.apple.cmio", folder.path());
    EXPECT_EQ(CMIO::DPA::Camera::debugLevelFrom(settings), 0);
    settings.set("CMIO_DPA_Camera.Debug", 2);
    EXPECT_EQ(CMIO::DPA::Camera::debugLevelFrom(settings), 0) << "the level counts only while Debug is set";
    settings.set("Debug", true);
    EXPECT_EQ(CMIO::DPA::Camera::debugLevelFrom(settings), 2);
    settings.set("CMIO_DPA_Camera.Debug", "2");
    EXPECT_EQ(CMIO::DPA::Camera::debugLevelFrom(settings), 0) << "a level of another type reads as missing";

    using CMIO::DPA::Camera::wantsLevel;
    EXPECT_FALSE(wantsLevel(0, 1));
    // A setting of -1 asks for every level. Otherwise a line is wanted when its level is not above
    // the setting: 2 lets level 1 through, while 1 holds back level 2.
    EXPECT_TRUE(wantsLevel(-1, 5));
    EXPECT_TRUE(wantsLevel(2, 1));
    EXPECT_FALSE(wantsLevel(1, 2));
}
