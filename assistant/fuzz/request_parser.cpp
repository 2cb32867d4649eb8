// Feeds arbitrary packets to the plug-in request parser, with a handler that accepts everything.

#include "assistant/MIGInterface.h"

#include <cstddef>
#include <cstdint>

namespace {

using namespace CMIO::DPA::Camera;

// Answers every request with 0 and keeps no state, so what the parser does depends on the packet
// alone. The entry point below spends the first input byte on the port and the truncation flag,
// passes the rest to CMIODPACameraServer with this handler, and traps if a full-sized request gets
// a reply shorter than a header.
class AcceptingHandler final : public MIGInterface {
public:
    std::int32_t Connect(ClientId, std::int32_t, plumora::ipc::UniqueFd&, std::uint32_t& name) override
    {
        // `clientPort` is left untouched, so the reply is built for a connect that succeeded
        // without handing over a descriptor.
        name = 1;
        return 0;
    }
    std::int32_t Disconnect(ClientId) override { return 0; }
    std::int32_t GetDeviceStates(ClientId, NotificationPort, std::vector<std::uint8_t>& records,
                                 std::uint32_t& count) override
    {
        // A non-empty byte result, so the reply has data to carry along with its count.
        records.assign(520, 0);
        count = 1;
        return 0;
    }
    std::int32_t GetProperties(ClientId, std::uint64_t, NotificationPort, std::uint64_t, const CMIO::PropertyAddress&,
                               std::vector<std::uint8_t>&, std::uint32_t& count) override
    {
        count = 0;
        return 0;
    }
    std::int32_t GetPropertyState(ClientId, std::uint64_t, const CMIO::PropertyAddress&,
                                  std::span<const std::uint8_t> qualifier, std::vector<std::uint8_t>& data) override
    {
        // Echoing the qualifier lets the input decide the size of the result, including an empty
        // one.
        data.assign(qualifier.begin(), qualifier.end());
        return 0;
    }
    std::int32_t SetPropertyState(ClientId, std::uint64_t, std::uint32_t, const CMIO::PropertyAddress&,
                                  std::span<const std::uint8_t>, std::span<const std::uint8_t>) override
    {
        return 0;
    }
    std::int32_t GetControls(ClientId, std::uint64_t, NotificationPort, std::uint64_t, std::vector<std::uint8_t>&,
                             std::uint32_t& count) override
    {
        count = 0;
        return 0;
    }
    std::int32_t SetControl(ClientId, std::uint64_t, std::uint32_t, std::uint32_t value,
                            std::uint32_t& newValue) override
    {
        newValue = value;
        return 0;
    }
    std::int32_t ProcessRS422Command(ClientId, std::uint64_t, std::span<const std::uint8_t>, std::uint32_t length,
                                     std::uint32_t& used, std::vector<std::uint8_t>& response) override
    {
        // `length` comes from the request, so it is capped before it sizes the buffer. A length of
        // 1000 gives 512 bytes with 4 used; a length of 2 gives 2 bytes, both used.
        response.assign(std::min(length, largestRS422Response), 1);
        used = static_cast<std::uint32_t>(std::min<size_t>(4, response.size()));
        return 0;
    }
    std::int32_t StartStream(ClientId, std::uint64_t, plumora::ipc::UniqueFd, std::uint32_t, std::uint32_t) override
    {
        return 0;
    }
    std::int32_t StopStream(ClientId, std::uint64_t, std::uint32_t, std::uint32_t) override { return 0; }
    std::int32_t GetControlList(ClientId, std::uint64_t, std::vector<std::uint8_t>& data) override
    {
        data.assign(16, 0);
        return 0;
    }
    std::int32_t StartDeckThreads(ClientId, std::uint64_t, std::uint32_t, std::uint32_t) override { return 0; }
    std::int32_t StopDeckThreads(ClientId, std::uint64_t, std::uint32_t, std::uint32_t) override { return 0; }
    std::int32_t DeckPlay(ClientId, std::uint64_t, std::uint32_t, std::uint32_t) override { return 0; }
    std::int32_t DeckStop(ClientId, std::uint64_t, std::uint32_t, std::uint32_t) override { return 0; }
    std::int32_t DeckJog(ClientId, std::uint64_t, std::uint32_t, std::uint32_t, std::int32_t) override { return 0; }
    std::int32_t DeckCueTo(ClientId, std::uint64_t, std::uint32_t, std::uint32_t, double, std::uint8_t) override
    {
        return 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    // Without a first byte there is nothing to pick the port from, and `size - 1` below would wrap
    // around.
    if (size < 1)
        return 0;
    // The first byte picks the port the request arrives on: the service port or a client port.
    const ClientId client = data[0] & 1;
    AcceptingHandler handler;
    Reply reply;
    // Bit 1 claims that descriptors were truncated, though the list is always empty: a first byte
    // of 3 means client 1 with truncation. The result is ignored, since an unknown id must be
    // answered too.
    CMIODPACameraServer({data + 1, size - 1}, {}, (data[0] & 2) != 0, client, handler, reply);
    // Packets shorter than a header are exempt from this check.
    if (size - 1 >= plumora::ipc::plugin::headerSize && reply.bytes.size() < plumora::ipc::plugin::headerSize)
        __builtin_trap();
    return 0;
}
