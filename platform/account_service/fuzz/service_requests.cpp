// Sends arbitrary bytes as one request to a running service, on its API listener or its upload listener as the first
// byte says, and reads the reply to its end. The handlers run in this process, so every fault shows here.

#include "account_service/AccountService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

namespace {

using namespace plumora::account_service;

std::unique_ptr<AccountService> service;
int ports[2] = {0, 0};

int portOf(const std::string& address)
{
    std::smatch match;
    if (!std::regex_match(address, match, std::regex(R"(http://[^:/]+:(\d+)/)")))
        std::abort();
    return std::stoi(match[1]);
}

void exchange(int port, const std::uint8_t* data, size_t size)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections are reset when done, so that a long run does not use up the local ports; a full backlog is waited
    // out.
    int socket = -1;
    for (int attempt = 0; socket < 0 && attempt < 100; ++attempt) {
        socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket);
            socket = -1;
            ::usleep(10000);
        }
    }
    if (socket < 0)
        std::abort();
    const linger reset{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    for (size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    ::shutdown(socket, SHUT_WR);
    char reply[4096];
    pollfd ready{socket, POLLIN, 0};
    while (::poll(&ready, 1, 5000) > 0 && ::recv(socket, reply, sizeof reply, 0) > 0) {
    }
    ::close(socket);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const auto folder = std::filesystem::temp_directory_path() / ("plumora-service-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    ServiceSettings settings;
    settings.dataFolder = (folder / "data").string();
    settings.uploadHost = "127.0.0.1";
    settings.passwordIterations = 1;
    settings.clients = {{"app", "secret"}};
    service = std::make_unique<AccountService>(settings);
    service->start();
    ports[0] = portOf(service->baseAddress());
    ports[1] = portOf(service->uploadAddress());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    exchange(ports[data[0] & 1], data + 1, size - 1);
    return 0;
}
