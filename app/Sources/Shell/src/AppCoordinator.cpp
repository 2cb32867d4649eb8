#include "shell/AppCoordinator.h"

#include "kit/Kit.h"
#include "library/TarnwickWrapper.h"
#include "settings/SettingsManager.h"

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

void AppCoordinator::switchAvatar(std::shared_ptr<kit::AvatarModel> avatar)
{
    if (!avatar->isDownloaded())
        showOnboarding(nullptr, std::move(avatar), false);
    else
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

} // namespace plumora
