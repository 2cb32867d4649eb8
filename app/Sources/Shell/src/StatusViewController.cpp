/*
 * Shows a small status window with the avatar's picture, a switch, a chooser and a light for the
 * camera and the microphone, and a few application commands. checkAvailability decides whether a
 * device can be used at all, and the other updates leave a device alone until it has passed.
 * Presses go through selectDevice, whose notification comes back to updateDeviceInfo, so the
 * widgets follow the stored choice and not the click. Tracking reports arrive through a relay
 * object and change the light and tooltip between those updates. The commands that need the
 * application, and the device buttons, do nothing while appDelegate is not set.
 */
#include "shell/StatusViewController.h"

#include "capture/CaptureDevices.h"
#include "settings/AnalyticsProvider.h"
#include "settings/SettingsManager.h"
#include "shell/AppDelegate.h"
#include "shell/Permissions.h"
#include "widgets/Images.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace plumora {

namespace {
constexpr int avatarSide = 72;
constexpr int lightSide = 10;
// The warning needs a count above this number: 29 stopped reports still show the device as
// available, the 30th turns the light.
constexpr int stoppedReportsBeforeWarning = 29;

QPixmap lightPixmap(StatusViewController::Light light, qreal scale)
{
    // The pixmap is sized in physical pixels but painted in logical ones, since the ratio is set
    // before painting. At scale 2 it has 20 by 20 pixels, while the circle is still given as 8
    // wide with a margin of 1.
    QPixmap pixmap(QSize(lightSide, lightSide) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    // An empty light is a transparent pixmap of the same size, so the label keeps its place in the
    // grid.
    if (light == StatusViewController::Light::none)
        return pixmap;
    const QColor colour = light == StatusViewController::Light::available            ? QColor(0x34, 0xC7, 0x59)
                          : light == StatusViewController::Light::partiallyAvailable ? QColor(0xFF, 0xCC, 0x00)
                                                                                     : QColor(0xFF, 0x3B, 0x30);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(1, 1, lightSide - 2, lightSide - 2));
    return pixmap;
}

// Crops the picture to a circle, keeping its proportions and its middle. Here the device pixel
// ratio is set only after painting, so all coordinates are physical pixels; setting it earlier
// would scale the drawing a second time.
QPixmap roundPicture(const QImage& image, qreal scale)
{
    const int side = static_cast<int>(avatarSide * scale);
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, side, side));
    painter.setClipPath(circle);
    // The shorter side is fitted and the longer one sticks out evenly. At scale 2 the side is 144,
    // so a 400 by 300 picture becomes 192 by 144 and is drawn at x = -24, losing 24 pixels on the
    // left and on the right.
    const QImage filled = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    painter.drawImage(QPoint((side - filled.width()) / 2, (side - filled.height()) / 2), filled);
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

QToolButton* makeButton(QWidget* parent, const char* name, const QString& text, const QString& accessibleName)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setText(text);
    button->setAccessibleName(accessibleName);
    // Lets the buttons take focus by Tab as well as by click, so the window can be worked from the
    // keyboard.
    button->setFocusPolicy(Qt::StrongFocus);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    return button;
}
} // namespace

StatusViewController::StatusViewController(QWidget* parent)
    : QWidget(parent, Qt::Tool), avatarImageView_(new QLabel(this)),
      cameraButton_(makeButton(this, "cameraButton", "Camera", "Switch the camera on or off")),
      changeCameraButton_(makeButton(this, "changeCameraButton", "Choose…", "Choose the camera")),
      cameraStatusImageView_(new QLabel(this)),
      microphoneButton_(makeButton(this, "microphoneButton", "Microphone", "Switch the microphone on or off")),
      changeMicrophoneButton_(makeButton(this, "changeMicrophoneButton", "Choose…", "Choose the microphone")),
      microphoneStatusImageView_(new QLabel(this)),
      shareButton_(makeButton(this, "shareButton", "Share", "Share Plumora")),
      settingsButton_(makeButton(this, "settingsButton", "More", "More commands")),
      settingsMenu_(new QMenu("Status Bar Menu", this)), cameraMenuSB_(new QMenu("Camera", this)),
      microphoneMenuSB_(new QMenu("Microphone", this))
{
    setObjectName("StatusViewController");
    setWindowTitle("Plumora Status");
    avatarImageView_->setObjectName("avatarImageView");
    avatarImageView_->setFixedSize(avatarSide, avatarSide);
    avatarImageView_->setAccessibleName("Current avatar");
    // Only these two are switches with an on and an off state, so they alone become checkable and
    // replace the text-only style from makeButton with an icon beside the text.
    for (auto [button, icon] :
         {std::pair(cameraButton_, "videoEnabledIcon"), {microphoneButton_, "audioEnabledIcon"}}) {
        button->setCheckable(true);
        button->setIcon(images::icon(icon));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setHorizontalSpacing(8);
    layout->setVerticalSpacing(8);
    layout->addWidget(avatarImageView_, 0, 0, 1, 4, Qt::AlignHCenter);
    layout->addWidget(cameraStatusImageView_, 1, 0);
    layout->addWidget(cameraButton_, 1, 1);
    layout->addWidget(changeCameraButton_, 1, 2, 1, 2);
    layout->addWidget(microphoneStatusImageView_, 2, 0);
    layout->addWidget(microphoneButton_, 2, 1);
    layout->addWidget(changeMicrophoneButton_, 2, 2, 1, 2);
    layout->addWidget(shareButton_, 3, 1);
    layout->addWidget(settingsButton_, 3, 2, 1, 2);

    settingsMenu_->addAction("Show Plumora", this, &StatusViewController::activateApp);
    settingsMenu_->addAction("Quit Plumora", QKeySequence("Ctrl+Q"), this, &StatusViewController::deactivateApp);
    settingsMenu_->addAction("Show Debug View", QKeySequence("Ctrl+Shift+Q"), this,
                             &StatusViewController::debugPressed);
    settingsMenu_->addSeparator();
    settingsMenu_->addAction("Check for updates", this, &StatusViewController::checkUpdates);

    // The switches are connected to clicked and not to toggled: updateDeviceInfo calls setChecked,
    // which emits toggled but not clicked, so refreshing a button cannot switch its device again.
    connect(cameraButton_, &QToolButton::clicked, this, &StatusViewController::cameraButtonPressed);
    connect(microphoneButton_, &QToolButton::clicked, this, &StatusViewController::microphoneButtonPressed);
    connect(changeCameraButton_, &QToolButton::clicked, this, &StatusViewController::changeCameraButtonPressed);
    connect(changeMicrophoneButton_, &QToolButton::clicked, this, &StatusViewController::changeMicrophoneButtonPressed);
    connect(shareButton_, &QToolButton::clicked, this, &StatusViewController::shareButtonPressed);
    connect(settingsButton_, &QToolButton::clicked, this,
            [this] { settingsMenu_->popup(settingsButton_->mapToGlobal(settingsButton_->rect().bottomLeft())); });

    // The observers hold a QPointer, which becomes null when the widget is destroyed, so a
    // notification that still reaches them then does nothing. The posted ID is ignored, because
    // updateDeviceInfo reads both devices afresh.
    QPointer<StatusViewController> self(this);
    const auto refresh = [self](const std::string&) {
        if (self)
            self->updateDeviceInfo();
    };
    auto& center = capture::NotificationCenter::defaultCenter();
    videoObserver_ = center.addObserver(capture::videoPreferredDeviceUpdated, refresh);
    audioObserver_ = center.addObserver(capture::audioPreferredDeviceUpdated, refresh);

    // Availability is settled before the refresh, because updateDeviceInfo skips a device that is
    // not available and so keeps the tooltip and light that checkAvailability gave it.
    checkAudioAvailability();
    checkVideoAvailability();
    updateDeviceInfo();
    refreshAvatarImage();
}

StatusViewController::~StatusViewController() = default;

namespace {
// Passes tracking reports on to the controller, converting the message to a QString. It holds the
// controller by QPointer, so whoever shares the relay may keep it longer than the widget lives;
// reports are then dropped.
class TrackingRelay : public animation::LiveAnimationManagerDelegate {
public:
    explicit TrackingRelay(StatusViewController* controller) : controller_(controller) {}
    void videoTrackingStatusChanged(animation::LiveRecordingTrackingStatus status,
                                    const std::optional<std::string>& message) override
    {
        if (controller_)
            controller_->videoTrackingStatusChanged(status, text(message));
    }
    void audioTrackingStatusChanged(animation::LiveRecordingTrackingStatus status,
                                    const std::optional<std::string>& message) override
    {
        if (controller_)
            controller_->audioTrackingStatusChanged(status, text(message));
    }

private:
    static std::optional<QString> text(const std::optional<std::string>& message)
    {
        // A missing message stays missing and is not turned into text; trackingStatusChanged then
        // clears the tooltip.
        return message ? std::optional(QString::fromStdString(*message)) : std::nullopt;
    }
    QPointer<StatusViewController> controller_;
};
} // namespace

std::shared_ptr<animation::LiveAnimationManagerDelegate> StatusViewController::trackingDelegate()
{
    // Created on the first request and kept, so later calls hand out the same relay. The relay
    // does not own the controller, so the two do not keep each other alive.
    if (!trackingDelegate_)
        trackingDelegate_ = std::make_shared<TrackingRelay>(this);
    return trackingDelegate_;
}

// Shows the first picture of the avatar that can be loaded, the thumbnail before the full photo,
// and the application icon if there is no avatar or neither file loads. hasAvatarPicture_ is true
// only in the first case. The picture is rendered for the pixel ratio at the time of the call.
void StatusViewController::refreshAvatarImage()
{
    avatarImageView_->clear();
    hasAvatarPicture_ = false;
    const qreal scale = devicePixelRatioF();
    if (avatarModel) {
        for (const char* name : {"thumbnailPhoto.jpg", "photo.jpg"}) {
            const QImage picture(QString::fromStdString(avatarModel->folder->generateURL(name)));
            // A file that is missing or cannot be decoded gives a null image, and the loop goes on
            // to the next name.
            if (!picture.isNull()) {
                avatarImageView_->setPixmap(roundPicture(picture, scale));
                hasAvatarPicture_ = true;
                return;
            }
        }
    }
    avatarImageView_->setPixmap(QPixmap::fromImage(images::image("AppIcon", QSize(avatarSide, avatarSide), scale)));
}

// Changes the stored state and the picture together, so that the field tells what the label shows.
// The caller must pass the label and field of the same device.
void StatusViewController::setLight(QLabel* view, Light& field, Light light)
{
    field = light;
    view->setPixmap(lightPixmap(light, devicePixelRatioF()));
}

void StatusViewController::updateDeviceInfo()
{
    auto& devices = capture::CaptureDevices::shared();
    if (isVideoAvailable_) {
        // Off means that the preferred ID is exactly the "no device" ID. No preference at all
        // compares unequal and counts as on.
        const bool cameraOff = devices.prefferedVideoDeviceID() == std::optional<std::string>(capture::noDeviceID);
        cameraButton_->setChecked(!cameraOff);
        cameraButton_->setText(cameraOff ? "Camera off" : "Camera on");
        cameraButton_->setIcon(images::icon(cameraOff ? "videoDisabledIcon" : "videoEnabledIcon"));
        // A tracking message makes no sense for a camera that is off. While it is on, the tooltip
        // is left as it is, and only the light goes back to available until the next tracking
        // report.
        if (cameraOff)
            cameraButton_->setToolTip({});
        setLight(cameraStatusImageView_, cameraLight_, cameraOff ? Light::none : Light::available);
    }
    if (isAudioAvailable_) {
        const bool microphoneOff = devices.prefferedAudioDeviceID() == std::optional<std::string>(capture::noDeviceID);
        microphoneButton_->setChecked(!microphoneOff);
        microphoneButton_->setText(microphoneOff ? "Microphone off" : "Microphone on");
        microphoneButton_->setIcon(images::icon(microphoneOff ? "audioDisabledIcon" : "audioEnabledIcon"));
        if (microphoneOff)
            microphoneButton_->setToolTip({});
        setLight(microphoneStatusImageView_, microphoneLight_, microphoneOff ? Light::none : Light::available);
    }
}

void StatusViewController::checkVideoAvailability()
{
    checkAvailability(DeviceKind::video);
}

void StatusViewController::checkAudioAvailability()
{
    checkAvailability(DeviceKind::audio);
}

// Can be called repeatedly, for instance after a device was plugged in or access was granted. Once
// a device is authorized its flag stays set and further calls return at once, so this function
// does not notice access being lost later.
void StatusViewController::checkAvailability(DeviceKind kind)
{
    const bool video = kind == DeviceKind::video;
    // A reference, so that setting it below changes the member of the chosen device.
    bool& available = video ? isVideoAvailable_ : isAudioAvailable_;
    if (available)
        return;
    QToolButton* button = video ? cameraButton_ : microphoneButton_;
    QToolButton* change = video ? changeCameraButton_ : changeMicrophoneButton_;
    QLabel* light = video ? cameraStatusImageView_ : microphoneStatusImageView_;
    Light& field = video ? cameraLight_ : microphoneLight_;
    using Status = Permissions::AuthorizationStatus;
    const Status status = video ? Permissions::videoAuthorizationStatus() : Permissions::audioAuthorizationStatus();
    switch (status) {
    case Status::authorized:
        // The flag must be set before updateDeviceInfo runs, as that skips devices without it; it
        // then fills in the text, icon and light.
        available = true;
        button->setEnabled(true);
        change->setEnabled(true);
        button->setToolTip({});
        updateDeviceInfo();
        return;
    // With no device found the light stays empty, unlike the denied case, where a device exists
    // and the user can do something about it as the tooltip explains.
    case Status::notDetermined:
        button->setEnabled(false);
        change->setEnabled(false);
        button->setToolTip(video ? "No camera is connected" : "No microphone is connected");
        setLight(light, field, Light::none);
        return;
    case Status::denied:
        button->setEnabled(false);
        change->setEnabled(false);
        button->setToolTip(video ? "To enable head tracking please allow Plumora access to your camera: add your "
                                   "account to the \"video\" group, then start a new desktop session"
                                 : "To enable voice tracking please allow Plumora access to your microphone: add "
                                   "your account to the \"audio\" group, then start a new desktop session");
        setLight(light, field, Light::unavailable);
        return;
    }
}

// Turns a device off by choosing the "no device" ID, and on again by choosing the previous one.
// With "cam1" in use, the first press makes selectDevice save "cam1" as previous and prefer no
// device; the second press finds no device preferred and selects "cam1" again. Without a previous
// ID, next is empty and selectDevice takes the system default.
void StatusViewController::switchDevice(DeviceKind kind)
{
    auto& devices = capture::CaptureDevices::shared();
    const bool video = kind == DeviceKind::video;
    const auto preferred = video ? devices.prefferedVideoDeviceID() : devices.prefferedAudioDeviceID();
    if (!appDelegate)
        return;
    const auto next = preferred == std::optional<std::string>(capture::noDeviceID)
                          ? (video ? devices.previousVideoDeviceID() : devices.previousAudioDeviceID())
                          : std::optional<std::string>(capture::noDeviceID);
    selectDevice(kind, next);
}

void StatusViewController::cameraButtonPressed()
{
    switchDevice(DeviceKind::video);
}

void StatusViewController::microphoneButtonPressed()
{
    switchDevice(DeviceKind::audio);
}

void StatusViewController::changeCameraButtonPressed()
{
    if (!appDelegate)
        return;
    // Filled at each press, so the menu lists the devices supported at that moment and marks the
    // current choice. The statusView place makes its actions log under "Status View".
    fillDeviceMenu(*cameraMenuSB_, DeviceKind::video, DeviceMenuPlace::statusView);
    cameraMenuSB_->popup(changeCameraButton_->mapToGlobal(changeCameraButton_->rect().bottomLeft()));
}

void StatusViewController::changeMicrophoneButtonPressed()
{
    if (!appDelegate)
        return;
    fillDeviceMenu(*microphoneMenuSB_, DeviceKind::audio, DeviceMenuPlace::statusView);
    microphoneMenuSB_->popup(changeMicrophoneButton_->mapToGlobal(changeMicrophoneButton_->rect().bottomLeft()));
}

void StatusViewController::shareButtonPressed()
{
    AnalyticsProvider::logEvent("Status View", "Share Application");
    AnalyticsProvider::logEvent("Common", "Share Application");
    // The button's geometry is relative to this widget, which is therefore passed as the view;
    // shareApplication maps the rectangle to the screen from there.
    Permissions::shareApplication(this, shareButton_->geometry());
}

void StatusViewController::activateApp()
{
    AnalyticsProvider::logEvent("Status View", "Show Application");
    AnalyticsProvider::logEvent("Common", "Show Application");
    if (appDelegate)
        appDelegate->activateApplication();
}

void StatusViewController::deactivateApp()
{
    // Logged before quit(), which asks the event loop to end.
    AnalyticsProvider::logEvent("Status View", "Quit Application");
    AnalyticsProvider::logEvent("Common", "Quit Application");
    QCoreApplication::quit();
}

void StatusViewController::debugPressed()
{
    SettingsManager::setDebugMode(true);
}

void StatusViewController::checkUpdates()
{
    AnalyticsProvider::logEvent("Status View", "Check Updates");
    if (appDelegate)
        appDelegate->checkUpdates();
}

void StatusViewController::closeView()
{
    AnalyticsProvider::logEvent("Status View", "Close View");
    close();
}

// Shows how tracking is going on the light and tooltip of one device. A failure warns at once,
// while a stop has to be reported repeatedly first, so that short interruptions do not make the
// light change.
void StatusViewController::trackingStatusChanged(DeviceKind kind, const animation::LiveRecordingTrackingStatus& status,
                                                 const std::optional<QString>& message)
{
    // Reports for an unavailable device are ignored; otherwise they would replace the tooltip that
    // tells the user why its button is disabled.
    if (!(kind == DeviceKind::video ? isVideoAvailable_ : isAudioAvailable_))
        return;
    const bool warn = status.kind == animation::LiveRecordingTrackingStatus::Kind::failed ||
                      (status.kind == animation::LiveRecordingTrackingStatus::Kind::stopped &&
                       status.stoppedCount > stoppedReportsBeforeWarning);
    const Light light = warn ? Light::partiallyAvailable : Light::available;
    if (kind == DeviceKind::video) {
        setLight(cameraStatusImageView_, cameraLight_, light);
        // A report without a message clears the tooltip, so an earlier problem does not stay on
        // display.
        cameraButton_->setToolTip(message.value_or(QString()));
    } else {
        setLight(microphoneStatusImageView_, microphoneLight_, light);
        microphoneButton_->setToolTip(message.value_or(QString()));
    }
}

void StatusViewController::videoTrackingStatusChanged(const animation::LiveRecordingTrackingStatus& status,
                                                      const std::optional<QString>& message)
{
    trackingStatusChanged(DeviceKind::video, status, message);
}

void StatusViewController::audioTrackingStatusChanged(const animation::LiveRecordingTrackingStatus& status,
                                                      const std::optional<QString>& message)
{
    trackingStatusChanged(DeviceKind::audio, status, message);
}

} // namespace plumora
