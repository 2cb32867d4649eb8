#include "assistant/Device.h"

#include "assistant/Log.h"
#include "assistant/Properties.h"
#include "ipc/Socket.h"
#include "ipc/Wire.h"

#include <sys/socket.h>

#include <cstring>

namespace CMIO::DPA::Camera::Server {
namespace {

namespace P = Properties;
namespace wire = plumora::ipc::plugin;

template <typename T>
std::vector<std::uint8_t> bytesOf(const T& value)
{
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

template <typename T>
T valueOf(std::span<const std::uint8_t> data)
{
    T value;
    std::memcpy(&value, data.data(), sizeof value);
    return value;
}

/// The XML property list of an empty array: the device publishes no controls.
constexpr const char* emptyControlList = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<array/>
</plist>
)";

constexpr std::uint8_t rs422Response[] = {1, 2, 3, 4};

} // namespace

std::uint64_t Device::sGUIDGenerator = 1;

Device::Device() : guid_(sGUIDGenerator++)
{
    std::lock_guard lock(stateMutex_);
    if (!capabilitiesDiscovered_) {
        InitializeProperties();
        capabilitiesDiscovered_ = true;
    }
}

Device::~Device()
{
    std::lock_guard lock(stateMutex_);
    inputStreams_.clear();
    outputStreams_.clear();
}

void Device::InitializeProperties()
{
    const std::uint64_t now = hostTimeNanoseconds();
    for (const PropertyAddress address : {PropertyAddress{P::streamConfiguration, P::inputScope, 0},
                                          {P::streamConfiguration, P::outputScope, 0},
                                          {P::hogMode, P::globalScope, 0},
                                          {P::deviceMaster, P::globalScope, 0},
                                          {P::excludeNonDALAccess, P::globalScope, 0},
                                          {P::deviceIsRunningSomewhere, P::globalScope, 0}})
        shadows_[address] = {now};
}

void Device::AddInputStream(std::uint32_t id, std::unique_ptr<Stream> stream)
{
    std::lock_guard lock(stateMutex_);
    inputStreams_[id] = std::move(stream);
}

void Device::MarkChanged(std::uint32_t selector)
{
    const std::uint64_t now = hostTimeNanoseconds();
    bool found = false;
    for (auto& [address, shadow] : shadows_)
        if (address.selector == selector) {
            shadow.changeTime = now;
            found = true;
        }
    if (!found)
        shadows_[{selector, P::globalScope, 0}] = {now};
}

void Device::Register(Registrations& registrations, ClientId client, NotificationPort port)
{
    if (!port)
        return;
    if (registrations.count(client) >= largestRegistrationsPerClient)
        registrations.erase(registrations.find(client));
    registrations.emplace(client, std::move(port));
}

void Device::Notify(Registrations& registrations, std::int32_t noticeId, const char* failure)
{
    for (auto& [client, port] : registrations) {
        if (const int error = sendNotice(port, noticeId))
            DebugSysLogPrint(1, failure, port.name, error);
    }
    // Each registration carries one notice: the ports close here.
    registrations.clear();
}

void Device::SendPropertyStatesChangedMessage()
{
    std::lock_guard lock(propertyNotifiersMutex_);
    Notify(propertyNotifiers_, wire::propertyStatesChangedId,
           "Device::SendPropertyStatesChangedMessage() - Error sending notification to port %d - 0x%08X");
}

void Device::SendControlStatesChangedMessage()
{
    std::lock_guard lock(controlNotifiersMutex_);
    Notify(controlNotifiers_, wire::controlStatesChangedId,
           "Device::SendControlStatesChangedMessage() - Error sending notification to port %d - 0x%08X");
}

size_t Device::PropertyRegistrationCount()
{
    std::lock_guard lock(propertyNotifiersMutex_);
    return propertyNotifiers_.size();
}

Stream& Device::GetStreamByScopeAndElement(std::uint32_t scope, std::uint32_t element)
{
    const auto& streams = scope == P::inputScope ? inputStreams_ : outputStreams_;
    for (const auto& [id, stream] : streams)
        if (element < stream->GetStartingDeviceChannelNumber() + stream->GetCurrentNumberChannels())
            return *stream;
    throw CAException(badStreamError);
}

std::vector<PropertyAddress> Device::GetProperties(ClientId client, NotificationPort port, std::uint64_t time,
                                                   const PropertyAddress& address)
{
    std::lock_guard lock(stateMutex_);
    {
        std::lock_guard notifiersLock(propertyNotifiersMutex_);
        Register(propertyNotifiers_, client, std::move(port));
    }
    std::vector<PropertyAddress> addresses;
    for (const auto& [shadowAddress, shadow] : shadows_)
        if (shadow.changeTime >= time && IsCongruentAddress(shadowAddress, address))
            addresses.push_back(shadowAddress);
    for (const auto& [id, stream] : inputStreams_)
        stream->GetProperties(time, address, addresses);
    for (const auto& [id, stream] : outputStreams_)
        stream->GetProperties(time, address, addresses);
    return addresses;
}

namespace {

CAException unknownProperty(const PropertyAddress& address)
{
    DebugSysLogPrint(1, "Device::GetPropertyState: unknown property address - %s - %s - %d",
                     P::codeText(address.selector).text, P::codeText(address.scope).text, address.element);
    return CAException(unknownPropertyError);
}

/// The count of streams, then the channels of each: one.
std::vector<std::uint8_t> streamConfiguration(const std::map<std::uint32_t, std::unique_ptr<Stream>>& streams)
{
    std::vector<std::uint8_t> bytes = bytesOf(static_cast<std::uint32_t>(streams.size()));
    for (size_t i = 0; i < streams.size(); ++i) {
        const auto channels = bytesOf(std::uint32_t{1});
        bytes.insert(bytes.end(), channels.begin(), channels.end());
    }
    return bytes;
}

} // namespace

std::vector<std::uint8_t> Device::GetPropertyState(const PropertyAddress& address,
                                                   std::span<const std::uint8_t> qualifier)
{
    std::lock_guard lock(stateMutex_);
    if (address.selector == P::streamConfiguration &&
        (address.scope == P::inputScope || address.scope == P::outputScope)) {
        if (address.element != 0)
            throw unknownProperty(address);
        return streamConfiguration(address.scope == P::inputScope ? inputStreams_ : outputStreams_);
    }
    if (auto bytes = StreamPropertyState(address, qualifier))
        return *std::move(bytes);
    if (address.scope == P::globalScope && address.element == 0)
        if (auto bytes = GlobalPropertyState(address.selector))
            return *std::move(bytes);
    throw unknownProperty(address);
}

std::optional<std::vector<std::uint8_t>> Device::StreamPropertyState(const PropertyAddress& address,
                                                                     std::span<const std::uint8_t> qualifier)
{
    switch (address.selector) {
    case P::formatDescriptions: return GetStreamByScopeAndElement(address.scope, address.element).GetFrameFormats();
    case P::frameRates: {
        // The qualifier, when given, names the frame type whose rates are wanted.
        if (!qualifier.empty() && qualifier.size() != sizeof(FrameType))
            throw CAException(badSizeError);
        Stream& stream = GetStreamByScopeAndElement(address.scope, address.element);
        return stream.GetFrameRates(qualifier.empty() ? std::nullopt
                                                      : std::optional<FrameType>(valueOf<FrameType>(qualifier)));
    }
    case P::formatDescription:
        return bytesOf(GetStreamByScopeAndElement(address.scope, address.element).GetFrameType());
    case P::frameRate: return bytesOf(GetStreamByScopeAndElement(address.scope, address.element).GetFrameRate());
    case P::noDataTimeout:
        return bytesOf(GetStreamByScopeAndElement(address.scope, address.element).GetNoDataTimeout());
    case P::noDataEventCount:
        return bytesOf(GetStreamByScopeAndElement(address.scope, address.element).GetNoDataEventCount());
    case P::deviceSyncTimeout:
        return bytesOf(GetStreamByScopeAndElement(address.scope, address.element).GetDeviceSyncTimeout());
    case P::endOfData:
        return bytesOf(
            static_cast<std::uint8_t>(GetStreamByScopeAndElement(address.scope, address.element).GetEndOfData()));
    case P::deck: {
        const DeckRecord deck = GetStreamByScopeAndElement(address.scope, address.element).GetDeck().GetDeck();
        std::vector<std::uint8_t> bytes;
        for (const std::uint32_t field : {deck.status, deck.state, deck.state2}) {
            const auto fieldBytes = bytesOf(field);
            bytes.insert(bytes.end(), fieldBytes.begin(), fieldBytes.end());
        }
        return bytes;
    }
    case P::deckFrameNumber:
        return bytesOf(GetStreamByScopeAndElement(address.scope, address.element).GetDeck().GetTimecode());
    case P::deckCueing:
        return bytesOf(GetStreamByScopeAndElement(address.scope, address.element).GetDeck().GetCueing());
    default: break;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Device::GlobalPropertyState(std::uint32_t selector)
{
    switch (selector) {
    case P::deviceIsRunningSomewhere: {
        bool running = false;
        for (const auto& [id, stream] : inputStreams_)
            running = running || stream->IsRunning();
        for (const auto& [id, stream] : outputStreams_)
            running = running || stream->IsRunning();
        return bytesOf(static_cast<std::uint8_t>(running));
    }
    case P::excludeNonDALAccess: return bytesOf(static_cast<std::uint8_t>(excludeNonDALAccess_));
    case P::clientSyncDiscontinuity: return bytesOf(static_cast<std::uint8_t>(clientSyncDiscontinuity_));
    case P::hogMode: return bytesOf(hogMode_);
    case P::deviceMaster: return bytesOf(deviceMaster_);
    default: break;
    }
    return std::nullopt;
}

void Device::CheckDeviceMaster(ClientId client) const
{
    if (deviceMaster_ != -1 && deviceMasterClient_ != client)
        throw CAException(permissionsError);
}

void Device::SetPropertyState(ClientId client, bool notify, const PropertyAddress& address,
                              std::span<const std::uint8_t>, std::span<const std::uint8_t> data)
{
    std::lock_guard lock(stateMutex_);
    CheckDeviceMaster(client);
    const auto needSize = [&](size_t size) {
        if (data.size() != size)
            throw CAException(badSizeError);
    };
    bool changed = false;
    const bool device = address.scope == P::globalScope && address.element == 0;
    if (device && address.selector == P::excludeNonDALAccess) {
        needSize(1);
        const bool value = data[0] != 0;
        if (value != excludeNonDALAccess_) {
            exclusiveClient_ = value ? client : 0;
            excludeNonDALAccess_ = value;
            MarkChanged(P::excludeNonDALAccess);
            changed = true;
        }
    } else if (device && address.selector == P::clientSyncDiscontinuity) {
        needSize(1);
        const bool value = data[0] != 0;
        if (value != clientSyncDiscontinuity_) {
            clientSyncDiscontinuity_ = value;
            MarkChanged(P::clientSyncDiscontinuity);
            changed = true;
        }
    } else if (device && address.selector == P::deviceMaster) {
        needSize(4);
        CheckDeviceMaster(client);
        deviceMaster_ = valueOf<std::int32_t>(data);
        deviceMasterClient_ = deviceMaster_ == -1 ? 0 : client;
        MarkChanged(P::deviceMaster);
        changed = true;
    } else if (address.selector == P::formatDescription) {
        needSize(4);
        GetStreamByScopeAndElement(address.scope, address.element).SetFrameType(valueOf<FrameType>(data));
        changed = true;
    } else if (address.selector == P::frameRate) {
        needSize(8);
        GetStreamByScopeAndElement(address.scope, address.element).SetFrameRate(valueOf<double>(data));
        changed = true;
    } else if (address.selector == P::endOfData) {
        needSize(1);
        GetStreamByScopeAndElement(address.scope, address.element).SetEndOfData(data[0] != 0);
        changed = true;
    } else if (address.selector == P::noDataTimeout) {
        needSize(4);
        GetStreamByScopeAndElement(address.scope, address.element).SetNoDataTimeout(valueOf<std::uint32_t>(data));
        changed = true;
    } else if (address.selector == P::deviceSyncTimeout) {
        needSize(4);
        GetStreamByScopeAndElement(address.scope, address.element).SetDeviceSyncTimeout(valueOf<std::uint32_t>(data));
        changed = true;
    } else {
        DebugSysLogPrint(1, "Device::SetPropertyState: unknown property address - %s - %s - %d",
                         P::codeText(address.selector).text, P::codeText(address.scope).text, address.element);
        throw CAException(unknownPropertyError);
    }
    if (changed && notify)
        SendPropertyStatesChangedMessage();
}

std::vector<std::uint8_t> Device::GetControlList()
{
    std::lock_guard lock(stateMutex_);
    return {emptyControlList, emptyControlList + std::strlen(emptyControlList)};
}

std::vector<std::uint8_t> Device::GetControls(ClientId client, NotificationPort port, std::uint64_t,
                                              std::uint32_t& count)
{
    std::lock_guard lock(stateMutex_);
    {
        std::lock_guard notifiersLock(controlNotifiersMutex_);
        Register(controlNotifiers_, client, std::move(port));
    }
    // No controls, so no control has changed after any time.
    count = 0;
    return {};
}

void Device::SetControl(ClientId, std::uint32_t, std::uint32_t, std::uint32_t&) {}

void Device::StartStream(ClientId client, plumora::ipc::UniqueFd port, std::uint32_t scope, std::uint32_t element,
                         std::uint32_t discontinuityFlags)
{
    std::lock_guard lock(stateMutex_);
    const bool wasRunning = AnyStreamRunning();
    GetStreamByScopeAndElement(scope, element).Start(client, std::move(port), discontinuityFlags);
    if (!wasRunning) {
        MarkChanged(P::deviceIsRunningSomewhere);
        SendPropertyStatesChangedMessage();
    }
}

void Device::StopStream(ClientId client, std::uint32_t scope, std::uint32_t element)
{
    std::lock_guard lock(stateMutex_);
    GetStreamByScopeAndElement(scope, element).Stop(client);
    if (!AnyStreamRunning()) {
        MarkChanged(P::deviceIsRunningSomewhere);
        SendPropertyStatesChangedMessage();
    }
}

bool Device::AnyStreamRunning()
{
    std::lock_guard lock(stateMutex_);
    for (const auto& [id, stream] : inputStreams_)
        if (stream->IsRunning())
            return true;
    for (const auto& [id, stream] : outputStreams_)
        if (stream->IsRunning())
            return true;
    return false;
}

void Device::StartDeckThreads(ClientId client, std::uint32_t scope, std::uint32_t element)
{
    std::lock_guard lock(stateMutex_);
    GetStreamByScopeAndElement(scope, element).StartDeckThreads(client);
}

void Device::StopDeckThreads(ClientId client, std::uint32_t scope, std::uint32_t element)
{
    std::lock_guard lock(stateMutex_);
    GetStreamByScopeAndElement(scope, element).StopDeckThreads(client);
}

void Device::DeckPlay(ClientId client, std::uint32_t scope, std::uint32_t element)
{
    CheckDeviceMaster(client);
    std::lock_guard lock(stateMutex_);
    GetStreamByScopeAndElement(scope, element).GetDeck().Play();
}

void Device::DeckStop(ClientId client, std::uint32_t scope, std::uint32_t element)
{
    CheckDeviceMaster(client);
    std::lock_guard lock(stateMutex_);
    GetStreamByScopeAndElement(scope, element).GetDeck().Stop();
}

void Device::DeckJog(ClientId client, std::uint32_t scope, std::uint32_t element, std::int32_t speed)
{
    CheckDeviceMaster(client);
    std::lock_guard lock(stateMutex_);
    GetStreamByScopeAndElement(scope, element).GetDeck().Jog(speed);
}

void Device::DeckCueTo(ClientId client, std::uint32_t scope, std::uint32_t element, double timecode,
                       std::uint8_t playOnCue)
{
    CheckDeviceMaster(client);
    std::lock_guard lock(stateMutex_);
    GetStreamByScopeAndElement(scope, element).GetDeck().CueTo(timecode, playOnCue);
}

void Device::RS422Command(std::span<const std::uint8_t> command, std::span<std::uint8_t> response,
                          std::uint32_t& responseUsed)
{
    const auto byte = [&](size_t i) { return i < command.size() ? command[i] : 0u; };
    DebugSysLogPrint(1, "Device::RS422Command: command Length = %d cmd %x %x %x %x", static_cast<int>(command.size()),
                     byte(0), byte(1), byte(2), byte(3));
    const size_t used = std::min(response.size(), sizeof rs422Response);
    std::memcpy(response.data(), rs422Response, used);
    responseUsed = static_cast<std::uint32_t>(used);
}

void Device::ClientDied(ClientId client)
{
    std::lock_guard lock(stateMutex_);
    {
        std::lock_guard notifiersLock(controlNotifiersMutex_);
        controlNotifiers_.erase(client);
    }
    {
        std::lock_guard notifiersLock(propertyNotifiersMutex_);
        propertyNotifiers_.erase(client);
    }
    for (const auto& [id, stream] : inputStreams_)
        stream->ClientDied(client);
    for (const auto& [id, stream] : outputStreams_)
        stream->ClientDied(client);
    bool changed = false;
    if (client == deviceMasterClient_ && deviceMasterClient_ != 0) {
        MarkChanged(P::deviceMaster);
        deviceMaster_ = -1;
        deviceMasterClient_ = 0;
        changed = true;
    }
    if (client == exclusiveClient_ && exclusiveClient_ != 0) {
        MarkChanged(P::excludeNonDALAccess);
        excludeNonDALAccess_ = false;
        exclusiveClient_ = 0;
        changed = true;
    }
    if (changed)
        SendPropertyStatesChangedMessage();
}

} // namespace CMIO::DPA::Camera::Server
