/*
 * Serves one request packet of a Mach-style message protocol: the packet's form is checked first,
 * then the matching handler method is called and its result packed into a reply with the same
 * framing. CMIODPACameraServer is the way in; it picks a shape by request id, and checkForm pairs
 * the descriptors in the packet with the file descriptors that came beside it. serve then tries
 * serveQuery, for answers that carry data, and falls back to serveCommand, for answers that are a
 * bare code. Both read fields at fixed offsets without checking sizes themselves, so the form
 * check has to come before them. No state is kept between calls; the client id and the handler
 * come from the caller.
 */
#include "assistant/Log.h"
#include "assistant/MIGInterface.h"
#include "assistant/Types.h"
#include "ipc/SharedMemory.h"
#include "ipc/Wire.h"

#include <sys/stat.h>

#include <array>
#include <new>
#include <optional>
#include <system_error>

namespace CMIO::DPA::Camera {
namespace {

namespace wire = plumora::ipc::plugin;
using plumora::ipc::UniqueFd;
using plumora::ipc::WireReader;
using plumora::ipc::WireWriter;

// What a request may carry in a descriptor slot. In isKind both port kinds stand for a socket and
// outOfLine for a regular file; the two port kinds differ only in the right that checkForm expects
// in the packet.
enum class Descriptor { none, sendPort, sendOncePort, outOfLine };

/// The fixed form of a request: kind, size, descriptors and where its out-of-line byte counts stand.
struct Shape {
    // Exact length of the whole packet in bytes, header included; checkForm refuses a longer
    // packet as well as a shorter one.
    std::uint32_t size;
    // Filled from the front: checkForm walks the first descriptorCount() entries, so a none before
    // a used slot would hide the used one.
    std::array<Descriptor, 2> descriptors{Descriptor::none, Descriptor::none};
    // Offset of the second copy of each byte count, behind the descriptors; 0 means there is no
    // such copy to compare.
    std::array<size_t, 2> outOfLineCountOffsets{0, 0};

    // Adds up the used slots, each comparison counting as 0 or 1. A result of 0 also tells
    // checkForm that the request must not have the complex bit set.
    size_t descriptorCount() const
    {
        return (descriptors[0] != Descriptor::none) + (descriptors[1] != Descriptor::none);
    }
};

// Shape of a request without descriptors; both slots stay none, so a file descriptor sent along
// with it is refused.
constexpr Shape simple(std::uint32_t size)
{
    return {size};
}

// Indexed by id minus firstRequestId, so the rows must stand in the order of the ids. A row in the
// wrong place would let a packet through with a length that does not fit the offsets read later in
// serveQuery and serveCommand. A row left out at the end would be a Shape of size 0, which no
// packet matches.
constexpr std::array<Shape, wire::lastRequestId - wire::firstRequestId + 1> shapes = {{
    simple(36),                                                      // Connect
    simple(24),                                                      // Disconnect
    {40, {Descriptor::sendOncePort}},                                // GetDeviceStates
    {76, {Descriptor::sendOncePort}},                                // GetProperties
    {100, {Descriptor::outOfLine, Descriptor::outOfLine}, {92, 96}}, // SetPropertyState
    {76, {Descriptor::outOfLine}, {72, 0}},                          // GetPropertyState
    {64, {Descriptor::sendOncePort}},                                // GetControls
    simple(48),                                                      // SetControl
    simple(0),                                                       // ProcessRS422Command, checked apart
    {64, {Descriptor::sendPort}},                                    // StartStream
    simple(48),                                                      // StopStream
    simple(40),                                                      // GetControlList
    simple(48),                                                      // StartDeckThreads
    simple(48),                                                      // StopDeckThreads
    simple(48),                                                      // DeckPlay
    simple(48),                                                      // DeckStop
    simple(52),                                                      // DeckJog
    simple(60),                                                      // DeckCueTo
}};

/// A descriptor of the request, resolved to what travelled beside the packet.
struct Carried {
    std::uint32_t name = 0; ///< port name, or 0
    std::uint32_t size = 0; ///< out-of-line byte count
    UniqueFd fd;            ///< none for a null descriptor
};

// Writes the six 32-bit words that open every reply, 24 bytes in all, echoing the request's remote
// port. The size is taken as given: the caller must append exactly as much as it announces, or
// patch the field afterwards as outOfLineReply does.
WireWriter replyHeader(const WireReader& request, std::uint32_t size)
{
    WireWriter reply;
    reply.append(request.at<std::uint32_t>(wire::bitsOffset) & wire::remoteDispositionMask)
        .append(size)
        .append(request.at<std::uint32_t>(wire::remotePortOffset))
        .append(std::uint32_t{0})
        .append(std::uint32_t{0})
        // Any id is answered, the largest too: the sum wraps as the protocol's 32 bits do.
        .append(static_cast<std::int32_t>(request.at<std::uint32_t>(wire::idOffset) + wire::replyIdOffset));
    return reply;
}

// A header, the NDR record and the code, with no descriptors. The same form serves for success,
// since a code of 0 is what simpleSuccess sends through here.
Reply errorReply(const WireReader& request, std::int32_t code)
{
    WireWriter reply = replyHeader(request, wire::errorReplySize);
    reply.appendBytes(wire::ndrRecord).append(code);
    return {reply.take(), {}};
}

// Compares the type of the open file with what the descriptor announced, so that a handler never
// gets a file where it expects a socket. A descriptor that cannot be examined counts as the wrong
// kind.
bool isKind(int fd, Descriptor kind)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return false;
    return kind == Descriptor::outOfLine ? S_ISREG(status.st_mode) : S_ISSOCK(status.st_mode);
}

/// Checks the form of a request; on success fills `carried` with one entry per descriptor. Returns the error code.
std::int32_t checkForm(const WireReader& request, const Shape& shape, std::vector<UniqueFd>& fds,
                       bool descriptorsTruncated, std::array<Carried, 2>& carried)
{
    // These reads lie within the header, whose presence CMIODPACameraServer has checked; anything
    // behind it may be read only once the exact size is confirmed below.
    const std::uint32_t bits = request.at<std::uint32_t>(wire::bitsOffset);
    const bool complex = (bits & wire::complexBit) != 0;
    const size_t count = shape.descriptorCount();
    // The length received, the length the header states and the length in the table must all
    // agree, and the complex bit must be set exactly when the shape has descriptors.
    if (request.size() != shape.size || request.at<std::uint32_t>(wire::sizeOffset) != request.size() ||
        complex != (count > 0))
        return wire::badArguments;
    // A plain request must come without file descriptors; a truncated set is refused too, since
    // something was sent that did not arrive.
    if (count == 0)
        return fds.empty() && !descriptorsTruncated ? wire::success : wire::typeError;
    if (request.at<std::uint32_t>(wire::descriptorCountOffset) != count)
        return wire::badArguments;

    // Two cursors run side by side: offset moves past every descriptor in the packet, nextFd only
    // past those that brought a file descriptor. A null port or an empty buffer takes none. For
    // SetPropertyState with an empty qualifier and 16 bytes of data, slot 0 is skipped and slot 1
    // takes fds[0].
    size_t offset = wire::firstDescriptorOffset;
    size_t nextFd = 0;
    for (size_t i = 0; i < count; ++i) {
        const Descriptor kind = shape.descriptors[i];
        if (kind == Descriptor::outOfLine) {
            if (request.at<std::uint8_t>(offset + 11) != wire::outOfLineDescriptorType)
                return wire::typeError;
            carried[i].size = request.at<std::uint32_t>(offset + 12);
            offset += wire::outOfLineDescriptorSize;
            // The size stays 0 and the fd stays empty, which outOfLineBytes later turns into an
            // empty vector.
            if (carried[i].size == 0)
                continue;
        } else {
            const std::uint8_t wanted = kind == Descriptor::sendPort ? wire::sendRight : wire::sendOnceRight;
            if (request.at<std::uint8_t>(offset + 11) != wire::portDescriptorType ||
                request.at<std::uint8_t>(offset + 10) != wanted)
                return wire::typeError;
            carried[i].name = request.at<std::uint32_t>(offset);
            offset += wire::portDescriptorSize;
            if (carried[i].name == 0)
                continue;
        }
        // The bound is tested first, as the packet may announce more descriptors than file
        // descriptors arrived.
        if (nextFd >= fds.size() || !isKind(fds[nextFd].get(), kind))
            return wire::typeError;
        carried[i].fd = std::move(fds[nextFd++]);
    }
    // Each file descriptor must have been claimed by a descriptor; leftovers mean that the packet
    // and its attachments do not belong together.
    if (nextFd != fds.size() || descriptorsTruncated)
        return wire::typeError;
    // The byte count stands twice in the packet, in the descriptor and again among the arguments.
    // If the descriptor says 16 and the argument 12, the request is refused, so the handlers work
    // with one agreed length.
    for (size_t i = 0; i < count; ++i)
        if (shape.outOfLineCountOffsets[i] != 0 &&
            request.at<std::uint32_t>(shape.outOfLineCountOffsets[i]) != carried[i].size)
            return wire::typeError;
    return wire::success;
}

// Stands in for checkForm because this request's length varies with the command it carries: 48
// fixed bytes plus the command padded to a multiple of four.
std::int32_t checkRS422Form(const WireReader& request, const std::vector<UniqueFd>& fds, bool descriptorsTruncated)
{
    constexpr size_t fixedPart = 48;
    if (request.size() < fixedPart || request.size() - fixedPart > largestRS422Command ||
        request.at<std::uint32_t>(wire::sizeOffset) != request.size() ||
        (request.at<std::uint32_t>(wire::bitsOffset) & wire::complexBit) != 0)
        return wire::badArguments;
    // The first test has guaranteed at least 48 bytes, so the count at 40 is there to be read.
    const std::uint32_t n = request.at<std::uint32_t>(40);
    // The bounds on n come before the rounding, where a count near the 32-bit maximum would wrap
    // round to a small number. With n = 5 the padded length is 8 and the packet must be 56 bytes
    // long.
    if (n > largestRS422Command || n > request.size() - fixedPart || request.size() != fixedPart + ((n + 3) & ~3u))
        return wire::badArguments;
    return fds.empty() && !descriptorsTruncated ? wire::success : wire::typeError;
}

/// Bytes of a client's memory file, or none when they cannot be read in full.
std::optional<std::vector<std::uint8_t>> outOfLineBytes(const Carried& carried)
{
    // No file means an empty buffer, which is a valid argument; only a failed read gives none, and
    // the callers answer that with a type error.
    if (!carried.fd)
        return std::vector<std::uint8_t>();
    return plumora::ipc::readMemory(carried.fd.get(), carried.size, largestOutOfLineRequest);
}

// Moves the socket out of the entry, so it can be called once per descriptor. A null port gives an
// empty fd with name 0.
NotificationPort notificationPort(Carried& carried)
{
    return {std::move(carried.fd), carried.name};
}

// Three consecutive 32-bit words, 12 bytes from the given offset.
PropertyAddress addressAt(const WireReader& request, size_t offset)
{
    return {request.at<std::uint32_t>(offset), request.at<std::uint32_t>(offset + 4),
            request.at<std::uint32_t>(offset + 8)};
}

/// The complex reply that carries bytes out of line and, after the NDR record, the given counts.
Reply outOfLineReply(const WireReader& request, std::vector<std::uint8_t> bytes,
                     std::initializer_list<std::uint32_t> counts)
{
    // The size is not known until the counts are appended, so it starts as 0 and is patched below.
    WireWriter reply = replyHeader(request, 0);
    reply.put(wire::bitsOffset, reply.bytes()[0] | wire::complexBit);
    // One descriptor of 16 bytes follows its count: an address of 0, as the bytes travel in a
    // file, then four single bytes and the length. With one count behind the NDR record the reply
    // comes to 56 bytes, with two to 60.
    reply.append(std::uint32_t{1})
        .append(std::uint64_t{0})
        .append(std::uint8_t{1})
        .append(std::uint8_t{1})
        .append(std::uint8_t{0})
        .append(wire::outOfLineDescriptorType)
        .append(static_cast<std::uint32_t>(bytes.size()))
        .appendBytes(wire::ndrRecord);
    for (const std::uint32_t count : counts)
        reply.append(count);
    reply.put(wire::sizeOffset, static_cast<std::uint32_t>(reply.size()));
    Reply result{reply.take(), {}};
    // An empty answer sends length 0 and no file, the same convention that checkForm applies to
    // requests. Creating the memory may throw, which CMIODPACameraServer turns into an allocation
    // error.
    if (!bytes.empty())
        result.fds.push_back(plumora::ipc::sealedMemory(bytes, "plumora-reply"));
    return result;
}

Reply simpleSuccess(const WireReader& request)
{
    return errorReply(request, wire::success);
}

// The reply to Connect hands over a port in place of a code: 24 bytes of header, 4 of descriptor
// count and 12 of port descriptor make up the announced 40. It has no NDR record, and the socket
// goes along in fds.
Reply connectReply(const WireReader& request, UniqueFd clientPort, std::uint32_t name)
{
    WireWriter reply = replyHeader(request, 40);
    reply.put(wire::bitsOffset, reply.bytes()[0] | wire::complexBit);
    reply.append(std::uint32_t{1})
        .append(name)
        .append(std::uint32_t{0})
        .append(std::uint16_t{0})
        .append(wire::makeSendRight)
        .append(wire::portDescriptorType);
    Reply result{reply.take(), {}};
    result.fds.push_back(std::move(clientPort));
    return result;
}

/// Runs one checked request that answers with data of its own (a port, lists, a property's state, a control's new
/// value). Returns the error code to answer with, or none for a request of another kind.
std::optional<std::int32_t> serveQuery(std::int32_t id, const WireReader& request, std::array<Carried, 2>& carried,
                                       ClientId client, MIGInterface& handler, Reply& reply)
{
    // The offsets used below count from the start of the packet and rely on the exact length for
    // this id having been checked.
    const auto u32 = [&](size_t offset) { return request.at<std::uint32_t>(offset); };
    const auto u64 = [&](size_t offset) { return request.at<std::uint64_t>(offset); };
    std::vector<std::uint8_t> bytes;
    std::uint32_t count = 0;
    std::int32_t result = 0;
    switch (id) {
    case wire::connectId: {
        // A caller that already has a client port cannot connect again over it.
        if (client != 0)
            return wire::connectFailed;
        UniqueFd clientPort;
        std::uint32_t name = 0;
        // The pattern of all the cases here: the reply is built only when the handler returns 0.
        // Otherwise it is left alone and the code goes back, for CMIODPACameraServer to make an
        // error reply from.
        if ((result = handler.Connect(client, request.at<std::int32_t>(32), clientPort, name)) == 0)
            reply = connectReply(request, std::move(clientPort), name);
        return result;
    }
    case wire::getDeviceStatesId:
        if ((result = handler.GetDeviceStates(client, notificationPort(carried[0]), bytes, count)) == 0)
            reply = outOfLineReply(request, std::move(bytes), {count});
        return result;
    case wire::getPropertiesId:
        if ((result = handler.GetProperties(client, u64(48), notificationPort(carried[0]), u64(56),
                                            addressAt(request, 64), bytes, count)) == 0)
            reply = outOfLineReply(request, std::move(bytes), {count});
        return result;
    case wire::getPropertyStateId: {
        const auto qualifier = outOfLineBytes(carried[0]);
        if (!qualifier)
            return wire::typeError;
        if ((result = handler.GetPropertyState(client, u64(52), addressAt(request, 60), *qualifier, bytes)) == 0) {
            // Taken before the move: within a single call the vector could already be emptied by
            // the time its size is read.
            const auto size = static_cast<std::uint32_t>(bytes.size());
            reply = outOfLineReply(request, std::move(bytes), {size});
        }
        return result;
    }
    case wire::getControlsId:
        if ((result = handler.GetControls(client, u64(48), notificationPort(carried[0]), u64(56), bytes, count)) == 0)
            reply = outOfLineReply(request, std::move(bytes), {count});
        return result;
    case wire::setControlId: {
        std::uint32_t newValue = 0;
        if ((result = handler.SetControl(client, u64(32), u32(40), u32(44), newValue)) == 0) {
            WireWriter answer = replyHeader(request, 40);
            answer.appendBytes(wire::ndrRecord).append(std::int32_t{0}).append(newValue);
            reply = {answer.take(), {}};
        }
        return result;
    }
    case wire::processRS422CommandId: {
        const std::uint32_t n = u32(40);
        // The command is padded to a multiple of four, so the word behind it stands at 44 + p. For
        // n = 5 that is offset 52, the last four bytes of a 56-byte packet.
        const std::uint32_t p = (n + 3) & ~3u;
        std::uint32_t used = 0;
        if ((result = handler.ProcessRS422Command(client, u64(32), request.bytes(44, n), u32(44 + p), used, bytes)) ==
            0) {
            const auto size = static_cast<std::uint32_t>(bytes.size());
            // Two counts here: first the one the handler reported in used, then the length of the
            // response.
            reply = outOfLineReply(request, std::move(bytes), {used, size});
        }
        return result;
    }
    case wire::getControlListId:
        if ((result = handler.GetControlList(client, u64(32), bytes)) == 0) {
            const auto size = static_cast<std::uint32_t>(bytes.size());
            reply = outOfLineReply(request, std::move(bytes), {size});
        }
        return result;
    default: return std::nullopt;
    }
}

/// Runs one checked request that answers with its code alone (a request of no known kind does nothing); returns
/// the code.
std::int32_t serveCommand(std::int32_t id, const WireReader& request, std::array<Carried, 2>& carried, ClientId client,
                          MIGInterface& handler)
{
    const auto u32 = [&](size_t offset) { return request.at<std::uint32_t>(offset); };
    const auto u64 = [&](size_t offset) { return request.at<std::uint64_t>(offset); };
    switch (id) {
    case wire::disconnectId: return handler.Disconnect(client);
    case wire::setPropertyStateId: {
        // Both buffers are read in full before the handler is called, so an unreadable one leaves
        // the property untouched.
        const auto qualifier = outOfLineBytes(carried[0]);
        const auto data = outOfLineBytes(carried[1]);
        if (!qualifier || !data)
            return wire::typeError;
        return handler.SetPropertyState(client, u64(68), u32(76), addressAt(request, 80), *qualifier, *data);
    }
    // The stream takes over the socket itself; unlike the notification ports, its port name is not
    // passed on.
    case wire::startStreamId: return handler.StartStream(client, u64(48), std::move(carried[0].fd), u32(56), u32(60));
    case wire::stopStreamId: return handler.StopStream(client, u64(32), u32(40), u32(44));
    case wire::startDeckThreadsId: return handler.StartDeckThreads(client, u64(32), u32(40), u32(44));
    case wire::stopDeckThreadsId: return handler.StopDeckThreads(client, u64(32), u32(40), u32(44));
    case wire::deckPlayId: return handler.DeckPlay(client, u64(32), u32(40), u32(44));
    case wire::deckStopId: return handler.DeckStop(client, u64(32), u32(40), u32(44));
    case wire::deckJogId: return handler.DeckJog(client, u64(32), u32(40), u32(44), request.at<std::int32_t>(48));
    case wire::deckCueToId:
        // The last argument takes up a 32-bit word, of which the low byte is passed on.
        return handler.DeckCueTo(client, u64(32), u32(40), u32(44), request.at<double>(48),
                                 static_cast<std::uint8_t>(u32(56)));
    default: return 0;
    }
}

/// Runs one checked request. Returns the reply, or the error code to answer with.
std::int32_t serve(std::int32_t id, const WireReader& request, std::array<Carried, 2>& carried, ClientId client,
                   MIGInterface& handler, Reply& reply)
{
    // This tests whether there is a value, not whether the value is nonzero: a code of 0 from
    // serveQuery means answered with success and must not fall through to serveCommand.
    if (const std::optional<std::int32_t> answered = serveQuery(id, request, carried, client, handler, reply))
        return *answered;
    const std::int32_t result = serveCommand(id, request, carried, client, handler);
    // Commands bring no data of their own, so the success reply is made here; on any other code
    // the caller builds the reply.
    if (result == 0)
        reply = simpleSuccess(request);
    return result;
}

} // namespace

bool CMIODPACameraServer(std::span<const std::uint8_t> bytes, std::vector<UniqueFd> fds, bool descriptorsTruncated,
                         ClientId client, MIGInterface& handler, Reply& reply)
{
    // A packet too short to hold a header leaves the reply empty, as there is no id or port in it
    // to answer to.
    reply = {};
    if (bytes.size() < wire::headerSize)
        return false;
    const WireReader request(bytes);
    const std::int32_t id = request.at<std::int32_t>(wire::idOffset);
    // Checked before the table lookup below, which would otherwise index outside shapes. The
    // result false tells the caller that the id is unknown, though an error reply is ready to
    // send.
    if (id < wire::firstRequestId || id > wire::lastRequestId) {
        reply = errorReply(request, wire::badId);
        return false;
    }
    // Stays empty for ProcessRS422Command, which has no descriptors and whose case does not look
    // at it.
    std::array<Carried, 2> carried;
    std::int32_t code = id == wire::processRS422CommandId
                            ? checkRS422Form(request, fds, descriptorsTruncated)
                            : checkForm(request, shapes[static_cast<size_t>(id - wire::firstRequestId)], fds,
                                        descriptorsTruncated, carried);
    // Only `Connect` is served on the service port; everything else needs the client port it returned.
    if (code == wire::success && client == 0 && id != wire::connectId)
        code = illegalOperationError;
    if (code == wire::success) {
        try {
            code = serve(id, request, carried, client, handler, reply);
        } catch (const std::system_error& error) {
            // The answer's memory or port could not be made (no descriptor or memory left): the client is told,
            // and the other clients are served on.
            DebugSysLogPrint(1, "CMIODPACameraServer: allocation failed for the reply to %d, Error: 0x%X (%s)", id,
                             static_cast<unsigned>(error.code().value()), error.what());
            code = allocationError;
        } catch (const std::bad_alloc&) {
            DebugSysLogPrint(1, "CMIODPACameraServer: allocation failed for the reply to %d", id);
            code = allocationError;
        }
    }
    // Replaces whatever the reply held when an exception cut its construction short.
    if (code != wire::success)
        reply = errorReply(request, code);
    // True means that the id was known, not that the request succeeded; the outcome is in the
    // reply.
    return true;
}

} // namespace CMIO::DPA::Camera
