#pragma once

// The root coordinator: owns the main window and chooses between the three top-level flows, sign-in, onboarding
// and the viewer. Each flow is run by a child coordinator (shell/Coordinators.h); the `present` operations make it
// and put its screen in the window, and a test may replace them to watch the choice alone.

#include "kit/AvatarModel.h"
#include "kit/ImageFrame.h"
#include "shell/Coordinator.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

namespace plumora {

class ViewerCoordinator;

class AppCoordinator : public Coordinator,
                       public RootViewControllerProvider,
                       public std::enable_shared_from_this<AppCoordinator> {
public:
    explicit AppCoordinator(QWidget* window);

    /// The main window; the coordinator never owns it.
    QPointer<QWidget> window;
    QWidget* rootViewController() const override { return window; }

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
    /// An unfinished avatar goes back through onboarding to finish it; a finished one replaces the viewer.
    void switchAvatar(std::shared_ptr<kit::AvatarModel> avatar, const ViewerCoordinator* viewer = nullptr);

    void bringWindowToFront();

    /// The viewer flow while it runs.
    std::shared_ptr<ViewerCoordinator> viewerCoordinator() const;

protected:
    virtual void presentLogin();
    virtual void presentOnboarding(std::shared_ptr<const kit::ImageFrame> image,
                                   std::shared_ptr<kit::AvatarModel> avatar, bool skipTutorial);
    virtual void presentViewer(std::shared_ptr<kit::AvatarModel> avatar, bool showEditor);

private:
    /// Puts a screen in the window; the previous one goes once the current event is over, so that a screen whose
    /// own button ended its flow is never deleted under its handler.
    void setContent(QWidget* screen);
};

} // namespace plumora
