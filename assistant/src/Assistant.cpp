/*
 * Serves the camera plug-in's requests from one epoll loop and takes the application's frames on
 * separate threads. ServeOnce finds the ready ports, MessagesAndNotifications reads a packet from
 * one and passes it to the dispatcher with this object, and the request methods reach a device
 * through OnDevice under stateMutex_. Connect gives a client a socket of its own; an orderly
 * disconnect and a hang-up both end in ClientDied. FrameIntakeServer has its own mutex and
 * threads, and meets the request side only in the camera device and in isCapturingNow.
 */
#include "assistant/Assistant.h"

#include "assistant/Log.h"
#include "ipc/Wire.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace CMIO::DPA::Camera::Server {
namespace {

namespace wire = plumora::ipc::plugin;
using plumora::ipc::UniqueFd;

// The kind tells how to read the lower half of an epoll key: unused for the listener, a descriptor
// for a service connection, a client id for a client.
enum class PortKind : std::uint32_t { serviceListener = 1, serviceConnection = 2, client = 3 };

// Client 5 becomes 0x0000000300000005. ServeOnce shifts by 32 bits to get the kind 3 back and cuts
// to 32 bits to get the 5.
std::uint64_t portKey(PortKind kind, std::uint32_t value)
{
    return static_cast<std::uint64_t>(kind) << 32 | value;
}

// One device record: 8 bytes of GUID followed by 512 bytes of path.
constexpr size_t deviceStateSize = 520;
constexpr size_t registryPathSize = 512;
// Ports beyond this number are not lost: they are registered level-triggered, so the next wait
// reports them again.
constexpr int largestEventsPerWait = 16;

// Appends the value's bytes as they lie in memory, in the host's byte order. This suits only
// trivially copyable types without padding.
template <typename T>
void appendTo(std::vector<std::uint8_t>& bytes, const T& value)
{
    const auto* first = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), first, first + sizeof value);
}

/// The state letter and short name of a process, from /proc/<pid>/stat: "pid (name) S ...".
bool processStatus(const std::string& folder, std::string& name, char& state)
{
    std::ifstream file(folder + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return false;
    // A process name may itself hold brackets and spaces, so it ends at the last ')'. For "12 (a)
    // b) S 1" the name is "a) b" and the state is the 'S' two places after that bracket.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= line.size())
        return false;
    name = line.substr(open + 1, close - open - 1);
    state = line[close + 2];
    return true;
}

/// The runtime folder a process was started with, from /proc/<pid>/environ; empty when it had none (or ended).
std::string runtimeFolderOf(const std::string& folder)
{
    // The '=' is part of the key, so a longer variable name with the same beginning does not
    // match. Entries in environ end with a zero byte, hence the delimiter below.
    constexpr std::string_view key = "XDG_RUNTIME_DIR=";
    std::ifstream file(folder + "/environ");
    std::string entry;
    while (std::getline(file, entry, '\0'))
        if (entry.starts_with(key))
            return entry.substr(key.size());
    return {};
}

/// Whether something listens on the application's single-instance socket of our runtime folder.
bool instanceSocketAnswers()
{
    std::string path;
    try {
        path = plumora::ipc::applicationInstancePath();
    } catch (const std::system_error&) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing zero too, so one that exactly fills sun_path is already
    // too long.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A socket file left behind by an ended process refuses the connection, so only a live
    // listener counts. The probing connection closes again on return.
    return socket && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

} // namespace

bool ApplicationLauncher::IsApplicationRunning()
{
    // The application of this session listens on its instance socket in our runtime folder. Another session's
    // application (another runtime folder) would not send its frames here, so it does not count.
    if (instanceSocketAnswers())
        return true;
    // Before it listens, a starting application is known by its name and the runtime folder it was started with.
    constexpr std::string_view application = "Plumora";
    const char* ours = std::getenv("XDG_RUNTIME_DIR");
    // An unset variable counts as empty, which is also what runtimeFolderOf gives, so two
    // processes without a runtime folder match each other.
    const std::string runtime = ours ? ours : "";
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool running = false;
    while (const dirent* entry = ::readdir(proc)) {
        // Process folders are named by number; everything else in /proc is passed over.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        struct stat status {};
        std::string name;
        char state = 0;
        // A process can end between the listing and these reads; it then fails one of them and is
        // skipped. The owner is checked before the process's files are opened.
        if (::stat(folder.c_str(), &status) != 0 || status.st_uid != ::geteuid() || !processStatus(folder, name, state))
            continue;
        // A zombie has ended; only its parent has not looked yet.
        if (state != 'Z' && state != 'X' && name.ends_with(application) && runtimeFolderOf(folder) == runtime) {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
}

// The program is taken from the assistant's own folder, so the application installed beside it is
// the one started.
void ApplicationLauncher::LaunchApplication()
{
    plumora::ipc::startDetached(plumora::ipc::ownProgramFolder() + "/Plumora", {"--camera"});
}

Assistant::Assistant(std::unique_ptr<ApplicationLauncher> launcher)
    : launcher_(std::move(launcher)), portSet_(::epoll_create1(EPOLL_CLOEXEC))
{
    if (!portSet_) {
        DebugSysLogPrint(1, "Unable to create port set, Error: 0x%X (%s)", errno, std::strerror(errno));
        throw CAException(errno);
    }
}

Assistant::~Assistant()
{
    std::lock_guard lock(stateMutex_);
    // Streams stop before their devices go.
    for (auto& [id, client] : clients_)
        for (const StreamSpecifier& stream : client.streams)
            stream.device->StopStream(id, stream.scope, stream.element);
    // The clients' stream entries hold plain device pointers, so they are dropped before the
    // devices they point to.
    clients_.clear();
    devices_.clear();
}

void Assistant::AddDevice(std::unique_ptr<Device> device)
{
    std::lock_guard lock(stateMutex_);
    const size_t count = devices_.size();
    devices_.push_back(std::move(device));
    if (devices_.size() != count) {
        // Each waiting port gets a single notice and is then closed and forgotten; a client that
        // wants the next change must register again through GetDeviceStates.
        for (auto& [client, port] : deviceStateNotifiers_)
            SendDeviceStatesChangedMessage(port);
        deviceStateNotifiers_.clear();
    }
}

// Non-blocking mode is what lets ServeOnce accept until nothing is left instead of hanging on the
// last call. On false, errno still holds the reason from epoll_ctl, which main prints.
bool Assistant::AddServicePort(plumora::ipc::ServiceListener& listener)
{
    ::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) | O_NONBLOCK);
    epoll_event event{EPOLLIN, {.u64 = portKey(PortKind::serviceListener, 0)}};
    if (::epoll_ctl(portSet_.get(), EPOLL_CTL_ADD, listener.fd(), &event) != 0)
        return false;
    // Only a pointer is kept, so the listener must outlive the serving.
    serviceListener_ = &listener;
    return true;
}

// Handles one batch of ready ports on the calling thread. A timeout gives 0 and an interrupted
// wait -1; both skip the loop, and the caller simply calls again. A timeout of -1 waits without
// limit.
void Assistant::ServeOnce(int timeoutMs)
{
    epoll_event events[largestEventsPerWait];
    const int count = ::epoll_wait(portSet_.get(), events, largestEventsPerWait, timeoutMs);
    for (int i = 0; i < count; ++i) {
        const auto kind = static_cast<PortKind>(events[i].data.u64 >> 32);
        const auto value = static_cast<std::uint32_t>(events[i].data.u64);
        if (kind == PortKind::serviceListener) {
            // Takes all pending connections at once. One that cannot be registered is still owned
            // by the loop variable and closes at the end of its turn.
            while (UniqueFd connection = serviceListener_->accept()) {
                const int fd = connection.get();
                epoll_event event{EPOLLIN,
                                  {.u64 = portKey(PortKind::serviceConnection, static_cast<std::uint32_t>(fd))}};
                if (::epoll_ctl(portSet_.get(), EPOLL_CTL_ADD, fd, &event) == 0)
                    serviceConnections_.emplace(fd, std::move(connection));
            }
        } else if (kind == PortKind::serviceConnection) {
            MessagesAndNotifications(static_cast<int>(value), 0);
        } else {
            std::unique_lock lock(stateMutex_);
            // An earlier event of the same batch may have removed this client, so the id is looked
            // up afresh instead of keeping a descriptor in the key.
            const auto client = clients_.find(value);
            if (client == clients_.end())
                continue;
            const int fd = client->second.port.get();
            // Released before the request is handled: otherwise this outer hold would last through
            // StartStream's search for the application, where the lock is meant to be free.
            lock.unlock();
            MessagesAndNotifications(fd, value);
        }
    }
}

// Reads at most one packet per call; if more are queued, the next wait reports the port again.
// Client 0 stands for a service connection, which has no client state to clean up and is just
// removed. Any result other than a packet or an empty queue counts as the peer's end.
void Assistant::MessagesAndNotifications(int fd, ClientId client)
{
    plumora::ipc::Packet packet;
    const auto status = plumora::ipc::receivePacket(fd, wire::largestRequest, packet, MSG_DONTWAIT);
    if (status == plumora::ipc::ReceiveStatus::wouldBlock)
        return;
    if (status != plumora::ipc::ReceiveStatus::packet) {
        if (client == 0) {
            ::epoll_ctl(portSet_.get(), EPOLL_CTL_DEL, fd, nullptr);
            serviceConnections_.erase(fd);
        } else {
            std::printf("Client died\n");
            std::fflush(stdout);
            // The process's own assistant is reached through its instance, which says so on standard output.
            if (VirtualCameraAssistant::IsInstance(*this))
                VirtualCameraAssistant::Instance().ClientDied(client);
            else
                ClientDied(client);
        }
        return;
    }
    // A request that did not fit, or that is shorter than a header, is no request.
    if (packet.truncated || packet.bytes.size() < wire::headerSize)
        return;

    // A client that disconnects is answered on its port before the port closes.
    UniqueFd keptOpen(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    Reply reply;
    CMIODPACameraServer(packet.bytes, std::move(packet.fds), packet.controlTruncated, client, *this, reply);
    // The send needs bare descriptor numbers. The reply keeps owning them until it goes out of
    // scope, after the send has passed duplicates to the client.
    std::vector<int> fds;
    for (const UniqueFd& replyFd : reply.fds)
        fds.push_back(replyFd.get());
    // Without a descriptor to spare, the port itself carries the answer.
    plumora::ipc::sendPacket(keptOpen.get() >= 0 ? keptOpen.get() : fd, reply.bytes, fds, MSG_DONTWAIT);
}

// Runs the operation on the device with this GUID under the state mutex and turns a CAException,
// including the one for an unknown GUID, into the return code. Other exceptions pass through.
// StartStream and StopStream call this with the mutex already held, so it has to be a recursive
// one.
template <typename Operation>
std::int32_t Assistant::OnDevice(std::uint64_t guid, Operation operation)
{
    std::lock_guard lock(stateMutex_);
    try {
        operation(GetDeviceByGUID(guid));
        return 0;
    } catch (const CAException& error) {
        return error.GetError();
    }
}

// The reference is good only while stateMutex_ is held, since the device list owns the device.
Device& Assistant::GetDeviceByGUID(std::uint64_t guid)
{
    for (const auto& device : devices_)
        if (device->GetGUID() == guid)
            return *device;
    throw CAException(wire::noDevice);
}

// Makes a socket pair, keeps the first end in the port set and hands the second to the caller.
// From then on a packet's sender is known by the port it came in on. If a step fails, both ends
// close by themselves and no client is recorded.
std::int32_t Assistant::Connect(ClientId, std::int32_t processId, UniqueFd& clientPort, std::uint32_t& clientPortName)
{
    std::printf("Camera connection started (Assistant::Connect)\n");
    std::fflush(stdout);
    std::pair<UniqueFd, UniqueFd> ends;
    try {
        ends = plumora::ipc::seqpacketPair();
    } catch (const std::system_error& error) {
        DebugSysLogPrint(1, "CMIO::DPA::Camera::Assistant::Connect: mach_port_allocate() failed, Error: 0x%X (%s)",
                         error.code().value(), error.what());
        return wire::connectFailed;
    }
    std::lock_guard lock(stateMutex_);
    // The number is used up even when registration fails, so a later client does not get it again.
    const ClientId id = nextClient_++;
    epoll_event event{EPOLLIN, {.u64 = portKey(PortKind::client, id)}};
    if (::epoll_ctl(portSet_.get(), EPOLL_CTL_ADD, ends.first.get(), &event) != 0) {
        DebugSysLogPrint(1, "CMIO::DPA::Camera::Assistant::Connect: mach_port_move_member() failed, Error: 0x%X (%s)",
                         errno, std::strerror(errno));
        return wire::connectFailed;
    }
    // Moving the end into the map keeps its descriptor number, so the registration just made stays
    // good.
    clients_[id] = {processId, std::move(ends.first), {}};
    clientPort = std::move(ends.second);
    clientPortName = id;
    return 0;
}

std::int32_t Assistant::Disconnect(ClientId client)
{
    std::printf("Camera connection disconnected (Assistant::Disconnect)\n");
    std::fflush(stdout);
    ClientDied(client);
    return 0;
}

// Stops the client's streams, then drops its ports, its notifiers and whatever the devices keep
// for it. An unknown id is ignored, so a second call for the same client does nothing.
void Assistant::ClientDied(ClientId client)
{
    std::lock_guard lock(stateMutex_);
    const auto found = clients_.find(client);
    if (found == clients_.end())
        return;
    ::epoll_ctl(portSet_.get(), EPOLL_CTL_DEL, found->second.port.get(), nullptr);
    // Closing alone would not end the registration: during a disconnect MessagesAndNotifications
    // holds a duplicate of this socket, and epoll watches it until the last duplicate is closed.
    // Hence the explicit removal first.
    found->second.port.reset();
    for (const StreamSpecifier& stream : found->second.streams) {
        // One stream that fails to stop must not keep the others running or the client on the
        // list.
        try {
            stream.device->StopStream(client, stream.scope, stream.element);
        } catch (const CAException&) {
        }
    }
    clients_.erase(found);
    deviceStateNotifiers_.erase(client);
    for (const auto& device : devices_)
        device->ClientDied(client);
    // The flag covers all clients together, so it falls only when none of those left has a stream.
    bool anyStreaming = false;
    for (const auto& [id, info] : clients_)
        anyStreaming = anyStreaming || !info.streams.empty();
    if (!anyStreaming)
        isCapturingNow = false;
}

// A failed send is only logged. The port is closed in either case, as it is good for one notice.
void Assistant::SendDeviceStatesChangedMessage(NotificationPort& port)
{
    if (const int error = sendNotice(port, static_cast<std::int32_t>(wire::deviceStatesChangedId)))
        DebugSysLogPrint(1,
                         "CameraAssistant::SendDeviceStatesChangedMessage() - Error sending notification to port %d - "
                         "0x%08X",
                         port.name, error);
    port.fd.reset();
}

std::int32_t Assistant::GetDeviceStates(ClientId client, NotificationPort port, std::vector<std::uint8_t>& records,
                                        std::uint32_t& count)
{
    std::lock_guard lock(stateMutex_);
    if (port) {
        // Caps the ports one client can leave waiting: at the limit, one of its earlier
        // registrations is closed to make room for the new one.
        if (deviceStateNotifiers_.count(client) >= Device::largestRegistrationsPerClient)
            deviceStateNotifiers_.erase(deviceStateNotifiers_.find(client));
        deviceStateNotifiers_.emplace(client, std::move(port));
    }
    count = static_cast<std::uint32_t>(devices_.size());
    records.clear();
    records.reserve(devices_.size() * deviceStateSize);
    for (const auto& device : devices_) {
        appendTo(records, device->GetGUID());
        // The path part is all zeros. With one device the reply is 520 bytes, with two 1,040.
        records.resize(records.size() + registryPathSize, 0);
    }
    return 0;
}

std::int32_t Assistant::GetProperties(ClientId client, std::uint64_t guid, NotificationPort port, std::uint64_t time,
                                      const PropertyAddress& address, std::vector<std::uint8_t>& addresses,
                                      std::uint32_t& count)
{
    return OnDevice(guid, [&](Device& device) {
        const std::vector<PropertyAddress> found = device.GetProperties(client, std::move(port), time, address);
        // Each address takes 12 bytes after the count is set: three matches give a count of 3 and
        // 36 bytes.
        count = static_cast<std::uint32_t>(found.size());
        for (const PropertyAddress& each : found) {
            appendTo(addresses, each.selector);
            appendTo(addresses, each.scope);
            appendTo(addresses, each.element);
        }
    });
}

std::int32_t Assistant::GetPropertyState(ClientId, std::uint64_t guid, const PropertyAddress& address,
                                         std::span<const std::uint8_t> qualifier, std::vector<std::uint8_t>& data)
{
    return OnDevice(guid, [&](Device& device) { data = device.GetPropertyState(address, qualifier); });
}

std::int32_t Assistant::SetPropertyState(ClientId client, std::uint64_t guid, std::uint32_t sendChangeNotifications,
                                         const PropertyAddress& address, std::span<const std::uint8_t> qualifier,
                                         std::span<const std::uint8_t> data)
{
    return OnDevice(guid, [&](Device& device) {
        device.SetPropertyState(client, sendChangeNotifications != 0, address, qualifier, data);
    });
}

std::int32_t Assistant::GetControls(ClientId client, std::uint64_t guid, NotificationPort port, std::uint64_t time,
                                    std::vector<std::uint8_t>& changes, std::uint32_t& count)
{
    return OnDevice(guid, [&](Device& device) { changes = device.GetControls(client, std::move(port), time, count); });
}

std::int32_t Assistant::SetControl(ClientId client, std::uint64_t guid, std::uint32_t controlId, std::uint32_t value,
                                   std::uint32_t& newValue)
{
    // Set first, so that a failed request reports 0 and not whatever the caller had there.
    newValue = 0;
    return OnDevice(guid, [&](Device& device) { device.SetControl(client, controlId, value, newValue); });
}

std::int32_t Assistant::ProcessRS422Command(ClientId, std::uint64_t guid, std::span<const std::uint8_t> command,
                                            std::uint32_t responseLength, std::uint32_t& responseUsed,
                                            std::vector<std::uint8_t>& response)
{
    // The buffer is sized before the device runs: the length the client asked for, but no more
    // than largestRS422Response. The device fills it in place and reports the used length
    // separately.
    response.assign(std::min(responseLength, largestRS422Response), 0);
    responseUsed = 0;
    const std::int32_t result =
        OnDevice(guid, [&](Device& device) { device.RS422Command(command, response, responseUsed); });
    // A failed command returns no response bytes, not a block of zeros.
    if (result != 0)
        response.clear();
    return result;
}

// Makes sure the application runs, then starts the stream and records it for the client. The
// client is checked twice because the mutex is free in between, while the application is looked
// for; the first check keeps an unknown client from launching it.
std::int32_t Assistant::StartStream(ClientId client, std::uint64_t guid, UniqueFd framePort, std::uint32_t scope,
                                    std::uint32_t element)
{
    {
        std::lock_guard lock(stateMutex_);
        if (!clients_.contains(client))
            return illegalOperationError;
    }
    // All other requests wait meanwhile: the application is looked for, and started, on this thread.
    if (!launcher_->IsApplicationRunning())
        launcher_->LaunchApplication();
    std::lock_guard lock(stateMutex_);
    const auto found = clients_.find(client);
    if (found == clients_.end())
        return illegalOperationError;
    // The stream is recorded only after the device has started it. If the start throws, OnDevice
    // returns the error and the client's list stays as it was, so ClientDied stops only what
    // really runs.
    const std::int32_t result = OnDevice(guid, [&](Device& device) {
        device.StartStream(client, std::move(framePort), scope, element, 0);
        found->second.streams.insert({&device, scope, element});
    });
    // Set while the mutex is still held, so it cannot cross with a stop that is just clearing it.
    if (result == 0)
        isCapturingNow = true;
    return result;
}

std::int32_t Assistant::StopStream(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element)
{
    std::lock_guard lock(stateMutex_);
    const auto found = clients_.find(client);
    if (found == clients_.end())
        return illegalOperationError;
    // If the device throws, the entry stays and the flag is left alone. With two clients
    // streaming, the first stop leaves the flag set and the second clears it.
    return OnDevice(guid, [&](Device& device) {
        device.StopStream(client, scope, element);
        found->second.streams.erase({&device, scope, element});
        bool anyStreaming = false;
        for (const auto& [id, info] : clients_)
            anyStreaming = anyStreaming || !info.streams.empty();
        if (!anyStreaming)
            isCapturingNow = false;
    });
}

std::int32_t Assistant::GetControlList(ClientId, std::uint64_t guid, std::vector<std::uint8_t>& data)
{
    return OnDevice(guid, [&](Device& device) { data = device.GetControlList(); });
}

// This and the deck requests below only forward to the device; the scope and element pick the
// stream there, and errors come back through OnDevice.
std::int32_t Assistant::StartDeckThreads(ClientId client, std::uint64_t guid, std::uint32_t scope,
                                         std::uint32_t element)
{
    return OnDevice(guid, [&](Device& device) { device.StartDeckThreads(client, scope, element); });
}

std::int32_t Assistant::StopDeckThreads(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element)
{
    return OnDevice(guid, [&](Device& device) { device.StopDeckThreads(client, scope, element); });
}

std::int32_t Assistant::DeckPlay(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element)
{
    return OnDevice(guid, [&](Device& device) { device.DeckPlay(client, scope, element); });
}

std::int32_t Assistant::DeckStop(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element)
{
    return OnDevice(guid, [&](Device& device) { device.DeckStop(client, scope, element); });
}

std::int32_t Assistant::DeckJog(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element,
                                std::int32_t speed)
{
    return OnDevice(guid, [&](Device& device) { device.DeckJog(client, scope, element, speed); });
}

std::int32_t Assistant::DeckCueTo(ClientId client, std::uint64_t guid, std::uint32_t scope, std::uint32_t element,
                                  double timecode, std::uint8_t playOnCue)
{
    return OnDevice(guid, [&](Device& device) { device.DeckCueTo(client, scope, element, timecode, playOnCue); });
}

VirtualCameraAssistant* VirtualCameraAssistant::sInstance = nullptr;

// The listener callback matters only in the first call, which builds the assistant; later calls
// ignore theirs. The pointer is set once the constructor has returned, so code that runs during
// construction must not ask for the instance.
VirtualCameraAssistant&
VirtualCameraAssistant::Instance(const std::function<void(VirtualCameraDevice&)>& resumeListener)
{
    std::printf("Instance\n");
    std::fflush(stdout);
    if (!sInstance)
        sInstance = new VirtualCameraAssistant(resumeListener); // lives as long as the process
    return *sInstance;
}

VirtualCameraAssistant::VirtualCameraAssistant(const std::function<void(VirtualCameraDevice&)>& resumeListener)
{
    std::printf("Constructor\n");
    CreateDevices(resumeListener);
}

void VirtualCameraAssistant::CreateDevices(const std::function<void(VirtualCameraDevice&)>& resumeListener)
{
    std::printf("CreateDevices\n");
    std::fflush(stdout);
    // The callback runs inside this constructor, so frame intake starts before the camera is on
    // the device list.
    auto camera = std::make_unique<VirtualCameraDevice>(resumeListener);
    // A plain pointer for direct access; the ownership goes to the device list in the next step.
    camera_ = camera.get();
    AddDevice(std::move(camera));
}

namespace {

// The read end comes first and the write end second. Both close on exec, so a launched application
// does not inherit them.
std::array<UniqueFd, 2> stopPipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot make a pipe");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

} // namespace

// The accept thread starts during initialization and uses the other members at once, so they have
// to be declared before acceptThread_.
FrameIntakeServer::FrameIntakeServer(plumora::ipc::ServiceListener& listener, VirtualCameraDevice& device)
    : listener_(listener), device_(device), stop_(stopPipe()), acceptThread_(&FrameIntakeServer::AcceptEntry, this)
{}

// Wakes everything that waits, then joins. The accept thread goes first: once it has ended, no
// connection thread can be added while the list is being joined. The mutex is free by then, as the
// ending threads still need it.
FrameIntakeServer::~FrameIntakeServer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The listening socket may be the service manager's, which must go on taking connections for the next
        // assistant: the accept is woken through a pipe of our own instead.
        const char wake = 1;
        // The byte is never read, so the pipe stays readable and the wake-up holds even if the
        // accept thread was not yet waiting in poll.
        [[maybe_unused]] const auto written = ::write(stop_[1].get(), &wake, 1);
        for (auto& [fd, connection] : connections_)
            ::shutdown(fd, SHUT_RDWR);
    }
    acceptThread_.join();
    for (std::thread& thread : threads_)
        thread.join();
}

// Waits for a connection or the stop pipe, joins the threads that have ended and gives a new
// connection a thread of its own.
void FrameIntakeServer::AcceptEntry()
{
    for (;;) {
        pollfd ready[] = {{listener_.fd(), POLLIN, 0}, {stop_[0].get(), POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        UniqueFd connection;
        if (ready[0].revents & POLLIN)
            connection = listener_.accept();
        // Ended threads are moved here under the lock and joined after it is released. Splicing
        // moves the list nodes themselves, so the other threads' iterators stay good.
        Threads ended;
        {
            std::lock_guard lock(mutex_);
            // Checked under the same lock as the destructor's shutdown loop: a connection is
            // either in the map in time to be shut down or is dropped here.
            if (stopping_)
                return;
            for (const Threads::iterator thread : ended_)
                ended.splice(ended.end(), threads_, thread);
            ended_.clear();
            if (connection) {
                const int fd = connection.get();
                connections_.emplace(fd, std::move(connection));
                // The thread takes the lock before it reads its place, so it is set first.
                const Threads::iterator thread = threads_.emplace(threads_.end());
                *thread = std::thread(&FrameIntakeServer::ConnectionEntry, this, fd, thread);
            }
        }
        // These have left the lock for good and are about to return.
        for (std::thread& thread : ended)
            thread.join();
        if (!connection) {
            // Out of descriptors, most likely: give the connections time to end.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// Answers one connection's requests in turn until it ends. Each reply starts with the request's
// operation and serial, so the sender can match it; then comes the frame text or one byte for the
// capturing state.
void FrameIntakeServer::ConnectionEntry(int socket, Threads::iterator thread)
{
    constexpr size_t requestCapacity = 64;
    plumora::ipc::Packet packet;
    bool sentFrames = false;
    while (plumora::ipc::receivePacket(socket, requestCapacity, packet) == plumora::ipc::ReceiveStatus::packet) {
        // A packet of the wrong size gets no answer but does not end the connection. The size
        // check also covers the fixed offsets read below.
        if (packet.truncated || packet.bytes.size() != plumora::ipc::frameIntakeRequestSize)
            continue;
        const plumora::ipc::WireReader request(packet.bytes);
        const auto op = request.at<std::uint32_t>(0);
        const auto serial = request.at<std::uint32_t>(4);
        plumora::ipc::WireWriter reply;
        reply.append(op).append(serial);
        if (op == static_cast<std::uint32_t>(plumora::ipc::FrameIntakeOp::sendData)) {
            // A frame comes as exactly one descriptor; with none or several, -1 goes to the device
            // in its place.
            const int memory = packet.fds.size() == 1 ? packet.fds[0].get() : -1;
            // A connection counts as a sender from its first frame, and only once. One that merely
            // asks for the capturing state does not count, so its end does not bring up the
            // placeholder.
            if (!sentFrames) {
                sentFrames = true;
                std::lock_guard lock(mutex_);
                ++senders_;
            }
            const std::string text = device_.TakeFrame(memory, request.at<std::uint32_t>(8));
            reply.appendBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        } else if (op == static_cast<std::uint32_t>(plumora::ipc::FrameIntakeOp::isCameraCapturing)) {
            reply.append(static_cast<std::uint8_t>(isCapturingNow.load() ? 1 : 0));
        } else {
            continue;
        }
        // Does not wait for room: a peer that leaves its replies unread loses this one instead of
        // blocking the thread.
        plumora::ipc::sendPacket(socket, reply.bytes(), {}, MSG_DONTWAIT);
    }
    std::lock_guard lock(mutex_);
    // Only the last sender's end is reported. With two connections sending, the first to go lowers
    // the count to 1 and the frames of the other go on. Counting and reporting share the lock, so
    // a new sender cannot slip in between.
    if (sentFrames && --senders_ == 0)
        device_.SenderGone();
    if (stopping_)
        return; // the server joins every thread as it stops
    // Erasing closes the descriptor, and the system may give its number to the next connection at
    // once. The accept thread needs this lock to add that one, so the old entry is gone by then.
    connections_.erase(socket);
    // A thread cannot join itself, so it leaves its place in the list for the accept thread to
    // join on its next round.
    ended_.push_back(thread);
}

} // namespace CMIO::DPA::Camera::Server
