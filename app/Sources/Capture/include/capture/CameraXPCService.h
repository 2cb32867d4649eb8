#pragma once

#include "capture/MainThread.h"
#include "ipc/FrameIntake.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace plumora::capture {

class CameraXPCServiceDelegate {
public:
    virtual ~CameraXPCServiceDelegate() = default;
    virtual void cameraActivityStateChanged() = 0;
    virtual void activityStateChanged() = 0;
};

/// The application's one link to the virtual camera assistant. Sends rendered frames, and asks once a second
/// whether a camera client streams; it counts as active while one does or while the application is active. Make
/// it, and touch its state, on the main thread.
class CameraXPCService {
public:
    static constexpr double pollInterval = 1.0;

    /// Options of the shared instance's link; takes effect only before the first `shared()`.
    static void setClientOptions(ipc::FrameIntakeClient::Options options);
    static CameraXPCService& shared();

    void checkConnection();
    void setCameraIsActive(bool value);
    void setApplicationIsActive(bool value);
    void checkActivityState();
    /// One frame; `completion` runs exactly once, whether or not the assistant answers: on the link's thread, or at
    /// once when the frame could not be sent (no connection yet, or a frame still in flight).
    void sendData(std::span<const std::uint8_t> data, std::function<void()> completion);

    bool isActive() const { return isActive_; }
    bool cameraIsActive() const { return cameraIsActive_; }
    bool applicationIsActive() const { return applicationIsActive_; }
    void setDelegate(std::weak_ptr<CameraXPCServiceDelegate> delegate) { delegate_ = std::move(delegate); }

private:
    explicit CameraXPCService(ipc::FrameIntakeClient::Options options);

    ipc::FrameIntakeClient connection_;
    std::unique_ptr<RepeatingTimer> connectivityTimer_;
    std::atomic<double> previosTime_{0};
    bool applicationIsActive_ = false;
    bool cameraIsActive_ = false;
    bool isActive_ = false;
    std::weak_ptr<CameraXPCServiceDelegate> delegate_;
};

} // namespace plumora::capture
