#include "shell/AppCoordinator.h"

#include "shell/Coordinators.h"
#include "widgets/ViewExtensions.h"

#include "kit/Kit.h"
#include "library/TarnwickWrapper.h"
#include "settings/AnalyticsProvider.h"
#include "settings/SettingsManager.h"

#include <QMainWindow>

namespace plumora {

AppCoordinator::AppCoordinator(QWidget* mainWindow) : window(mainWindow) {}

void AppCoordinator::start(bool showWindow)
{
    if (!kit::VendrillTarnwick::getCurrentUser()) {
        showLogin();
        return;
    }
    kit::AvatarManager::getAvatars(kit::CacheType::fromServer, std::nullopt,
                                   [this, showWindow](const kit::Result<TarnwickWrapper::Avatars>& result) {
                                       TarnwickWrapper::avatarsCompletion(
                                           result, [this, showWindow](const TarnwickWrapper::Avatars& avatars) {
                                               avatarsLoaded(avatars, showWindow);
                                           });
                                   });
}

void AppCoordinator::avatarsLoaded(const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars, bool showWindow)
{
    const auto chosen = chooseAvatar(avatars, AppSession::currentAvatarCode());
    if (!chosen) {
        bringWindowToFront();
        showOnboarding(nullptr, nullptr, false);
        return;
    }
    if (showWindow)
        bringWindowToFront();
    showViewer(chosen, false);
}

void AppCoordinator::showLogin()
{
    removeAllChildCoordinators();
    presentLogin();
}

void AppCoordinator::showOnboarding(std::shared_ptr<const kit::ImageFrame> image,
                                    std::shared_ptr<kit::AvatarModel> avatar, bool skipTutorial)
{
    removeAllChildCoordinators();
    presentOnboarding(std::move(image), std::move(avatar), skipTutorial);
}

void AppCoordinator::showViewer(std::shared_ptr<kit::AvatarModel> avatar, bool showEditor)
{
    removeAllChildCoordinators();
    AppSession::setCurrentAvatarCode(avatar->responseAvatarModel()->code);
    presentViewer(std::move(avatar), showEditor);
}

void AppCoordinator::switchAvatar(std::shared_ptr<kit::AvatarModel> avatar, const ViewerCoordinator* viewer)
{
    if (!avatar->isDownloaded()) {
        showOnboarding(nullptr, std::move(avatar), false);
        return;
    }
    if (viewer)
        removeChildCoordinator(viewer);
    showViewer(std::move(avatar), false);
}

void AppCoordinator::bringWindowToFront()
{
    if (!window)
        return;
    window->show();
    window->raise();
    window->activateWindow();
}

std::shared_ptr<ViewerCoordinator> AppCoordinator::viewerCoordinator() const
{
    for (const auto& child : childCoordinators)
        if (auto viewer = std::dynamic_pointer_cast<ViewerCoordinator>(child))
            return viewer;
    return nullptr;
}

void AppCoordinator::setContent(QWidget* screen)
{
    auto* main = qobject_cast<QMainWindow*>(window.data());
    if (!main || !screen)
        return;
    if (QWidget* previous = main->takeCentralWidget()) {
        previous->hide();
        previous->deleteLater();
    }
    main->setCentralWidget(screen);
    // The screen starts its work even while the window stays behind: a call may want the viewer's frames.
    if (auto* controller = qobject_cast<ViewController*>(screen))
        controller->loadViewIfNeeded();
}

void AppCoordinator::presentLogin()
{
    std::weak_ptr<AppCoordinator> weakSelf = weak_from_this();
    auto flow = std::make_shared<LoginFlow>([weakSelf] {
        if (const auto self = weakSelf.lock())
            self->start(false);
    });
    addChildCoordinator(flow);
    setContent(flow->login->loginViewController());
}

void AppCoordinator::presentOnboarding(std::shared_ptr<const kit::ImageFrame> image,
                                       std::shared_ptr<kit::AvatarModel> avatar, bool skipTutorial)
{
    std::weak_ptr<AppCoordinator> weakSelf = weak_from_this();
    auto onboarding = std::make_shared<OnboardingCoordinator>();
    onboarding->generationCancelled = [weakSelf] {
        if (const auto self = weakSelf.lock())
            self->start(false);
    };
    onboarding->customizeCompletedHandler = [weakSelf](std::shared_ptr<kit::AvatarModel> finished) {
        if (const auto self = weakSelf.lock())
            self->showViewer(std::move(finished), true);
    };
    addChildCoordinator(onboarding);
    OnboardingViewController* screen = onboarding->onboardingViewController();
    setContent(screen);
    if (avatar) {
        screen->startGeneration(nullptr, std::move(avatar));
    } else if (image) {
        screen->startGeneration(std::make_shared<kit::ImageFrame>(*image), nullptr);
    } else if (skipTutorial) {
        AnalyticsProvider::logEvent("Tutorial", "Tutorial Finished");
        onboarding->startCapture();
    } else {
        screen->showWelcome();
    }
}

void AppCoordinator::presentViewer(std::shared_ptr<kit::AvatarModel> avatar, bool showEditor)
{
    std::weak_ptr<AppCoordinator> weakSelf = weak_from_this();
    auto viewer = std::make_shared<ViewerCoordinator>();
    viewer->start(avatar, showEditor);
    viewer->createNewAvatar = [weakSelf] {
        if (const auto self = weakSelf.lock())
            self->showOnboarding(nullptr, nullptr, true);
    };
    std::weak_ptr<ViewerCoordinator> weakViewer = viewer;
    viewer->showAvatar = [weakSelf, weakViewer](std::shared_ptr<kit::AvatarModel> chosen) {
        const auto self = weakSelf.lock();
        const auto shown = weakViewer.lock();
        if (self)
            self->switchAvatar(std::move(chosen), shown.get());
    };
    viewer->logout = [] { SettingsManager::logout(); };
    addChildCoordinator(viewer);
    setContent(viewer->viewerViewController);
}

} // namespace plumora
