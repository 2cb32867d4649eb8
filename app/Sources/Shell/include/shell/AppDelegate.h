#pragma once

// The application's long-lived shell: the main window and its menus, the device menus that follow the system's
// defaults, the sign-in redirect, and the order in which the kit, the web-service client and the flows start.

#include "shell/AppCoordinator.h"
#include "shell/Devices.h"
#include "shell/StatusViewController.h"

#include "network/UpdateChecker.h"

#include <QMainWindow>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMenu;
class QLocalServer;
class QSystemTrayIcon;

namespace plumora {

class AppDelegate : public QObject {
    Q_OBJECT
public:
    using CoordinatorMaker = std::function<std::shared_ptr<AppCoordinator>(QWidget* window)>;

    /// Without a maker the root coordinator runs the application's own flows.
    explicit AppDelegate(CoordinatorMaker makeCoordinator = {});
    ~AppDelegate() override;

    /// The application's delegate while one exists.
    static AppDelegate* current();

    /// Restores the devices, makes the main window and starts its flow (shown unless `camera`, the assistant's
    /// start), configures the kit and the web-service client from the settings, and follows the devices.
    void applicationDidFinishLaunching(bool camera);

    /// The browser sign-in's redirect: only "plumoraapp://oauth/" with the pending state, once, is exchanged.
    void handleURL(const QUrl& url);
    /// Shows every window of the application in front.
    void activateApplication();

    QMainWindow* window() const { return window_.get(); }
    const std::shared_ptr<AppCoordinator>& appCoordinator() const { return appCoordinator_; }
    QMenu* cameraMenu() const { return cameraMenu_; }
    QMenu* microphoneMenu() const { return microphoneMenu_; }
    /// The one status window; the viewer tells it the current avatar.
    StatusViewController* statusVC() const { return statusVC_.get(); }
    /// Shows the status window under the tray icon, or near the main window where the desktop has no tray.
    void showStatusBarView();

    /// Rebuilds both device menus.
    void updateDevices();
    /// Follows the system's default devices, and asks again for devices not yet available; every second.
    void updateDefaultDevices();

    /// Looks at the update site's feed now, as the user asked, and tells what it found.
    void checkUpdates();
    /// Automatic checks: hourly, telling only of a newer release.
    void setUpUpdater();
    UpdateChecker* updater() const { return updater_.get(); }

private:
    void buildMenus();

    CoordinatorMaker makeCoordinator_;
    std::unique_ptr<StatusViewController> statusVC_;
    std::unique_ptr<QMainWindow> window_;
    QSystemTrayIcon* statusBarItem_ = nullptr;
    std::shared_ptr<AppCoordinator> appCoordinator_;
    QPointer<QMenu> cameraMenu_;
    QPointer<QMenu> microphoneMenu_;
    QTimer defaultsTimer_;
    std::unique_ptr<UpdateChecker> updater_;
    std::optional<std::string> defaultVideoDeviceID_;
    std::optional<std::string> currentVideoDeviceID_;
    std::optional<std::string> currentAudioDeviceID_;
};

/// One running application per user: a second start hands its sign-in address (or only a wish to be shown) to the
/// first one and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString name);
    ~SingleInstance() override;

    /// True when another instance took the message; then this process should end.
    bool forwardToRunningInstance(const QString& message);
    /// Listens for later starts; each message reaches `received` on the main thread.
    bool listen(std::function<void(const QString&)> received);

    static QString defaultName();

private:
    QString name_;
    QLocalServer* server_ = nullptr;
};

} // namespace plumora
