#include "capture/CameraXPCService.h"

#include "capture/DebugValues.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace plumora::capture {
namespace {

std::mutex optionsLock;
std::optional<ipc::FrameIntakeClient::Options> chosenOptions;

double wallClock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

void CameraXPCService::setClientOptions(ipc::FrameIntakeClient::Options options)
{
    std::lock_guard guard(optionsLock);
    chosenOptions = std::move(options);
}

CameraXPCService& CameraXPCService::shared()
{
    // The service lives as long as the process, so nothing else would end its link: at exit the link is closed and
    // its thread joined. Whatever a last reply touches is made first, so that it is destroyed after that.
    static CameraXPCService* instance = [] {
        DebugValues::shared();
        std::lock_guard guard(optionsLock);
        auto* service = new CameraXPCService(chosenOptions.value_or(ipc::FrameIntakeClient::Options{}));
        std::atexit([] { instance->connection_.close(); });
        return service;
    }();
    return *instance;
}

CameraXPCService::CameraXPCService(ipc::FrameIntakeClient::Options options) : connection_(std::move(options))
{
    connectivityTimer_ = std::make_unique<RepeatingTimer>(pollInterval, [this] { checkConnection(); });
}

void CameraXPCService::checkConnection()
{
    connection_.isCameraCapturing([this](std::optional<bool> capturing) {
        if (capturing) // a failed message changes nothing; the next poll asks again
            runOnMain([this, value = *capturing] { setCameraIsActive(value); });
    });
}

void CameraXPCService::setCameraIsActive(bool value)
{
    if (value != cameraIsActive_) {
        cameraIsActive_ = value;
        if (auto d = delegate_.lock())
            d->cameraActivityStateChanged();
    }
    checkActivityState();
}

void CameraXPCService::setApplicationIsActive(bool value)
{
    applicationIsActive_ = value;
    checkActivityState();
}

void CameraXPCService::checkActivityState()
{
    const bool active = cameraIsActive_ || applicationIsActive_;
    if (active == isActive_)
        return;
    isActive_ = active;
    if (auto d = delegate_.lock())
        d->activityStateChanged();
}

void CameraXPCService::sendData(std::span<const std::uint8_t> data, std::function<void()> completion)
{
    const double t0 = wallClock();
    connection_.sendData(data, [this, t0, completion = std::move(completion)](std::optional<std::string> answer) {
        if (answer) {
            const double t1 = wallClock();
            auto& debug = DebugValues::shared();
            debug.totalFPS = 1.0 / (t1 - previosTime_);
            debug.sendFPS = 1.0 / (t1 - t0);
            previosTime_ = t1;
            debug.setFrame(*answer);
        }
        completion();
    });
}

} // namespace plumora::capture
