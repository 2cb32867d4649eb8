#include "ipc/FrameIntake.h"

#include "ipc/Socket.h"
#include "ipc/Wire.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace plumora::ipc {

/// One connection to the assistant and what it still owes. Its mutex comes after the client's.
struct FrameIntakeClient::Connection {
    UniqueFd socket;
    std::mutex mutex;
    bool alive = true;
    bool frameInFlight = false;
    std::uint32_t nextSerial = 1;
    std::map<std::uint32_t, Pending> pending;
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

FrameIntakeClient::FrameIntakeClient(Options options) : options_(std::move(options))
{
    if (options_.assistantProgram.empty())
        options_.assistantProgram = ownProgramFolder() + "/assistant";
}

FrameIntakeClient::FrameIntakeClient() : FrameIntakeClient(Options{}) {}

FrameIntakeClient::~FrameIntakeClient()
{
    close();
}

void FrameIntakeClient::close()
{
    std::thread reader;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (connection_)
            ::shutdown(connection_->socket.get(), SHUT_RDWR);
        reader = std::move(reader_);
    }
    // Without the mutex: a completion on the reader may still call in.
    if (!reader.joinable())
        return;
    if (reader.get_id() == std::this_thread::get_id())
        reader.detach(); // closed from one of its own completions, which return to the reader's loop
    else
        reader.join();
}

std::shared_ptr<FrameIntakeClient::Connection> FrameIntakeClient::connectionLocked()
{
    if (closed_)
        return nullptr;
    if (connection_) {
        std::lock_guard lock(connection_->mutex);
        if (connection_->alive)
            return connection_;
    }
    UniqueFd socket;
    try {
        socket = connectOrStart(options_.serviceName, options_.assistantProgram, options_.patience);
    } catch (const std::system_error&) {
        return nullptr;
    }
    // The previous connection has ended, so its reader has finished or is about to, without our mutex.
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id())
            reader_.detach();
        else
            reader_.join();
    }
    connection_ = std::make_shared<Connection>();
    connection_->socket = std::move(socket);
    reader_ = std::thread(&FrameIntakeClient::readReplies, connection_);
    return connection_;
}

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
                                 fd >= 0 ? std::span<const int>(fds) : std::span<const int>());
    if (error != 0) {
        // The reader sees the end as well and fails whatever this connection still owes.
        ::shutdown(connection.socket.get(), SHUT_RDWR);
        return false;
    }
    if (op == FrameIntakeOp::sendData)
        connection.frameInFlight = true;
    connection.pending.emplace(serial, std::move(pending));
    return true;
}

void FrameIntakeClient::sendData(std::span<const std::uint8_t> frame, DataReply reply)
{
    std::unique_lock lock(mutex_);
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
        if (!frameMemory_ || frameMemorySize_ != frame.size()) {
            frameMemory_ = UniqueFd(::memfd_create("plumora-frame", MFD_CLOEXEC));
            frameMemorySize_ = frame.size();
            if (frameMemory_ && ::ftruncate(frameMemory_.get(), static_cast<off_t>(frame.size())) != 0)
                frameMemory_.reset();
        }
        filled = frameMemory_ &&
                 ::pwrite(frameMemory_.get(), frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
    }
    Pending pending{std::move(reply), {}};
    if (filled && send(*connection, FrameIntakeOp::sendData, static_cast<std::uint32_t>(frame.size()),
                       frameMemory_.get(), pending))
        return;
    lock.unlock();
    complete(pending.data, std::nullopt);
}

void FrameIntakeClient::isCameraCapturing(CapturingReply reply)
{
    std::unique_lock lock(mutex_);
    const std::shared_ptr<Connection> connection = connectionLocked();
    Pending pending{{}, std::move(reply)};
    if (connection && send(*connection, FrameIntakeOp::isCameraCapturing, 0, -1, pending))
        return;
    lock.unlock();
    complete(pending.capturing, std::nullopt);
}

void FrameIntakeClient::readReplies(std::shared_ptr<Connection> connection)
{
    constexpr size_t replyCapacity = 256;
    Packet packet;
    while (receivePacket(connection->socket.get(), replyCapacity, packet) == ReceiveStatus::packet) {
        if (packet.bytes.size() < frameIntakeReplyHeaderSize || packet.truncated)
            continue;
        const WireReader reader(packet.bytes);
        const auto op = static_cast<FrameIntakeOp>(reader.at<std::uint32_t>(0));
        const auto payload = reader.bytes(frameIntakeReplyHeaderSize, packet.bytes.size() - frameIntakeReplyHeaderSize);

        std::unique_lock lock(connection->mutex);
        const auto found = connection->pending.find(reader.at<std::uint32_t>(4));
        if (found == connection->pending.end())
            continue;
        Pending done = std::move(found->second);
        connection->pending.erase(found);
        if (done.data)
            connection->frameInFlight = false;
        lock.unlock();
        if (done.data)
            complete(done.data, op == FrameIntakeOp::sendData
                                    ? std::optional<std::string>(std::string(payload.begin(), payload.end()))
                                    : std::nullopt);
        else
            complete(done.capturing, op == FrameIntakeOp::isCameraCapturing && payload.size() == 1
                                         ? std::optional<bool>(payload[0] != 0)
                                         : std::nullopt);
    }

    std::unique_lock lock(connection->mutex);
    connection->alive = false;
    std::map<std::uint32_t, Pending> owed = std::move(connection->pending);
    connection->pending.clear();
    lock.unlock();
    for (auto& [serial, pending] : owed) {
        complete(pending.data, std::nullopt);
        complete(pending.capturing, std::nullopt);
    }
}

} // namespace plumora::ipc
