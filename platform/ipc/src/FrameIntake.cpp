/*
 * Sends frames and a yes/no question to the assistant over a local packet socket, so that callers
 * need not wait for the answers. A background thread makes the connection once a call has asked
 * for one, then reads replies from it until it ends. Callers send on their own threads and leave a
 * completion behind under a serial number, which the reply repeats. When a connection ends, the
 * thread completes with an empty answer whatever is still owed. The link's mutex guards which
 * connection and frame memory are in use, the connection's mutex its serials and completions.
 */
#include "ipc/FrameIntake.h"

#include "ipc/Socket.h"
#include "ipc/Wire.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

namespace plumora::ipc {

/// One connection to the assistant and what it still owes. Its mutex comes after the link's.
struct FrameIntakeClient::Connection {
    UniqueFd socket;
    std::mutex mutex;
    bool alive = true;
    // While this is set no further frame goes out on this connection, since the assistant may
    // still be reading the shared frame memory.
    bool frameInFlight = false;
    std::uint32_t nextSerial = 1;
    // Completions under the serial of their request. An entry leaves with its reply or when the
    // connection ends.
    std::map<std::uint32_t, Pending> pending;
};

/// What the client shares with its thread.
struct FrameIntakeClient::Link {
    explicit Link(Options options) : options(std::move(options)) {}

    const Options options;
    std::stop_source stop; ///< Asked for by close: ends a try under way.
    std::mutex mutex;      ///< Guards the members below.
    std::condition_variable wake;
    bool closed = false;
    bool wanted = false;                    ///< A call found no live connection.
    std::shared_ptr<Connection> connection; ///< The one being read, while there is one.
    // Kept from frame to frame and across connections, and replaced when the frame size changes.
    UniqueFd frameMemory;
    size_t frameMemorySize = 0;
};

namespace {

void complete(FrameIntakeClient::DataReply& reply, std::optional<std::string> answer)
{
    if (reply)
        reply(std::move(answer));
}

void complete(FrameIntakeClient::CapturingReply& reply, std::optional<bool> capturing)
{
    if (reply)
        reply(capturing);
}

} // namespace

FrameIntakeClient::FrameIntakeClient(Options options)
{
    if (options.assistantProgram.empty())
        options.assistantProgram = ownProgramFolder() + "/assistant";
    link_ = std::make_shared<Link>(std::move(options));
    // The new thread takes this mutex first, so `thread_` is set before any completion can run
    // there and call close.
    std::lock_guard lock(link_->mutex);
    thread_ = std::thread(&FrameIntakeClient::keepLinked, link_);
}

FrameIntakeClient::FrameIntakeClient() : FrameIntakeClient(Options{}) {}

FrameIntakeClient::~FrameIntakeClient()
{
    close();
}

void FrameIntakeClient::close()
{
    // Taken out under the mutex, so a second close finds nothing to join and returns.
    std::thread thread;
    {
        std::lock_guard lock(link_->mutex);
        link_->closed = true;
        // The thread is either trying to connect, which the stop request ends, or reading, which
        // the shutdown ends. The socket is shut down rather than closed because the reader still
        // uses its descriptor.
        link_->stop.request_stop();
        if (link_->connection)
            ::shutdown(link_->connection->socket.get(), SHUT_RDWR);
        thread = std::move(thread_);
    }
    link_->wake.notify_all();
    // Without the mutex: a completion on the thread may still call in.
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach(); // closed from one of its own completions, which return to a loop that then ends
    else
        thread.join();
}

// Needs the link's mutex held. Without a live connection it returns null at once and leaves a
// request for the thread, which is woken only by the first such call.
std::shared_ptr<FrameIntakeClient::Connection> FrameIntakeClient::connectionLocked()
{
    if (link_->closed)
        return nullptr;
    if (link_->connection) {
        std::lock_guard lock(link_->connection->mutex);
        if (link_->connection->alive)
            return link_->connection;
    }
    if (!link_->wanted) {
        link_->wanted = true;
        link_->wake.notify_one();
    }
    return nullptr;
}

// Holds its own share of the link, so a detached thread can finish after the client is gone.
void FrameIntakeClient::keepLinked(std::shared_ptr<Link> link)
{
    const auto stopped = [&] { return link->closed; };
    std::optional<std::chrono::steady_clock::time_point> lastTry;
    std::unique_lock lock(link->mutex);
    for (;;) {
        link->wake.wait(lock, [&] { return link->closed || link->wanted; });
        // Tries begin at least `trySpacing` apart. A call that comes when a tenth of it has passed
        // since the last try began waits out the other nine tenths here, unless close ends the
        // wait.
        if (lastTry)
            link->wake.wait_until(lock, *lastTry + trySpacing, stopped);
        if (link->closed)
            return;
        // Cleared before the try: a call that fails while it is under way sets it again, and
        // another try follows.
        link->wanted = false;
        lastTry = std::chrono::steady_clock::now();
        lock.unlock();

        UniqueFd socket;
        try {
            socket = connectOrStart(link->options.serviceName, link->options.assistantProgram, link->options.patience,
                                    link->stop.get_token());
        } catch (const std::system_error&) {
            // Nobody serves the name and it could not be started: a later call asks again.
        }
        lock.lock();
        // A close during the try found no connection to shut down, so the new socket has to be
        // dropped here.
        if (link->closed)
            return;
        if (!socket)
            continue;
        auto connection = std::make_shared<Connection>();
        connection->socket = std::move(socket);
        link->connection = connection;
        lock.unlock();

        readReplies(*connection);
        lock.lock();
        link->connection.reset();
    }
}

// Returns true once the message is sent and `pending` is taken. On false `pending` is untouched,
// so the caller still has the completion to run. A negative `fd` sends no descriptor.
bool FrameIntakeClient::send(Connection& connection, FrameIntakeOp op, std::uint32_t length, int fd, Pending& pending)
{
    std::lock_guard lock(connection.mutex);
    if (!connection.alive || (op == FrameIntakeOp::sendData && connection.frameInFlight))
        return false;
    const std::uint32_t serial = connection.nextSerial++;
    WireWriter request;
    request.append(static_cast<std::uint32_t>(op)).append(serial).append(length);
    const int fds[] = {fd};
    const int error = sendPacket(connection.socket.get(), request.bytes(),
                                 fd >= 0 ? std::span<const int>(fds) : std::span<const int>(), MSG_DONTWAIT);
    if (error == EAGAIN)
        return false; // the assistant has not read what it was sent: this message fails, the caller never waits
    if (error != 0) {
        // The reader sees the end as well and fails whatever this connection still owes.
        ::shutdown(connection.socket.get(), SHUT_RDWR);
        return false;
    }
    if (op == FrameIntakeOp::sendData)
        connection.frameInFlight = true;
    // Entered after sending, yet in time: the reader needs this mutex to look up the serial,
    // however fast the reply comes.
    connection.pending.emplace(serial, std::move(pending));
    return true;
}

// The frame travels as a memory file and the message names only its length. The link's mutex is
// held from filling to sending, so two callers cannot overwrite each other's frame.
void FrameIntakeClient::sendData(std::span<const std::uint8_t> frame, DataReply reply)
{
    std::unique_lock lock(link_->mutex);
    const std::shared_ptr<Connection> connection = connectionLocked();
    bool filled = false;
    if (connection) {
        {
            std::lock_guard connectionLock(connection->mutex);
            if (connection->frameInFlight) {
                lock.unlock();
                complete(reply, std::nullopt);
                return;
            }
        }
        // Frames of an unchanged size reuse the file. For another size a new file is made, and the
        // one the assistant was given keeps its size.
        if (!link_->frameMemory || link_->frameMemorySize != frame.size()) {
            link_->frameMemory = UniqueFd(::memfd_create("plumora-frame", MFD_CLOEXEC));
            link_->frameMemorySize = frame.size();
            // A file that could not be sized is dropped, so the next frame makes a new one.
            if (link_->frameMemory && ::ftruncate(link_->frameMemory.get(), static_cast<off_t>(frame.size())) != 0)
                link_->frameMemory.reset();
        }
        filled = link_->frameMemory && ::pwrite(link_->frameMemory.get(), frame.data(), frame.size(), 0) ==
                                           static_cast<ssize_t>(frame.size());
    }
    Pending pending{std::move(reply), {}};
    if (filled && send(*connection, FrameIntakeOp::sendData, static_cast<std::uint32_t>(frame.size()),
                       link_->frameMemory.get(), pending))
        return;
    // Released first, because the completion may call the client again and would block on this
    // mutex.
    lock.unlock();
    complete(pending.data, std::nullopt);
}

void FrameIntakeClient::isCameraCapturing(CapturingReply reply)
{
    std::unique_lock lock(link_->mutex);
    const std::shared_ptr<Connection> connection = connectionLocked();
    Pending pending{{}, std::move(reply)};
    if (connection && send(*connection, FrameIntakeOp::isCameraCapturing, 0, -1, pending))
        return;
    lock.unlock();
    complete(pending.capturing, std::nullopt);
}

void FrameIntakeClient::readReplies(Connection& connection)
{
    constexpr size_t replyCapacity = 256;
    Packet packet;
    while (receivePacket(connection.socket.get(), replyCapacity, packet) == ReceiveStatus::packet) {
        // A reply too short for its header or cut off is skipped. What it answered stays owed
        // until the connection ends.
        if (packet.bytes.size() < frameIntakeReplyHeaderSize || packet.truncated)
            continue;
        const WireReader reader(packet.bytes);
        const auto op = static_cast<FrameIntakeOp>(reader.at<std::uint32_t>(0));
        const auto payload = reader.bytes(frameIntakeReplyHeaderSize, packet.bytes.size() - frameIntakeReplyHeaderSize);

        std::unique_lock lock(connection.mutex);
        const auto found = connection.pending.find(reader.at<std::uint32_t>(4));
        if (found == connection.pending.end())
            continue;
        Pending done = std::move(found->second);
        connection.pending.erase(found);
        // Cleared before the completion runs, so that a completion can send the next frame.
        if (done.data)
            connection.frameInFlight = false;
        lock.unlock();
        // The kind of completion tells what was asked. A reply with another op, or a capturing
        // payload that is not exactly one byte, completes with none: one byte 1 gives true, two
        // bytes give none.
        if (done.data)
            complete(done.data, op == FrameIntakeOp::sendData
                                    ? std::optional<std::string>(std::string(payload.begin(), payload.end()))
                                    : std::nullopt);
        else
            complete(done.capturing, op == FrameIntakeOp::isCameraCapturing && payload.size() == 1
                                         ? std::optional<bool>(payload[0] != 0)
                                         : std::nullopt);
    }

    // Marking the end and taking what is owed happen under one lock: a concurrent send either gets
    // its entry in before and is completed below, or sees a dead connection and fails.
    std::unique_lock lock(connection.mutex);
    connection.alive = false;
    std::map<std::uint32_t, Pending> owed = std::move(connection.pending);
    connection.pending.clear();
    lock.unlock();
    for (auto& [serial, pending] : owed) {
        complete(pending.data, std::nullopt);
        complete(pending.capturing, std::nullopt);
    }
}

} // namespace plumora::ipc
