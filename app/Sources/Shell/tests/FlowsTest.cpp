// The flows as the application runs them: real coordinators and screens in a main window, driven through the
// screens' own delegates as their buttons would.

#include "shell/AppCoordinator.h"
#include "shell/Coordinators.h"

#include "capture/CameraXPCService.h"
#include "defaults/UserDefaults.h"
#include "kit/Kit.h"
#include "kit/Storage.h"
#include "settings/SettingsManager.h"

#include "TestApplication.h"

#include <test_support/Files.h>

#include <QLabel>
#include <QMainWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace plumora;

namespace {

class Flows : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_ / "Documents");
        setenv("XDG_DOCUMENTS_DIR", (root_ / "Documents").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        kit::setModelFolderName("models");
        kit::Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", root_ / "kit"));
        auto& suite = SettingsManager::sharedDefaults();
        for (const std::string& key : suite.keys())
            suite.remove(key);
        // The viewer asks for the virtual camera's activity; no camera service is started for it.
        capture::CameraXPCService::setClientOptions(
            {"/bin/true", "plumora-flows-test-" + std::to_string(::getpid()), std::chrono::milliseconds(100)});
        kit::VendrillTarnwick::setUser(
            std::make_shared<kit::ResponseUserModel>(std::nullopt, "someone@example.org", std::nullopt, std::nullopt));
    }

    std::shared_ptr<kit::AvatarModel> avatar(const std::string& code) const
    {
        auto model = std::make_shared<kit::AvatarModel>(std::make_shared<kit::ResponseAvatarModel>(
            code, std::nullopt, "Default", "{}", std::nullopt, "head_1.2", "base/mobile"));
        test_support::writeFile(model->folder->generateURL("model.gltf"), "{}");
        test_support::writeFile(model->folder->generateURL("model.jpg"), "x");
        model->setupMeshItems();
        return model;
    }

    /// Lets the screens that were let go with deleteLater go.
    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }

    /// Opens the viewer's settings popover and presses in it while nothing else holds the viewer; whether the viewer
    /// and the popover's coordinator are gone once the events are handled.
    template <typename Press>
    static bool releasedBy(std::shared_ptr<ViewerCoordinator>&& viewer, Press press)
    {
        viewer->showSettings();
        const std::weak_ptr<ViewerCoordinator> held = viewer;
        std::shared_ptr<SettingsCoordinator> settings = viewer->settingsCoordinator();
        if (!settings) {
            ADD_FAILURE() << "no settings popover";
            return false;
        }
        const std::weak_ptr<SettingsCoordinator> heldSettings = settings;
        viewer.reset();
        press(*settings);
        settings.reset();
        settle();
        return held.expired() && heldSettings.expired();
    }

    template <typename Flow>
    static std::shared_ptr<Flow> only(const AppCoordinator& root)
    {
        EXPECT_EQ(root.childCoordinators.size(), 1u);
        return root.childCoordinators.empty() ? nullptr : std::dynamic_pointer_cast<Flow>(root.childCoordinators[0]);
    }

    test_support::TemporaryDirectory root_;
    TestApplication application_;
};

TEST_F(Flows, TheSettingsPopoverSwitchesCreatesAndSignsOutReleasingEachViewer)
{
    QMainWindow window;
    window.resize(1040, 720);
    window.show();
    const auto root = std::make_shared<AppCoordinator>(&window);
    SettingsManager::setLogoutActions({.forgetKitUser = [] { kit::VendrillTarnwick::setUser(nullptr); },
                                       .restartFlow = [root] { root->start(false); }});
    const auto first = avatar("FIRST"), second = avatar("SECOND");

    root->avatarsLoaded({first, second}, true);
    auto viewer = only<ViewerCoordinator>(*root);
    ASSERT_TRUE(viewer);
    EXPECT_EQ(window.centralWidget(), viewer->viewerViewController.data());
    EXPECT_EQ(viewer->viewerViewController->avatarModel, first);
    EXPECT_EQ(viewer->viewerViewController->coordinator.lock(), viewer);

    // Another avatar from the list: the first viewer goes, with its screen, and the second one is current.
    const QPointer<QWidget> firstScreen = viewer->viewerViewController.data();
    EXPECT_TRUE(releasedBy(std::move(viewer), [&](SettingsCoordinator& settings) {
        EXPECT_TRUE(settings.settingsViewController()->isVisible());
        settings.showAvatarPressed(second);
    }));
    EXPECT_FALSE(firstScreen);
    viewer = only<ViewerCoordinator>(*root);
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->viewerViewController->avatarModel, second);
    EXPECT_EQ(AppSession::currentAvatarCode(), "SECOND");

    // Editing keeps the popover's coordinator and opens the drawer's backgrounds.
    viewer->showSettings();
    viewer->settingsCoordinator()->editAvatarPressed();
    EXPECT_TRUE(viewer->settingsCoordinator());
    EXPECT_FALSE(viewer->settingsCoordinator()->settingsViewController()->isVisible());
    EXPECT_EQ(viewer->viewerViewController->titleLabel()->text(), "Change background");

    // The shown avatar deleted with none left: a new avatar, straight to the photo sheet.
    EXPECT_TRUE(releasedBy(std::move(viewer), [](SettingsCoordinator& settings) { settings.avatarsReloaded({}); }));
    const auto onboarding = only<OnboardingCoordinator>(*root);
    ASSERT_TRUE(onboarding);
    ASSERT_EQ(onboarding->childCoordinators.size(), 1u);
    const auto capture = std::dynamic_pointer_cast<CaptureCoordinator>(onboarding->childCoordinators[0]);
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->captureViewController()->isVisible());
    capture->photoCaptureCancelled();
    EXPECT_TRUE(onboarding->childCoordinators.empty());

    // Signing out from the popover of a viewer: the sign-in screen in the same window.
    root->avatarsLoaded({first}, true);
    viewer = only<ViewerCoordinator>(*root);
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(releasedBy(std::move(viewer), [](SettingsCoordinator& settings) { settings.logoutPressed(); }));
    const auto login = only<LoginFlow>(*root);
    ASSERT_TRUE(login);
    EXPECT_EQ(window.centralWidget(), login->login->loginViewController());
    SettingsManager::setLogoutActions({});
}

} // namespace
