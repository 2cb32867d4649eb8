#include "shell/Coordinators.h"

#include "shell/AppDelegate.h"
#include "shell/Permissions.h"

#include "kit/Storage.h"
#include "library/User.h"
#include "settings/AnalyticsProvider.h"
#include "settings/SettingsManager.h"

#include "widgets/Thumbnails.h"

#include "widgets/Style.h"

#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <iostream>

namespace plumora {

namespace {

/// Lets a screen go once the current event is over; a screen inside a window is the window's to release.
void release(QWidget* screen)
{
    if (!screen)
        return;
    screen->hide();
    screen->setParent(nullptr);
    screen->deleteLater();
}

/// Runs a handler from a copy, so that the handler may release the coordinator that holds it.
template <typename Handler, typename... Arguments>
void call(const Handler& handler, Arguments&&... arguments)
{
    if (const Handler copy = handler)
        copy(std::forward<Arguments>(arguments)...);
}

/// Runs one of `owner`'s handlers, as `call` does, with `owner` kept alive until the handler has returned.
template <typename Owner, typename Handler, typename... Arguments>
void callKeeping(Owner& owner, const Handler& handler, Arguments&&... arguments)
{
    const auto keep = owner.shared_from_this();
    call(handler, std::forward<Arguments>(arguments)...);
}

/// The screen `owner` keeps in `screen`, made on first use with `link` pointing back at the owner.
template <typename Screen, typename Owner, typename Link>
Screen* screenOf(QPointer<Screen>& screen, Owner& owner, Link Screen::*link)
{
    if (!screen) {
        screen = new Screen;
        (*screen).*link = owner.weak_from_this();
    }
    return screen;
}

/// Closes the settings popover and lets its coordinator go. False when the viewer has gone already.
bool closeSettings(ViewerCoordinator* viewer, const std::shared_ptr<SettingsCoordinator>& settings)
{
    if (settings)
        settings->dismiss();
    if (!viewer)
        return false;
    if (settings)
        viewer->removeChildCoordinator(settings.get());
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

LoginFlow::LoginFlow(std::function<void()> completed) : login(std::make_shared<LoginCoordinator>())
{
    login->loginCompletedHandler = std::move(completed);
}

// ---------------------------------------------------------------------------------------------------------------

CaptureCoordinator::~CaptureCoordinator()
{
    release(captureViewController_);
    std::cout << "CaptureCoordinator deinit" << std::endl;
}

CaptureViewController* CaptureCoordinator::captureViewController()
{
    return screenOf(captureViewController_, *this, &CaptureViewController::delegate);
}

void CaptureCoordinator::showCloseButton(bool shown)
{
    captureViewController()->closeButtonHidden = !shown;
}

void CaptureCoordinator::photoCaptureCancelled()
{
    callKeeping(*this, captureCoordinatorCancelled);
}

void CaptureCoordinator::photoCaptureFinished(const std::shared_ptr<kit::ImageFrame>& frame)
{
    callKeeping(*this, captureCoordinatorFinished, frame);
}

void CaptureCoordinator::photoCaptureAvatarSelected(const std::shared_ptr<kit::AvatarModel>& avatar)
{
    callKeeping(*this, captureCoordinatorAvatarSelected, avatar);
}

// ---------------------------------------------------------------------------------------------------------------

OnboardingCoordinator::~OnboardingCoordinator()
{
    std::cout << "OnboardingCoordinator deinit" << std::endl;
}

OnboardingViewController* OnboardingCoordinator::onboardingViewController()
{
    return screenOf(onboardingViewController_, *this, &OnboardingViewController::delegate);
}

std::shared_ptr<CaptureCoordinator> OnboardingCoordinator::makeCaptureCoordinator()
{
    auto capture = std::make_shared<CaptureCoordinator>();
    std::weak_ptr<OnboardingCoordinator> weakSelf = weak_from_this();
    std::weak_ptr<CaptureCoordinator> weakCapture = capture;
    const auto finish = [weakSelf, weakCapture] {
        const auto self = weakSelf.lock();
        const auto sheet = weakCapture.lock();
        if (self && sheet)
            self->removeChildCoordinator(sheet.get());
    };
    capture->captureCoordinatorCancelled = [weakSelf, finish] {
        if (const auto self = weakSelf.lock())
            self->onboardingViewController()->showTutorial();
        finish();
    };
    capture->captureCoordinatorFinished = [weakSelf, finish](std::shared_ptr<kit::ImageFrame> image) {
        if (const auto self = weakSelf.lock())
            self->onboardingViewController()->startGeneration(std::move(image), nullptr);
        finish();
    };
    capture->captureCoordinatorAvatarSelected = [weakSelf, finish](std::shared_ptr<kit::AvatarModel> avatar) {
        if (const auto self = weakSelf.lock())
            self->onboardingViewController()->startGeneration(nullptr, std::move(avatar));
        finish();
    };
    return capture;
}

void OnboardingCoordinator::startCapture()
{
    AnalyticsProvider::send({{"t", "pageview"}, {"dp", "Take Picture"}});
    const auto capture = makeCaptureCoordinator();
    capture->showCloseButton(true);
    addChildCoordinator(capture);
    // The photo sheet: a window-modal dialog over whatever the onboarding shows on top.
    QWidget* over = currentViewController();
    QWidget* main = over ? over->window() : nullptr;
    CaptureViewController* sheet = capture->captureViewController();
    sheet->setParent(main, Qt::Sheet | Qt::Dialog);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle("Choose a photo");
    sheet->resize(sheet->sizeHint().expandedTo(QSize(720, 640)));
    if (main)
        sheet->move(main->geometry().center() - QPoint(sheet->width() / 2, sheet->height() / 2));
    sheet->show();
}

void OnboardingCoordinator::onboardingCancelled()
{
    callKeeping(*this, generationCancelled);
}

void OnboardingCoordinator::onboardingTutorialPassed()
{
    AnalyticsProvider::logEvent("Tutorial", "Tutorial");
}

void OnboardingCoordinator::onboardingPrivacyShown()
{
    AnalyticsProvider::logEvent("Tutorial", "Privacy Showed");
}

void OnboardingCoordinator::onboardingTakePicture()
{
    AnalyticsProvider::logEvent("Tutorial", "Tutorial Finished");
    startCapture();
}

void OnboardingCoordinator::onboardingCustomizeCompleted(const std::shared_ptr<kit::AvatarModel>& avatar)
{
    const auto keep = shared_from_this();
    if (avatar && avatar->isDownloaded())
        call(customizeCompletedHandler, avatar);
}

void OnboardingCoordinator::onboardingGenerationCompleted(const std::shared_ptr<kit::AvatarModel>& avatar)
{
    onboardingCustomizeCompleted(avatar);
}

// ---------------------------------------------------------------------------------------------------------------

SettingsCoordinator::~SettingsCoordinator()
{
    release(popover_ ? popover_.data() : settingsViewController_.data());
    std::cout << "SettingsCoordinator deinit" << std::endl;
}

SettingsViewController* SettingsCoordinator::settingsViewController()
{
    return screenOf(settingsViewController_, *this, &SettingsViewController::coordinator);
}

void SettingsCoordinator::presentPopover(QWidget* parent, QPoint topRight)
{
    SettingsViewController* screen = settingsViewController();
    if (!popover_) {
        popover_ = new QFrame(parent, Qt::Popup);
        popover_->setObjectName("settingsPopover");
        popover_->setAccessibleName(QObject::tr("Settings"));
        popover_->setStyleSheet(QString("#settingsPopover { background: %1; border: 1px solid %2; }")
                                    .arg(style::palette().window.name(), style::palette().border.name()));
        auto* layout = new QVBoxLayout(popover_);
        layout->setContentsMargins(1, 1, 1, 1);
        layout->addWidget(screen);
        screen->loadViewIfNeeded();
    }
    popover_->adjustSize();
    QPoint place = topRight - QPoint(popover_->width(), 0);
    if (const QScreen* shown = parent ? parent->screen() : nullptr) {
        const QRect room = shown->availableGeometry();
        place.setX(std::clamp(place.x(), room.left(), std::max(room.left(), room.right() - popover_->width())));
        place.setY(std::clamp(place.y(), room.top(), std::max(room.top(), room.bottom() - popover_->height())));
    }
    popover_->move(place);
    popover_->show();
    popover_->raise();
    popover_->activateWindow();
}

void SettingsCoordinator::dismiss()
{
    if (popover_)
        popover_->close();
    else if (settingsViewController_)
        settingsViewController_->window()->close();
}

void SettingsCoordinator::createAvatarPressed()
{
    callKeeping(*this, createAvatarHandler);
}

void SettingsCoordinator::editAvatarPressed()
{
    callKeeping(*this, editAvatarHandler);
}

void SettingsCoordinator::logoutPressed()
{
    callKeeping(*this, logoutHandler);
}

void SettingsCoordinator::showAvatarPressed(const std::shared_ptr<kit::AvatarModel>& avatar)
{
    callKeeping(*this, showAvatarHandler, avatar);
}

void SettingsCoordinator::avatarsReloaded(const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars)
{
    if (!avatars.empty())
        showAvatarPressed(avatars.front());
    else
        createAvatarPressed();
}

// ---------------------------------------------------------------------------------------------------------------

ViewerCoordinator::ViewerCoordinator() : viewerViewController(new ViewerDrawerViewController) {}

ViewerCoordinator::~ViewerCoordinator()
{
    // A screen that never reached the window is this coordinator's to release.
    if (viewerViewController && !viewerViewController->parentWidget())
        viewerViewController->deleteLater();
    std::cout << "ViewerCoordinator deinit" << std::endl;
}

void ViewerCoordinator::start(std::shared_ptr<kit::AvatarModel> avatar, bool showEditor)
{
    SettingsManager::setCurrentUser(std::make_shared<User>(kit::Storage::user()));
    ViewerDrawerViewController* screen = viewerViewController;
    screen->avatarModel = avatar;
    AppDelegate* delegate = AppDelegate::current();
    if (delegate) {
        delegate->statusVC()->avatarModel = avatar;
        delegate->statusVC()->refreshAvatarImage();
    }
    screen->showEditor = showEditor;
    screen->coordinator = weak_from_this();
    screen->statusDelegate = delegate ? delegate->statusVC()->trackingDelegate()
                                      : std::shared_ptr<animation::LiveAnimationManagerDelegate>();
    Permissions::requestVideoAccess();
    Permissions::requestAudioAccess();
}

std::shared_ptr<SettingsCoordinator> ViewerCoordinator::makeSettingsCoordinator()
{
    auto settings = std::make_shared<SettingsCoordinator>();
    std::weak_ptr<ViewerCoordinator> weakSelf = weak_from_this();
    std::weak_ptr<SettingsCoordinator> weakSettings = settings;
    settings->createAvatarHandler = [weakSelf, weakSettings] {
        const auto self = weakSelf.lock();
        const auto popover = weakSettings.lock();
        if (closeSettings(self.get(), popover))
            call(self->createNewAvatar);
    };
    settings->editAvatarHandler = [weakSelf, weakSettings] {
        if (const auto self = weakSelf.lock(); self && self->viewerViewController)
            self->viewerViewController->showBackgrounds();
        if (const auto popover = weakSettings.lock())
            popover->dismiss();
    };
    settings->showAvatarHandler = [weakSelf, weakSettings](std::shared_ptr<kit::AvatarModel> avatar) {
        const auto self = weakSelf.lock();
        const auto popover = weakSettings.lock();
        if (closeSettings(self.get(), popover))
            call(self->showAvatar, std::move(avatar));
    };
    settings->logoutHandler = [weakSelf, weakSettings] {
        const auto self = weakSelf.lock();
        if (const auto popover = weakSettings.lock())
            popover->dismiss();
        if (self)
            call(self->logout);
    };
    return settings;
}

void ViewerCoordinator::showSettings()
{
    if (!viewerViewController || destroyed_)
        return;
    const auto settings = makeSettingsCoordinator();
    addChildCoordinator(settings);
    // Under the settings button, right-aligned with it.
    QWidget* anchor = viewerViewController->settingsButton();
    settings->presentPopover(viewerViewController, anchor->mapToGlobal(QPoint(anchor->width(), anchor->height() + 6)));
}

void ViewerCoordinator::destroy()
{
    if (destroyed_)
        return;
    destroyed_ = true;
    if (AppDelegate* delegate = AppDelegate::current()) {
        delegate->statusVC()->avatarModel = nullptr;
        delegate->statusVC()->refreshAvatarImage();
    }
    if (viewerViewController)
        viewerViewController->deinitialize();
}

std::shared_ptr<SettingsCoordinator> ViewerCoordinator::settingsCoordinator() const
{
    for (auto it = childCoordinators.rbegin(); it != childCoordinators.rend(); ++it)
        if (auto settings = std::dynamic_pointer_cast<SettingsCoordinator>(*it))
            return settings;
    return nullptr;
}

} // namespace plumora
