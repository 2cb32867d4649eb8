#pragma once

#include "assistant/MIGInterface.h"
#include "assistant/VirtualCameraDevice.h"
#include "ipc/FrameIntake.h"
#include "ipc/Socket.h"

#include <array>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace CMIO::DPA::Camera::Server {

/// The stream a client started.
struct StreamSpecifier {
    Device* device = nullptr;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
    friend auto operator<=>(const StreamSpecifier&, const StreamSpecifier&) = default;
};

/// Whether the application runs, and how it is started. The standard one counts the application of this runtime
/// folder only: one that answers on its instance socket there, or a process of ours named "...Plumora", not a
/// zombie, started with this runtime folder. It starts the program "Plumora" beside the assistant with `--camera`.
class ApplicationLauncher {
public:
    virtual ~ApplicationLauncher() = default;
    virtual bool IsApplicationRunning();
    virtual void LaunchApplication();
};

/// The registry behind the plug-in protocol: clients by client port, the devices, and who waits for device-list
/// changes. Owns the port set, an epoll instance holding the service listener, its connections and every client
/// port.
class Assistant : public MIGInterface {
public:
    /// Throws `std::system_error` when the port set cannot be made.
    explicit Assistant(std::unique_ptr<ApplicationLauncher> launcher = std::make_unique<ApplicationLauncher>());
    ~Assistant() override;

    /// Adds the service listener to the port set; false when that fails.
    bool AddServicePort(plumora::ipc::ServiceListener& listener);
    /// Serves everything that has arrived on the port set, waiting at most `timeoutMs` (-1: for ever) for the first.
    void ServeOnce(int timeoutMs);

    std::int32_t Connect(ClientId servicePort, std::int32_t processId, plumora::ipc::UniqueFd& clientPort,
                         std::uint32_t& clientPortName) override;
    std::int32_t Disconnect(ClientId client) override;
    std::int32_t GetDeviceStates(ClientId client, NotificationPort port, std::vector<std::uint8_t>& records,
                                 std::uint32_t& count) override;
    std::int32_t GetProperties(ClientId client, std::uint64_t guid, NotificationPort port, std::uint64_t time,
                               const PropertyAddress& address, std::vector<std::uint8_t>& addresses,
                               std::uint32_t& count) override;
    std::int32_t GetPropertyState(ClientId client, std::uint64_t guid, const PropertyAddress& address,
                                  std::span<const std::uint8_t> qualifier, std::vector<std::uint8_t>& data) override;
    std::int32_t SetPropertyState(ClientId client, std::uint64_t guid, std::uint32_t sendChangeNotifications,
                                  const PropertyAddress& address, std::span<const std::uint8_t> qualifier,
                                  std::span<const std::uint8_t> data) override;
    std::int32_t GetControls(ClientId client, std::uint64_t guid, NotificationPort port, std::uint64_t time,
                             std::vector<std::uint8_t>& changes, std::uint32_t& count) override;
    std::int32_t SetControl(ClientId client, std::uint64_t guid, std::uint32_t controlId, std::uint32_t value,
                            std::uint32_t& newValue) override;
    std::int32_t ProcessRS422Command(ClientId client, std::uint64_t guid, std::span<const std::uint8_t> command,
                                     std::uint32_t responseLength, std::uint32_t& responseUsed,
                                     std::vector<std::uint8_t>& response) override;
    std::int32_t StartStream(ClientId client, std::uint64_t guid, plumora::ipc::UniqueFd framePort, std::uint32_t scope,
                             std::uint32_t element) override;
    std::int32_t StopStream(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element) override;
    std::int32_t GetControlList(ClientId client, std::uint64_t guid, std::vector<std::uint8_t>& data) override;
    std::int32_t StartDeckThreads(ClientId client, std::uint64_t guid, std::uint32_t scope,
                                  std::uint32_t element) override;
    std::int32_t StopDeckThreads(ClientId client, std::uint64_t guid, std::uint32_t scope,
                                 std::uint32_t element) override;
    std::int32_t DeckPlay(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element) override;
    std::int32_t DeckStop(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element) override;
    std::int32_t DeckJog(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element,
                         std::int32_t speed) override;
    std::int32_t DeckCueTo(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element,
                           double timecode, std::uint8_t playOnCue) override;

    /// A client port that ended, or a client that disconnected.
    void ClientDied(ClientId client);
    /// Throws 0xE00002C0.
    Device& GetDeviceByGUID(std::uint64_t guid);

protected:
    void AddDevice(std::unique_ptr<Device> device);

    std::recursive_mutex stateMutex_;

private:
    struct ClientInfo {
        std::int32_t processId = 0;
        plumora::ipc::UniqueFd port; ///< our end of the client port
        std::set<StreamSpecifier> streams;
    };

    /// Runs a device request under the state mutex, turning what it throws into the answer.
    template <typename Operation>
    std::int32_t OnDevice(std::uint64_t guid, Operation operation);
    /// Serves what arrived on one port: a request, or the port's end, which is a client's death.
    void MessagesAndNotifications(int fd, ClientId client);
    void SendDeviceStatesChangedMessage(NotificationPort& port);

    std::unique_ptr<ApplicationLauncher> launcher_;
    plumora::ipc::UniqueFd portSet_;
    plumora::ipc::ServiceListener* serviceListener_ = nullptr;
    std::map<int, plumora::ipc::UniqueFd> serviceConnections_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::map<ClientId, ClientInfo> clients_;
    ClientId nextClient_ = 1;
    std::multimap<ClientId, NotificationPort> deviceStateNotifiers_;
};

/// The process's assistant with its one virtual camera.
class VirtualCameraAssistant final : public Assistant {
public:
    /// The first call builds it; `resumeListener` runs once the device's stream exists.
    static VirtualCameraAssistant& Instance(const std::function<void(VirtualCameraDevice&)>& resumeListener = {});

    VirtualCameraDevice& Camera() { return *camera_; }
    /// Whether `assistant` is the one that `Instance` built.
    static bool IsInstance(const Assistant& assistant) { return sInstance == &assistant; }

private:
    explicit VirtualCameraAssistant(const std::function<void(VirtualCameraDevice&)>& resumeListener);
    void CreateDevices(const std::function<void(VirtualCameraDevice&)>& resumeListener);

    static VirtualCameraAssistant* sInstance;
    VirtualCameraDevice* camera_ = nullptr;
};

/// Serves the application's frame intake: one thread per connection, peers of another user refused. The thread of
/// a connection that ended is joined when the next one comes.
class FrameIntakeServer {
public:
    FrameIntakeServer(plumora::ipc::ServiceListener& listener, VirtualCameraDevice& device);
    ~FrameIntakeServer();
    FrameIntakeServer(const FrameIntakeServer&) = delete;
    FrameIntakeServer& operator=(const FrameIntakeServer&) = delete;

private:
    using Threads = std::list<std::thread>;

    void AcceptEntry();
    void ConnectionEntry(int socket, Threads::iterator thread);

    plumora::ipc::ServiceListener& listener_;
    VirtualCameraDevice& device_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::array<plumora::ipc::UniqueFd, 2> stop_; ///< written to once, when the server stops
    std::map<int, plumora::ipc::UniqueFd> connections_;
    int senders_ = 0;                      ///< Connections that have sent a frame and not yet ended.
    Threads threads_;                      ///< One per connection not yet joined.
    std::vector<Threads::iterator> ended_; ///< Those of `threads_` whose connection has ended.
    std::thread acceptThread_;
};

} // namespace CMIO::DPA::Camera::Server
