/*
 * Speaks the client side of the assistant's plug-in protocol over packet sockets, with hand-laid
 * messages and file descriptors sent beside them. The constructor gets a client port from the
 * named service and uses it to find the camera's guid, which the later stream requests carry.
 * Requests go through one blocking send-and-receive on that port, while frames arrive on a
 * separate socket pair that exists only between a successful start and a stop or loss. A frame
 * message holds only numbers; its pixels stay in the memory file that came with it until they are
 * read out.
 */
#include "camera_plugin/AssistantConnection.h"

#include "ipc/PluginProtocol.h"
#include "ipc/SharedMemory.h"
#include "ipc/Socket.h"
#include "ipc/Wire.h"

#include <poll.h>
#include <sys/socket.h>

namespace plumora::camera {
namespace {

namespace wire = ipc::plugin;
using ipc::WireReader;
using ipc::WireWriter;

constexpr std::uint32_t requestBits = wire::sendOnceRight; // the reply port's disposition
constexpr std::uint32_t argbFrameType = 0;
constexpr std::uint32_t streamElement = 1;
constexpr size_t replyCapacity = 4096;

// Lays down the 24-byte header. `size` is the whole message, counted by hand by the caller, so it
// must change with the fields appended later: the stop request is 24 + 8 (NDR record) + 8 (guid) +
// 4 + 4 = 48.
WireWriter request(std::uint32_t size, std::int32_t id, bool complex = false)
{
    WireWriter message;
    message.append(requestBits | (complex ? wire::complexBit : 0u))
        .append(size)
        .append(std::uint32_t{1})
        .append(std::uint32_t{0})
        .append(std::uint32_t{0})
        .append(id);
    return message;
}

// Takes 12 bytes; the socket itself travels beside the message as a file descriptor.
void appendPortDescriptor(WireWriter& message, std::uint32_t name, std::uint8_t disposition)
{
    message.append(name)
        .append(std::uint32_t{0})
        .append(std::uint16_t{0})
        .append(disposition)
        .append(wire::portDescriptorType);
}

// Takes 16 bytes. The address is written as zero because the data travels as a memory file, and an
// entry of size 0 brings no file: `startStream` sends two entries but one descriptor.
void appendOutOfLine(WireWriter& message, std::uint32_t size)
{
    message.append(std::uint64_t{0})
        .append(std::uint8_t{0})
        .append(std::uint8_t{1})
        .append(std::uint8_t{0})
        .append(wire::outOfLineDescriptorType)
        .append(size);
}

ipc::Packet receive(int socket)
{
    ipc::Packet packet;
    // The header check lets callers read the bits and the id without testing the length again.
    if (ipc::receivePacket(socket, replyCapacity, packet) != ipc::ReceiveStatus::packet ||
        packet.bytes.size() < wire::headerSize)
        throw AssistantError("The assistant closed the connection", -1);
    return packet;
}

void throwOnError(const ipc::Packet& reply, const char* what)
{
    const WireReader reader(reply.bytes);
    const bool complex = (reader.at<std::uint32_t>(wire::bitsOffset) & wire::complexBit) != 0;
    // Only a simple reply can carry a return code; a complex one holds descriptors after its
    // header, so it passes as a success.
    if (!complex && reply.bytes.size() >= wire::errorReplySize) {
        const auto code = reader.at<std::int32_t>(wire::returnCodeOffset);
        if (code != 0)
            throw AssistantError(std::string("The assistant refused ") + what, code);
    }
}

} // namespace

AssistantConnection::AssistantConnection(const std::string& assistantProgram)
{
    const ipc::UniqueFd service = ipc::connectOrStart(
        wire::serviceName, assistantProgram.empty() ? ipc::ownProgramFolder() + "/assistant" : assistantProgram);
    WireWriter connect = request(36, wire::connectId);
    connect.appendBytes(wire::ndrRecord).append(static_cast<std::int32_t>(::getpid()));
    if (const int error = ipc::sendPacket(service.get(), connect.bytes()))
        throw std::system_error(error, std::generic_category(), "Cannot reach the assistant");
    ipc::Packet reply = receive(service.get());
    throwOnError(reply, "the connection");
    if (reply.fds.size() != 1)
        throw AssistantError("The assistant gave no client port", -1);
    clientPort_ = std::move(reply.fds[0]);

    // The device list; the notice port is not listened to.
    auto [notices, theirs] = ipc::seqpacketPair();
    WireWriter states = request(40, wire::getDeviceStatesId, true);
    states.append(std::uint32_t{1});
    appendPortDescriptor(states, 1, wire::sendOnceRight);
    const int fds[] = {theirs.get()};
    call(states.take(), fds);
}

AssistantConnection::~AssistantConnection()
{
    if (frames_) {
        try {
            stopStream();
        } catch (const std::exception&) {
            // The assistant went away; closing the port is all that is left.
        }
    }
}

// Takes the next packet on the port as the reply without comparing ids, so requests must go one
// after another. For the device list it also sets `guid_`.
std::vector<std::uint8_t> AssistantConnection::call(std::vector<std::uint8_t> message, std::span<const int> fds)
{
    const auto id = WireReader(message).at<std::int32_t>(wire::idOffset);
    if (const int error = ipc::sendPacket(clientPort_.get(), message, fds))
        throw AssistantError("Cannot reach the assistant", error);
    ipc::Packet reply = receive(clientPort_.get());
    throwOnError(reply, "a request");
    if (id == wire::getDeviceStatesId) {
        const WireReader reader(reply.bytes);
        // 56 is the end of the u32 read at offset 52, so the size test has to come first.
        if (reply.bytes.size() < 56 || reader.at<std::uint32_t>(52) == 0 || reply.fds.size() != 1)
            throw AssistantError("The assistant has no camera", -1);
        const auto records = ipc::readMemory(reply.fds[0].get(), 8, 8);
        if (!records)
            throw AssistantError("The device list cannot be read", -1);
        guid_ = WireReader(*records).at<std::uint64_t>(0);
    }
    return std::move(reply.bytes);
}

void AssistantConnection::startStream()
{
    if (frames_)
        return;
    // Frame type 0 is the stream's one format: ARGB at 720 x 480.
    const ipc::UniqueFd value = ipc::sealedMemory(
        std::span(reinterpret_cast<const std::uint8_t*>(&argbFrameType), sizeof argbFrameType), "plumora-value");
    // 100 bytes: 24 of header, 4 for the count, two entries of 16, 8 of NDR record, 8 of guid and
    // six u32.
    WireWriter format = request(100, wire::setPropertyStateId, true);
    format.append(std::uint32_t{2});
    appendOutOfLine(format, 0);
    appendOutOfLine(format, sizeof argbFrameType);
    format.appendBytes(wire::ndrRecord)
        .append(guid_)
        .append(std::uint32_t{0})
        .append(wire::fourCharCode("pft "))
        .append(wire::inputScope)
        .append(streamElement)
        .append(std::uint32_t{0})
        .append(static_cast<std::uint32_t>(sizeof argbFrameType));
    const int valueFd[] = {value.get()};
    call(format.take(), valueFd);

    auto [ours, theirs] = ipc::seqpacketPair();
    WireWriter start = request(64, wire::startStreamId, true);
    start.append(std::uint32_t{1});
    appendPortDescriptor(start, 1, wire::sendRight);
    start.appendBytes(wire::ndrRecord).append(guid_).append(wire::inputScope).append(streamElement);
    const int portFd[] = {theirs.get()};
    call(start.take(), portFd);
    // Stored only once the assistant has accepted, so a refused start leaves `streaming()` false.
    // Our copy of `theirs` closes on return; while it stayed open, the assistant's going would
    // never show as end of stream.
    frames_ = std::move(ours);
}

void AssistantConnection::stopStream()
{
    if (!frames_)
        return;
    // Dropped before the request, so that a failing stop still leaves the object not streaming and
    // the destructor doesn't ask again.
    frames_.reset();
    WireWriter stop = request(48, wire::stopStreamId);
    stop.appendBytes(wire::ndrRecord).append(guid_).append(wire::inputScope).append(streamElement);
    call(stop.take());
}

std::optional<ReceivedFrame> AssistantConnection::receiveFrame(std::chrono::milliseconds timeout)
{
    if (!frames_)
        return std::nullopt;
    pollfd ready{frames_.get(), POLLIN, 0};
    // A timeout and an interrupted or failed poll all count as no frame.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    ipc::Packet packet;
    const ipc::ReceiveStatus status = ipc::receivePacket(frames_.get(), replyCapacity, packet, MSG_DONTWAIT);
    if (status == ipc::ReceiveStatus::endOfStream || status == ipc::ReceiveStatus::failed) {
        // The loss is thrown once; later calls find no socket and return none.
        frames_.reset();
        throw AssistantError("The assistant went away", -1);
    }
    // The exact size keeps the fixed offsets below inside the packet. Another kind of packet is
    // consumed and gives none, so none can come before the time is up.
    if (status != ipc::ReceiveStatus::packet || packet.bytes.size() != wire::frameArrivedSize || packet.fds.size() != 1)
        return std::nullopt;
    const WireReader message(packet.bytes);
    if (message.at<std::int32_t>(wire::idOffset) != wire::frameArrivedId)
        return std::nullopt;
    ReceivedFrame frame;
    frame.size = message.at<std::uint32_t>(40);
    frame.frameType = message.at<std::uint32_t>(44);
    frame.hostTime = message.at<std::uint64_t>(48);
    frame.durationValue = message.at<std::int64_t>(56);
    frame.durationTimescale = message.at<std::int32_t>(64);
    frame.presentationValue = message.at<std::int64_t>(80);
    frame.presentationTimescale = message.at<std::int32_t>(88);
    frame.discontinuityFlags = message.at<std::uint32_t>(128);
    frame.pixels = std::move(packet.fds[0]);
    return frame;
}

bool readPixels(const ReceivedFrame& frame, std::span<std::uint8_t> destination)
{
    // A smaller destination gets just the first bytes; one larger than the stated size fails
    // before the file is touched. A full 720 x 480 picture needs 1,382,400 bytes.
    return destination.size() <= frame.size && ipc::readMemory(frame.pixels.get(), destination);
}

} // namespace plumora::camera
