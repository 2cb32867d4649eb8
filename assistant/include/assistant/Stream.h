#pragma once

#include "assistant/ClientStream.h"
#include "assistant/Deck.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace CMIO::DPA::Camera {

using FrameType = std::uint32_t;

/// One frame format (16 bytes in the format-descriptions property). Ordered by pixel format, width and height: the
/// frame type takes no part.
struct FrameFormat {
    FrameType frameType = 0;
    std::uint32_t pixelFormat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator<(const FrameFormat& a, const FrameFormat& b)
    {
        return std::tie(a.pixelFormat, a.width, a.height) < std::tie(b.pixelFormat, b.width, b.height);
    }
};

/// One entry of a stream's "available formats".
struct FormatDescription {
    std::uint32_t codecType = 0;
    std::uint32_t codecFlags = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// What a stream is made from.
struct StreamDescription {
    std::vector<FormatDescription> availableFormats;
    std::optional<std::uint32_t> startingChannel;
};

inline constexpr std::uint32_t argbPixelFormat = 32;
inline constexpr FrameType initialFrameType = 7;
inline constexpr FrameType largestFrameType = 10;

double CodecFlagsToFrameRate(std::uint32_t flags);
std::uint32_t FrameRateToCodecFlags(double rate);

namespace Server {

class Device;

/// The host time of a property's last change.
struct PropertyShadow {
    std::uint64_t changeTime = 0;
};

/// The base of a device's streams: formats, rates, stream properties, the client streams and the deck.
class Stream {
public:
    Stream(Device& owner, const StreamDescription& description, std::uint32_t scope);
    virtual ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    virtual void SetStreamFormat(const FormatDescription& format) = 0;
    virtual void Start(ClientId client, plumora::ipc::UniqueFd port, std::uint32_t discontinuityFlags) = 0;
    virtual void Stop(ClientId client) = 0;

    std::uint32_t GetStartingDeviceChannelNumber() const { return startingChannel_; }
    std::uint32_t GetCurrentNumberChannels() const { return 1; }
    bool IsInput() const { return isInput_; }
    bool IsRunning() const;

    void GetProperties(std::uint64_t time, const PropertyAddress& address, std::vector<PropertyAddress>& list) const;

    void SetNoDataTimeout(std::uint32_t milliseconds);
    void SetDeviceSyncTimeout(std::uint32_t milliseconds);
    void SetEndOfData(bool endOfData);
    /// Throws 'nope', changing nothing, for a type above 10 or one without frame rates.
    void SetFrameType(FrameType type);
    /// Throws 'nope', changing nothing, for a rate the current type does not list.
    void SetFrameRate(double rate);

    std::vector<std::uint8_t> GetFrameFormats() const;
    /// Throws 'who?' for a type without rates.
    std::vector<std::uint8_t> GetFrameRates(std::optional<FrameType> type) const;
    CMTime GetNominalFrameDuration();

    FrameType GetFrameType() const;
    double GetFrameRate() const;
    std::uint32_t GetNoDataTimeout() const;
    std::uint32_t GetNoDataEventCount() const;
    std::uint32_t GetDeviceSyncTimeout() const;
    bool GetEndOfData() const;
    Deck& GetDeck() { return *deck_; }

    void StartDeckThreads(ClientId client);
    void StopDeckThreads(ClientId client);
    /// Forgets a client that went away: its deck threads stop when it was the last deck client.
    void ClientDied(ClientId client);

    // Called by the deck's threads.
    void StreamDeckChanged();
    void DeckTimecodeChanged();
    void DeckCueingChanged();

protected:
    void MarkChanged(std::uint32_t selector);

    Device& owner_;
    mutable std::recursive_mutex stateMutex_;
    bool isInput_;
    std::uint32_t startingChannel_;
    bool running_ = false;
    std::uint32_t pendingDiscontinuityFlags_ = 0;

    std::set<FrameFormat> availableFormats_;
    FrameType frameType_ = initialFrameType;
    std::map<FrameType, std::map<double, CMTime>> frameRates_;
    double frameRate_ = 30000.0 / 1001.0;
    CMTime nominalFrameDuration_{1001, 30000, timeValid, 0};

    std::map<ClientId, std::unique_ptr<Server::ClientStream>> clientStreams_;
    std::mutex clientStreamsMutex_;
    FrameAvailableGuard frameAvailable_;

private:
    void SetFrameTypeLocked(FrameType type);

    /// The deck's threads mark shadows without the state mutex.
    mutable std::mutex shadowsMutex_;
    std::map<PropertyAddress, PropertyShadow> shadows_;
    std::uint32_t noDataTimeout_ = 250;
    std::uint32_t noDataEventCount_ = 0;
    std::uint32_t deviceSyncTimeout_ = 0;
    bool endOfData_ = false;
    std::set<ClientId> deckClients_;
    std::unique_ptr<Deck> deck_;
};

/// The virtual camera's one stream: frames are pushed in and go to every client that started it.
class VirtualCameraInputStream final : public Stream {
public:
    VirtualCameraInputStream(Device& owner, const StreamDescription& description, std::uint32_t scope);
    ~VirtualCameraInputStream() override;

    void SetStreamFormat(const FormatDescription&) override {}
    void Start(ClientId client, plumora::ipc::UniqueFd port, std::uint32_t discontinuityFlags) override;
    void Stop(ClientId client) override;

    /// Queues a frame for every client whose queue has room. `hostTime` is in nanoseconds.
    void FrameArrived(std::shared_ptr<const FrameBytes> bytes, std::uint64_t hostTime);
};

} // namespace Server
} // namespace CMIO::DPA::Camera
