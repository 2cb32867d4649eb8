#pragma once

// The small status window: the current avatar's picture, the camera and microphone switches with their device
// menus and status lights, sharing, and the commands to show the application, look for updates and quit. Where the
// desktop has no tray it is reached from the application's menu.

#include "animation/AnimationManager.h"
#include "capture/MainThread.h"
#include "kit/AvatarModel.h"
#include "shell/Devices.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QToolButton;

namespace plumora {

class AppDelegate;

class StatusViewController : public QWidget {
    Q_OBJECT
public:
    enum class Light { none, available, partiallyAvailable, unavailable };

    explicit StatusViewController(QWidget* parent = nullptr);
    ~StatusViewController() override;

    QPointer<AppDelegate> appDelegate;
    std::shared_ptr<kit::AvatarModel> avatarModel;

    /// The avatar's round picture, or the application's icon without an avatar.
    void refreshAvatarImage();
    /// The listener that the viewer gives its live tracking reports; it holds this controller weakly.
    std::shared_ptr<animation::LiveAnimationManagerDelegate> trackingDelegate();
    void updateDeviceInfo();
    /// Whether this account may use a camera (a microphone): asked when the window is made, and again by the
    /// application every second while the answer is no. A kind that is not available keeps its switch and menu
    /// disabled, with a tool tip that says how to allow it; the flags only ever turn true.
    void checkVideoAvailability();
    void checkAudioAvailability();
    bool isVideoAvailable() const { return isVideoAvailable_; }
    bool isAudioAvailable() const { return isAudioAvailable_; }
    void videoTrackingStatusChanged(const animation::LiveRecordingTrackingStatus& status,
                                    const std::optional<QString>& message);
    void audioTrackingStatusChanged(const animation::LiveRecordingTrackingStatus& status,
                                    const std::optional<QString>& message);

    QToolButton* cameraButton() const { return cameraButton_; }
    QToolButton* microphoneButton() const { return microphoneButton_; }
    QMenu* settingsMenu() const { return settingsMenu_; }
    Light cameraLight() const { return cameraLight_; }
    Light microphoneLight() const { return microphoneLight_; }
    bool hasAvatarPicture() const { return hasAvatarPicture_; }

public slots:
    void cameraButtonPressed();
    void microphoneButtonPressed();
    void changeCameraButtonPressed();
    void changeMicrophoneButtonPressed();
    void shareButtonPressed();
    void activateApp();
    void deactivateApp();
    void debugPressed();
    void checkUpdates();
    void closeView();

private:
    void switchDevice(DeviceKind kind);
    void checkAvailability(DeviceKind kind);
    void setLight(QLabel* view, Light& field, Light light);
    void trackingStatusChanged(DeviceKind kind, const animation::LiveRecordingTrackingStatus& status,
                               const std::optional<QString>& message);

    QLabel* avatarImageView_;
    QToolButton* cameraButton_;
    QToolButton* changeCameraButton_;
    QLabel* cameraStatusImageView_;
    QToolButton* microphoneButton_;
    QToolButton* changeMicrophoneButton_;
    QLabel* microphoneStatusImageView_;
    QToolButton* shareButton_;
    QToolButton* settingsButton_;
    QMenu* settingsMenu_;
    QMenu* cameraMenuSB_;
    QMenu* microphoneMenuSB_;
    Light cameraLight_ = Light::none;
    Light microphoneLight_ = Light::none;
    bool hasAvatarPicture_ = false;
    bool isVideoAvailable_ = false;
    bool isAudioAvailable_ = false;
    capture::NotificationCenter::Token videoObserver_;
    capture::NotificationCenter::Token audioObserver_;
    std::shared_ptr<animation::LiveAnimationManagerDelegate> trackingDelegate_;
};

} // namespace plumora
