#include "shell/AppDelegate.h"

#include "capture/Capture.h"
#include "capture/CaptureDevices.h"
#include "ipc/Socket.h"
#include "kit/Kit.h"
#include "library/TarnwickWrapper.h"
#include "network/NetworkManager.h"
#include "screens/UpdateAlerts.h"
#include "settings/AnalyticsProvider.h"
#include "settings/SettingsManager.h"
#include "shell/Permissions.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenuBar>
#include <QScreen>
#include <QSystemTrayIcon>

namespace plumora {

namespace {
constexpr int defaultsIntervalMs = 1000;
constexpr int forwardTimeoutMs = 2000;
AppDelegate* currentDelegate = nullptr;
} // namespace

AppDelegate* AppDelegate::current()
{
    return currentDelegate;
}

AppDelegate::AppDelegate(CoordinatorMaker makeCoordinator)
    : makeCoordinator_(std::move(makeCoordinator)), statusVC_(std::make_unique<StatusViewController>())
{
    statusVC_->appDelegate = this;
    currentDelegate = this;
}

AppDelegate::~AppDelegate()
{
    if (currentDelegate == this)
        currentDelegate = nullptr;
    SettingsManager::setLogoutActions({});
    defaultsTimer_.stop();
    if (appCoordinator_)
        appCoordinator_->removeAllChildCoordinators();
}

void AppDelegate::applicationDidFinishLaunching(bool camera)
{
    auto& devices = capture::CaptureDevices::shared();
    devices.setCurrentVideoDeviceID(SettingsManager::videoPreferredID());
    devices.setPrefferedVideoDeviceID(SettingsManager::videoPreferredID());
    devices.setCurrentAudioDeviceID(SettingsManager::audioPreferredID());
    devices.setPrefferedAudioDeviceID(SettingsManager::audioPreferredID());

    window_ = std::make_unique<QMainWindow>();
    window_->setObjectName("MainWindow");
    window_->setWindowTitle("Plumora");
    window_->resize(1040, 720);
    buildMenus();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        statusBarItem_ = new QSystemTrayIcon(QIcon::fromTheme("camera-web"), this);
        statusBarItem_->setToolTip("Plumora");
        connect(statusBarItem_, &QSystemTrayIcon::activated, this, [this] { showStatusBarView(); });
        statusBarItem_->show();
    }

    kit::VendrillTarnwick::with("", "", "models");
    if (!TarnwickWrapper::isAuthorized)
        kit::VendrillTarnwick::authorize(
            [](const kit::Result<bool>& result) { TarnwickWrapper::authorizeCompletion(result); });
    const ServiceSettings service = SettingsManager::serviceSettings();
    NetworkManager::with(QString::fromStdString(service.apiClientId), QString::fromStdString(service.apiClientSecret));

    // The flow starts once the kit and the client are configured: a viewer reached at once may use both.
    appCoordinator_ =
        makeCoordinator_ ? makeCoordinator_(window_.get()) : std::make_shared<AppCoordinator>(window_.get());
    SettingsManager::setLogoutActions({
        .forgetKitUser = [] { kit::VendrillTarnwick::setUser(nullptr); },
        .restartFlow =
            [coordinator = std::weak_ptr<AppCoordinator>(appCoordinator_)] {
                if (auto root = coordinator.lock())
                    root->start(false);
            },
    });
    appCoordinator_->start(!camera);
    if (!camera && !window_->isVisible())
        appCoordinator_->bringWindowToFront();

    connect(&defaultsTimer_, &QTimer::timeout, this, &AppDelegate::updateDefaultDevices);
    defaultsTimer_.start(defaultsIntervalMs);
    updateDevices();
    setUpUpdater();
    Permissions::checkMetal();
}

void AppDelegate::buildMenus()
{
    QMenuBar* bar = window_->menuBar();
    QMenu* application = bar->addMenu("&Plumora");
    application->addAction("Show Plumora", this, &AppDelegate::activateApplication);
    application->addAction("Show Status", QKeySequence("Ctrl+Shift+S"), this, &AppDelegate::showStatusBarView);
    application->addAction("Check for Updates…", this, [this] {
        AnalyticsProvider::logEvent("Main Menu", "Check Updates");
        checkUpdates();
    });
    application->addSeparator();
    application->addAction("&Quit", QKeySequence::Quit, qApp, &QCoreApplication::quit);
    cameraMenu_ = bar->addMenu("&Camera");
    cameraMenu_->setObjectName("cameraMenu");
    microphoneMenu_ = bar->addMenu("&Microphone");
    microphoneMenu_->setObjectName("microphoneMenu");
}

void AppDelegate::showStatusBarView()
{
    statusVC_->closeView();
    statusVC_->adjustSize();
    QPoint place;
    if (statusBarItem_ && !statusBarItem_->geometry().isEmpty())
        place = statusBarItem_->geometry().bottomLeft();
    else if (window_ && window_->isVisible())
        place = window_->geometry().topRight() - QPoint(statusVC_->width() + 24, -48);
    else if (const QScreen* screen = QGuiApplication::primaryScreen())
        place = screen->availableGeometry().topRight() - QPoint(statusVC_->width() + 24, -24);
    statusVC_->move(place);
    statusVC_->show();
    statusVC_->raise();
    statusVC_->activateWindow();
}

void AppDelegate::updateDevices()
{
    if (cameraMenu_) {
        fillDeviceMenu(*cameraMenu_, DeviceKind::video, DeviceMenuPlace::mainMenu);
        currentVideoDeviceID_ = selectedDeviceID(DeviceKind::video);
    }
    if (microphoneMenu_) {
        fillDeviceMenu(*microphoneMenu_, DeviceKind::audio, DeviceMenuPlace::mainMenu);
        currentAudioDeviceID_ = selectedDeviceID(DeviceKind::audio);
    }
}

void AppDelegate::updateDefaultDevices()
{
    auto& devices = capture::CaptureDevices::shared();
    bool rebuild = false;
    if (const auto system = capture::VideoCapture::getDefaultDevice();
        system && system->uniqueID != defaultVideoDeviceID_) {
        defaultVideoDeviceID_ = system->uniqueID;
        rebuild = true;
    }
    rebuild = rebuild || currentVideoDeviceID_ != devices.currentVideoDeviceID() ||
              currentAudioDeviceID_ != devices.currentAudioDeviceID();
    if (rebuild)
        updateDevices();
    // Access granted while the application runs is seen within a second.
    if (!statusVC_->isAudioAvailable())
        statusVC_->checkAudioAvailability();
    if (!statusVC_->isVideoAvailable())
        statusVC_->checkVideoAvailability();
}

void AppDelegate::setUpUpdater()
{
    if (updater_)
        return;
    updater_ = std::make_unique<UpdateChecker>();
    QPointer<AppDelegate> self(this);
    updater_->startAutomaticChecks([self](const UpdateOutcome& outcome) {
        if (self)
            presentUpdateOutcome(self->window_.get(), outcome, false);
    });
}

void AppDelegate::checkUpdates()
{
    AnalyticsProvider::logEvent("Common", "Check Updates");
    if (!updater_)
        updater_ = std::make_unique<UpdateChecker>();
    QPointer<AppDelegate> self(this);
    updater_->check([self](const UpdateOutcome& outcome) {
        if (self)
            presentUpdateOutcome(self->window_.get(), outcome, true);
    });
}

void AppDelegate::handleURL(const QUrl& url)
{
    const auto code = NetworkManager::acceptCallback(url);
    if (!code)
        return;
    QPointer<AppDelegate> self(this);
    NetworkManager::authorize(*code, [self](Result<bool> result) {
        if (!self || !result.ok() || !result.value())
            return;
        if (kit::VendrillTarnwick::getCurrentUser())
            self->appCoordinator_->start(false);
        NetworkManager::getMe([self](Result<ResponseMe> me) {
            if (!self || !me.ok())
                return;
            kit::VendrillTarnwick::createNewUser(me.value().username.toStdString(), [self](const auto&) {
                if (self)
                    self->appCoordinator_->start(false);
            });
        });
    });
}

void AppDelegate::activateApplication()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isWindow() && (widget == window_.get() || widget->isVisible())) {
            widget->show();
            widget->raise();
            widget->activateWindow();
        }
}

SingleInstance::SingleInstance(QString name) : name_(std::move(name)) {}

SingleInstance::~SingleInstance()
{
    if (server_)
        server_->close();
}

QString SingleInstance::defaultName()
{
    // In the user's runtime folder, so that each login session (and each test's private one) has its own; the
    // assistant looks there to learn whether the application runs.
    return QString::fromStdString(ipc::applicationInstancePath());
}

bool SingleInstance::forwardToRunningInstance(const QString& message)
{
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(forwardTimeoutMs))
        return false;
    socket.write(message.toUtf8() + '\n');
    socket.waitForBytesWritten(forwardTimeoutMs);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen(std::function<void(const QString&)> received)
{
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_)) {
        // A stale socket of an instance that ended without closing it.
        QLocalServer::removeServer(name_);
        if (!server_->listen(name_))
            return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this, received = std::move(received)] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, socket, [socket, received] {
                while (socket->canReadLine())
                    received(QString::fromUtf8(socket->readLine()).trimmed());
            });
        }
    });
    return true;
}

} // namespace plumora
