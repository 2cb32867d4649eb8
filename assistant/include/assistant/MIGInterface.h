#pragma once

#include "assistant/Types.h"

#include <span>
#include <vector>

namespace CMIO::DPA::Camera {

/// What the eighteen requests of the camera plug-in do. Every operation answers 0 or an error code; byte results
/// leave with the reply as sealed memory.
class MIGInterface {
public:
    virtual ~MIGInterface() = default;

    /// `clientPort` receives the plug-in's end of the new client port.
    virtual std::int32_t Connect(ClientId servicePort, std::int32_t processId, plumora::ipc::UniqueFd& clientPort,
                                 std::uint32_t& clientPortName) = 0;
    virtual std::int32_t Disconnect(ClientId client) = 0;
    virtual std::int32_t GetDeviceStates(ClientId client, NotificationPort port, std::vector<std::uint8_t>& records,
                                         std::uint32_t& count) = 0;
    virtual std::int32_t GetProperties(ClientId client, std::uint64_t guid, NotificationPort port, std::uint64_t time,
                                       const PropertyAddress& address, std::vector<std::uint8_t>& addresses,
                                       std::uint32_t& count) = 0;
    virtual std::int32_t GetPropertyState(ClientId client, std::uint64_t guid, const PropertyAddress& address,
                                          std::span<const std::uint8_t> qualifier, std::vector<std::uint8_t>& data) = 0;
    virtual std::int32_t SetPropertyState(ClientId client, std::uint64_t guid, std::uint32_t sendChangeNotifications,
                                          const PropertyAddress& address, std::span<const std::uint8_t> qualifier,
                                          std::span<const std::uint8_t> data) = 0;
    virtual std::int32_t GetControls(ClientId client, std::uint64_t guid, NotificationPort port, std::uint64_t time,
                                     std::vector<std::uint8_t>& changes, std::uint32_t& count) = 0;
    virtual std::int32_t SetControl(ClientId client, std::uint64_t guid, std::uint32_t controlId, std::uint32_t value,
                                    std::uint32_t& newValue) = 0;
    virtual std::int32_t ProcessRS422Command(ClientId client, std::uint64_t guid, std::span<const std::uint8_t> command,
                                             std::uint32_t responseLength, std::uint32_t& responseUsed,
                                             std::vector<std::uint8_t>& response) = 0;
    virtual std::int32_t StartStream(ClientId client, std::uint64_t guid, plumora::ipc::UniqueFd framePort,
                                     std::uint32_t scope, std::uint32_t element) = 0;
    virtual std::int32_t StopStream(ClientId client, std::uint64_t guid, std::uint32_t scope,
                                    std::uint32_t element) = 0;
    virtual std::int32_t GetControlList(ClientId client, std::uint64_t guid, std::vector<std::uint8_t>& data) = 0;
    virtual std::int32_t StartDeckThreads(ClientId client, std::uint64_t guid, std::uint32_t scope,
                                          std::uint32_t element) = 0;
    virtual std::int32_t StopDeckThreads(ClientId client, std::uint64_t guid, std::uint32_t scope,
                                         std::uint32_t element) = 0;
    virtual std::int32_t DeckPlay(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element) = 0;
    virtual std::int32_t DeckStop(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element) = 0;
    virtual std::int32_t DeckJog(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element,
                                 std::int32_t speed) = 0;
    virtual std::int32_t DeckCueTo(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element,
                                   double timecode, std::uint8_t playOnCue) = 0;
};

/// A reply: the packet and the descriptors that travel with it.
struct Reply {
    std::vector<std::uint8_t> bytes;
    std::vector<plumora::ipc::UniqueFd> fds;
};

/// Checks one request of the camera plug-in, hands it to `handler` and builds the reply. `client` is the port the
/// request came on (0: the service port, where only `Connect` is served). Returns false, with the bad-id reply, for
/// an id that is not one of the eighteen. The descriptors of a refused request are closed.
bool CMIODPACameraServer(std::span<const std::uint8_t> request, std::vector<plumora::ipc::UniqueFd> fds,
                         bool descriptorsTruncated, ClientId client, MIGInterface& handler, Reply& reply);

/// The largest response of a serial command; larger requests are answered with this many bytes.
inline constexpr std::uint32_t largestRS422Response = 512;
inline constexpr std::uint32_t largestRS422Command = 512;
/// Out-of-line request data (property qualifiers and values) is read up to this size.
inline constexpr size_t largestOutOfLineRequest = 64 * 1024;

} // namespace CMIO::DPA::Camera
