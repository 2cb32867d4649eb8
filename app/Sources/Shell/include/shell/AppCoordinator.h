#pragma once

// The root coordinator: owns the main window and chooses between the three top-level flows, sign-in, onboarding
// and the viewer. The screens of each flow are made by the program's own coordinator, which overrides the three
// `present` operations; the choice of flow lives here.

#include "kit/AvatarModel.h"
#include "kit/ImageFrame.h"
#include "shell/Coordinator.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

namespace plumora {

class AppCoordinator : public Coordinator {
public:
    explicit AppCoordinator(QWidget* window);

    /// The main window; the coordinator never owns it.
    QPointer<QWidget> window;

    /// Without a kit user: sign-in. Otherwise the user's avatars decide (`avatarsLoaded`).
    void start(bool showWindow);
    /// No downloaded avatar: onboarding, with the window brought to the front whatever `showWindow` says. Otherwise
    /// the viewer with the stored current avatar, or the first downloaded one.
    void avatarsLoaded(const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars, bool showWindow);

    /// Each first destroys and drops every child.
    void showLogin();
    void showOnboarding(std::shared_ptr<const kit::ImageFrame> image, std::shared_ptr<kit::AvatarModel> avatar,
                        bool skipTutorial);
    /// Also makes the avatar the current one, which a restart opens.
    void showViewer(std::shared_ptr<kit::AvatarModel> avatar, bool showEditor);
    /// An unfinished avatar goes back through onboarding to finish it.
    void switchAvatar(std::shared_ptr<kit::AvatarModel> avatar);

    void bringWindowToFront();

protected:
    virtual void presentLogin() = 0;
    virtual void presentOnboarding(std::shared_ptr<const kit::ImageFrame> image,
                                   std::shared_ptr<kit::AvatarModel> avatar, bool skipTutorial) = 0;
    virtual void presentViewer(std::shared_ptr<kit::AvatarModel> avatar, bool showEditor) = 0;
};

} // namespace plumora
