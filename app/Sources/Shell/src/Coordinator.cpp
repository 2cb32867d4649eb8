#include "shell/Coordinator.h"

#include <QWidget>

#include <algorithm>

namespace plumora {

void Coordinator::addChildCoordinator(std::shared_ptr<Coordinator> coordinator)
{
    childCoordinators.push_back(std::move(coordinator));
}

void Coordinator::removeChildCoordinator(const Coordinator* coordinator)
{
    // Taken out first, so that a destroy which reaches back into this list finds it consistent; released last.
    std::vector<std::shared_ptr<Coordinator>> removed;
    std::erase_if(childCoordinators, [&](const std::shared_ptr<Coordinator>& child) {
        if (child.get() != coordinator)
            return false;
        removed.push_back(child);
        return true;
    });
    for (const auto& child : removed)
        child->destroy();
}

void Coordinator::removeAllChildCoordinators()
{
    auto children = std::move(childCoordinators);
    childCoordinators.clear();
    for (const auto& child : children)
        child->destroy();
}

QWidget* RootViewControllerProvider::currentViewController() const
{
    QWidget* top = rootViewController();
    while (top) {
        QWidget* over = nullptr;
        for (QWidget* child : top->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->isWindow() && child->isVisible())
                over = child;
        if (!over)
            break;
        top = over;
    }
    return top;
}

std::shared_ptr<kit::AvatarModel> chooseAvatar(const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars,
                                               const std::optional<std::string>& currentCode)
{
    if (currentCode) {
        const auto stored = std::find_if(avatars.begin(), avatars.end(), [&](const auto& avatar) {
            return avatar && avatar->responseAvatarModel()->code == *currentCode;
        });
        if (stored != avatars.end() && (*stored)->isDownloaded())
            return *stored;
    }
    const auto downloaded = std::find_if(avatars.begin(), avatars.end(),
                                         [](const auto& avatar) { return avatar && avatar->isDownloaded(); });
    return downloaded != avatars.end() ? *downloaded : nullptr;
}

} // namespace plumora
