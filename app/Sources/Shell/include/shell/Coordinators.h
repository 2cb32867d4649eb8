#pragma once

// The coordinators of the flows below the root: sign-in, onboarding with its photo sheet, and the viewer with its
// settings popover. Every handler a parent installs, and every delegate a screen keeps, refers back without owning,
// so that dropping a child from its parent's list releases it and its screens. A handler may end the flow that
// called it: each coordinator keeps itself alive until its handler has returned, and screens go with deleteLater.

#include "shell/Coordinator.h"

#include "kit/AvatarModel.h"
#include "kit/ImageFrame.h"
#include "screens/CaptureViewController.h"
#include "screens/LoginViewController.h"
#include "screens/OnboardingViewController.h"
#include "screens/SettingsViewController.h"
#include "screens/ViewerDrawerViewController.h"

#include <QPoint>
#include <QPointer>

#include <functional>
#include <memory>

namespace plumora {

/// The sign-in flow, whose coordinator belongs to the sign-in screen.
class LoginFlow : public Coordinator {
public:
    explicit LoginFlow(std::function<void()> completed);
    std::shared_ptr<LoginCoordinator> login;
};

class CaptureCoordinator : public Coordinator,
                           public RootViewControllerProvider,
                           public CaptureViewControllerDelegate,
                           public std::enable_shared_from_this<CaptureCoordinator> {
public:
    ~CaptureCoordinator() override;

    std::function<void()> captureCoordinatorCancelled;
    std::function<void(std::shared_ptr<kit::ImageFrame>)> captureCoordinatorFinished;
    std::function<void(std::shared_ptr<kit::AvatarModel>)> captureCoordinatorAvatarSelected;

    /// The photo sheet, made on first use.
    CaptureViewController* captureViewController();
    QWidget* rootViewController() const override { return captureViewController_; }
    void showCloseButton(bool shown);

    void photoCaptureCancelled() override;
    void photoCaptureFinished(const std::shared_ptr<kit::ImageFrame>& frame) override;
    void photoCaptureAvatarSelected(const std::shared_ptr<kit::AvatarModel>& avatar) override;

private:
    QPointer<CaptureViewController> captureViewController_;
};

class OnboardingCoordinator : public Coordinator,
                              public RootViewControllerProvider,
                              public OnboardingViewControllerDelegate,
                              public std::enable_shared_from_this<OnboardingCoordinator> {
public:
    ~OnboardingCoordinator() override;

    std::function<void()> generationCancelled;
    std::function<void(std::shared_ptr<kit::AvatarModel>)> customizeCompletedHandler;

    /// The onboarding screen, made on first use.
    OnboardingViewController* onboardingViewController();
    QWidget* rootViewController() const override { return onboardingViewController_; }
    /// Opens the photo sheet over the onboarding screen.
    void startCapture();

    void onboardingCancelled() override;
    void onboardingTutorialPassed() override;
    void onboardingPrivacyShown() override;
    void onboardingTakePicture() override;
    void onboardingCustomizeCompleted(const std::shared_ptr<kit::AvatarModel>& avatar) override;
    void onboardingGenerationCompleted(const std::shared_ptr<kit::AvatarModel>& avatar) override;

private:
    std::shared_ptr<CaptureCoordinator> makeCaptureCoordinator();
    QPointer<OnboardingViewController> onboardingViewController_;
};

/// The settings popover's flow. Its handlers are set by the viewer coordinator.
class SettingsCoordinator : public Coordinator,
                            public RootViewControllerProvider,
                            public SettingsViewControllerDelegate,
                            public std::enable_shared_from_this<SettingsCoordinator> {
public:
    ~SettingsCoordinator() override;

    std::function<void()> editAvatarHandler;
    std::function<void()> createAvatarHandler;
    std::function<void(std::shared_ptr<kit::AvatarModel>)> showAvatarHandler;
    std::function<void()> logoutHandler;

    /// The settings screen, made on first use.
    SettingsViewController* settingsViewController();
    QWidget* rootViewController() const override { return settingsViewController_; }
    /// Shows the screen in a framed popup over `parent` with its top right corner at `topRight` (global), kept on
    /// the screen; the popup closes when the user works elsewhere in the application.
    void presentPopover(QWidget* parent, QPoint topRight);
    /// Closes the popover; the screen goes with the coordinator.
    void dismiss();

    void createAvatarPressed() override;
    void editAvatarPressed() override;
    void logoutPressed() override;
    void showAvatarPressed(const std::shared_ptr<kit::AvatarModel>& avatar) override;
    /// After the shown avatar was deleted: the first one left, or a new avatar when none is.
    void avatarsReloaded(const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars) override;

private:
    QPointer<SettingsViewController> settingsViewController_;
    QPointer<QWidget> popover_;
};

/// The viewer flow: the avatar in the viewer screen with its drawer, live tracking and the virtual camera, and the
/// settings popover.
class ViewerCoordinator : public Coordinator,
                          public RootViewControllerProvider,
                          public ViewerDrawerViewControllerDelegate,
                          public std::enable_shared_from_this<ViewerCoordinator> {
public:
    /// Makes the viewer screen, not yet loaded.
    ViewerCoordinator();
    ~ViewerCoordinator() override;

    std::function<void()> createNewAvatar;
    std::function<void(std::shared_ptr<kit::AvatarModel>)> showAvatar;
    std::function<void()> logout;
    /// Held by the window once it shows it; the coordinator only points at it.
    QPointer<ViewerDrawerViewController> viewerViewController;
    QWidget* rootViewController() const override { return viewerViewController; }

    /// Gives the screen the avatar and its listeners; the screen loads when it is first shown.
    void start(std::shared_ptr<kit::AvatarModel> avatar, bool showEditor);
    /// Opens the settings popover under the settings button.
    void showSettings() override;
    /// Stops the screen's timer, tracking, animation and viewer, and tells the status window there is no avatar.
    void destroy() override;

    /// The popover while it is open (or was left open for editing).
    std::shared_ptr<SettingsCoordinator> settingsCoordinator() const;

private:
    std::shared_ptr<SettingsCoordinator> makeSettingsCoordinator();
    bool destroyed_ = false;
};

} // namespace plumora
