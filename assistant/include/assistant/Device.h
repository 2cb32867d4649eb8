#pragma once

#include "assistant/Stream.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace CMIO::DPA::Camera::Server {

/// A camera device as the plug-in sees it: its streams, device properties and one-shot change registrations.
class Device {
public:
    /// Registrations one client may hold for one kind of notice; a further one replaces its oldest.
    static constexpr size_t largestRegistrationsPerClient = 16;

    Device();
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::uint64_t GetGUID() const { return guid_; }

    std::vector<PropertyAddress> GetProperties(ClientId client, NotificationPort port, std::uint64_t time,
                                               const PropertyAddress& address);
    std::vector<std::uint8_t> GetPropertyState(const PropertyAddress& address, std::span<const std::uint8_t> qualifier);
    void SetPropertyState(ClientId client, bool notify, const PropertyAddress& address,
                          std::span<const std::uint8_t> qualifier, std::span<const std::uint8_t> data);

    std::vector<std::uint8_t> GetControlList();
    std::vector<std::uint8_t> GetControls(ClientId client, NotificationPort port, std::uint64_t time,
                                          std::uint32_t& count);
    virtual void SetControl(ClientId client, std::uint32_t controlId, std::uint32_t value, std::uint32_t& newValue);

    void StartStream(ClientId client, plumora::ipc::UniqueFd port, std::uint32_t scope, std::uint32_t element,
                     std::uint32_t discontinuityFlags);
    void StopStream(ClientId client, std::uint32_t scope, std::uint32_t element);
    bool AnyStreamRunning();
    /// Throws '!str'.
    Stream& GetStreamByScopeAndElement(std::uint32_t scope, std::uint32_t element);

    void StartDeckThreads(ClientId client, std::uint32_t scope, std::uint32_t element);
    void StopDeckThreads(ClientId client, std::uint32_t scope, std::uint32_t element);
    void DeckPlay(ClientId client, std::uint32_t scope, std::uint32_t element);
    void DeckStop(ClientId client, std::uint32_t scope, std::uint32_t element);
    void DeckJog(ClientId client, std::uint32_t scope, std::uint32_t element, std::int32_t speed);
    void DeckCueTo(ClientId client, std::uint32_t scope, std::uint32_t element, double timecode,
                   std::uint8_t playOnCue);

    /// Answers the fixed response 01 02 03 04, as far as `response` reaches.
    void RS422Command(std::span<const std::uint8_t> command, std::span<std::uint8_t> response,
                      std::uint32_t& responseUsed);

    void ClientDied(ClientId client);

    void SendPropertyStatesChangedMessage();
    void SendControlStatesChangedMessage();

    /// Registrations waiting for a property notice, for tests.
    size_t PropertyRegistrationCount();

protected:
    virtual void InitializeProperties();
    void MarkChanged(std::uint32_t selector);
    void AddInputStream(std::uint32_t id, std::unique_ptr<Stream> stream);

    mutable std::recursive_mutex stateMutex_;

private:
    using Registrations = std::multimap<ClientId, NotificationPort>;
    static void Register(Registrations& registrations, ClientId client, NotificationPort port);
    static void Notify(Registrations& registrations, std::int32_t noticeId, const char* failure);
    void CheckDeviceMaster(ClientId client) const;
    /// The state of a property of the addressed stream; none for a selector that no stream has.
    std::optional<std::vector<std::uint8_t>> StreamPropertyState(const PropertyAddress& address,
                                                                 std::span<const std::uint8_t> qualifier);
    /// The state of a property of the device as a whole; none for a selector that it does not have.
    std::optional<std::vector<std::uint8_t>> GlobalPropertyState(std::uint32_t selector);

    static std::uint64_t sGUIDGenerator;
    std::uint64_t guid_;
    std::map<std::uint32_t, std::unique_ptr<Stream>> inputStreams_;
    std::map<std::uint32_t, std::unique_ptr<Stream>> outputStreams_;
    bool capabilitiesDiscovered_ = false;
    std::map<PropertyAddress, PropertyShadow> shadows_;
    Registrations propertyNotifiers_;
    std::mutex propertyNotifiersMutex_;
    std::int32_t hogMode_ = -1;
    std::int32_t deviceMaster_ = -1;
    ClientId deviceMasterClient_ = 0;
    bool excludeNonDALAccess_ = false;
    ClientId exclusiveClient_ = 0;
    bool clientSyncDiscontinuity_ = false;
    Registrations controlNotifiers_;
    std::mutex controlNotifiersMutex_;
};

} // namespace CMIO::DPA::Camera::Server
