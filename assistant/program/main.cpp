// The virtual camera assistant: serves the camera plug-in and the application's frames.

#include "assistant/Assistant.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <stdlib.h>

using namespace CMIO::DPA::Camera::Server;

namespace {

constexpr int checkInFailed = 43;
constexpr int portSetFailed = 2;
constexpr int unknownException = 44;

} // namespace

int main()
{
    std::printf("Run main function\n");
    std::fflush(stdout);
    // Children (the application) are started detached; a peer that hangs up must not end us.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        std::optional<plumora::ipc::ServiceListener> service, frameIntake;
        try {
            service.emplace(plumora::ipc::plugin::serviceName);
            frameIntake.emplace(plumora::ipc::frameIntakeServiceName);
            // The sockets handed over by the service manager are ours now; the application must not take them.
            ::unsetenv("LISTEN_PID");
            ::unsetenv("LISTEN_FDS");
            ::unsetenv("LISTEN_FDNAMES");
        } catch (const std::system_error& error) {
            std::printf("bootstrap_check_in() failed: 0x%x", static_cast<unsigned>(error.code().value()));
            std::fflush(stdout);
            return checkInFailed;
        }

        std::optional<FrameIntakeServer> frameIntakeServer;
        VirtualCameraAssistant& assistant = VirtualCameraAssistant::Instance(
            [&](VirtualCameraDevice& camera) { frameIntakeServer.emplace(*frameIntake, camera); });
        if (!assistant.AddServicePort(*service)) {
            std::printf("Unable to add service port to port set: 0x%x", static_cast<unsigned>(errno));
            std::fflush(stdout);
            return portSetFailed;
        }
        for (;;)
            assistant.ServeOnce(-1);
    } catch (const CAException& error) {
        return error.GetError() & 0xff;
    } catch (...) {
        std::printf("Terminated by an an unknown exception");
        std::fflush(stdout);
        return unknownException;
    }
}
