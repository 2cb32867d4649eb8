/*
 * Exercises the shell's coordinators, avatar choice, device menus, graphics check, share menu and
 * start flow through what they store, post or present. Much of this goes through process-wide
 * state: environment variables, kit::Storage, the shared settings suite and the capture devices.
 * The Shell fixture therefore points the folders at a temporary directory and empties the suite
 * before each test that uses it. Recorder and FlowRecorder turn calls into list entries, so a test
 * can compare the exact order of events.
 */
#include "shell/AppCoordinator.h"
#include "shell/Coordinator.h"
#include "shell/Devices.h"
#include "shell/Permissions.h"

#include "capture/CaptureDevices.h"
#include "capture/MainThread.h"
#include "defaults/UserDefaults.h"
#include "kit/Kit.h"
#include "kit/Storage.h"
#include "settings/SettingsManager.h"

#include "TestApplication.h"

#include <test_support/Files.h>

#include <QApplication>
#include <QClipboard>
#include <QMenu>

#include <gtest/gtest.h>

#include <filesystem>

using namespace plumora;

namespace {

// GoogleTest builds a new fixture per test, so root_ is a fresh directory each time, while the
// settings suite is shared by the whole process and has to be emptied by hand.
class Shell : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_ / "Documents");
        setenv("XDG_DOCUMENTS_DIR", (root_ / "Documents").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        kit::setModelFolderName("models");
        kit::Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", root_ / "kit"));
        auto& suite = SettingsManager::sharedDefaults();
        for (const std::string& key : suite.keys())
            suite.remove(key);
    }

    // With `downloaded`, both model files are written to the model's folder before
    // setupMeshItems() runs. Without them the model counts as unfinished for chooseAvatar().
    std::shared_ptr<kit::AvatarModel> avatar(const std::string& code, bool downloaded) const
    {
        auto model = std::make_shared<kit::AvatarModel>(std::make_shared<kit::ResponseAvatarModel>(
            code, std::nullopt, "Default", "{}", std::nullopt, "head_1.2", "base/mobile"));
        if (downloaded) {
            test_support::writeFile(model->folder->generateURL("model.gltf"), "{}");
            test_support::writeFile(model->folder->generateURL("model.jpg"), "x");
            model->setupMeshItems();
        }
        return model;
    }

    test_support::TemporaryDirectory root_;
};

// Logs its name on each destroy(). It holds a reference to the log, so the vector must outlive the
// recorder.
struct Recorder : Coordinator {
    explicit Recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void destroy() override
    {
        log.push_back(name);
        if (parent) // a child that drops itself while being destroyed
            parent->removeChildCoordinator(this);
    }
    std::vector<std::string>& log;
    std::string name;
    Coordinator* parent = nullptr;
};

TEST(Coordinators, ChildrenAreDestroyedInOrderEvenWhenOneRemovesItself)
{
    std::vector<std::string> log;
    Coordinator root;
    auto first = std::make_shared<Recorder>(log, "first");
    auto second = std::make_shared<Recorder>(log, "second");
    second->parent = &root;
    root.addChildCoordinator(first);
    root.addChildCoordinator(second);
    root.addChildCoordinator(first);
    // `first` was added twice, yet this one removal must leave `second` as the only child and two
    // "first" entries in the log.
    root.removeChildCoordinator(first.get());
    EXPECT_EQ(log, (std::vector<std::string>{"first", "first"}));
    ASSERT_EQ(root.childCoordinators.size(), 1u);
    root.addChildCoordinator(std::make_shared<Recorder>(log, "third"));
    // While being destroyed, `second` removes itself from root, with the list holding the last
    // reference. Its single log entry means that such a removal must not call destroy() again, and
    // `third` must still be reached although the list changed on the way.
    second.reset(); // only the list owns it now
    root.removeAllChildCoordinators();
    EXPECT_EQ(log, (std::vector<std::string>{"first", "first", "second", "third"}));
    EXPECT_TRUE(root.childCoordinators.empty());
}

TEST_F(Shell, StartOpensTheStoredAvatarOnlyWhenItIsDownloaded)
{
    const auto unfinished = avatar("UNFINISHED", false);
    const auto ready = avatar("READY", true);
    const auto other = avatar("OTHER", true);
    const std::vector<std::shared_ptr<kit::AvatarModel>> list{unfinished, ready, other};
    EXPECT_EQ(chooseAvatar(list, std::string("OTHER")), other);
    // When the stored code is not downloaded, absent or unknown, the first downloaded model wins,
    // here READY at index 1. With nothing downloaded the result is null, even if the stored code
    // matches.
    EXPECT_EQ(chooseAvatar(list, std::string("UNFINISHED")), ready);
    EXPECT_EQ(chooseAvatar(list, std::nullopt), ready);
    EXPECT_EQ(chooseAvatar(list, std::string("GONE")), ready);
    EXPECT_EQ(chooseAvatar({unfinished}, std::string("UNFINISHED")), nullptr);
    EXPECT_EQ(chooseAvatar({}, std::nullopt), nullptr);
}

TEST(DeviceMenus, MarkTheSelectionOrFallBackToDefault)
{
    const std::vector<devices::DeviceInfo> cameras{{"cam-1", "Desk Camera", {}}, {"cam-2", "Room Camera", {}}};
    const devices::DeviceInfo system{"cam-1", "Desk Camera", {}};
    // Pairs a selected id with the index of the marked item. Items 0 to 2 are none, default and
    // the separator, so camera i sits at 3 + i: "cam-2" is camera 1, hence 4. An id that matches
    // no camera marks item 1.
    const std::pair<std::string, int> cases[] = {{"none", 0}, {"default", 1}, {"cam-2", 4}, {"unplugged", 1}};
    for (const auto& [selected, markedIndex] : cases) {
        const auto items = deviceMenuItems(selected, system, cameras);
        ASSERT_EQ(items.size(), 5u);
        EXPECT_EQ(items[1].title, "Default (Desk Camera)");
        EXPECT_TRUE(items[2].isSeparator());
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(items[i].marked, i == markedIndex) << selected << " item " << i;
    }
    EXPECT_EQ(deviceMenuItems("default", std::nullopt, {})[1].title, "Default");
}

TEST_F(Shell, ChoosingADeviceStoresItTellsTheCaptureOnceAndNoIdMeansDefault)
{
    std::vector<std::string> posted;
    auto token = capture::NotificationCenter::defaultCenter().addObserver(
        capture::videoPreferredDeviceUpdated, [&posted](const std::string& id) { posted.push_back(id); });
    auto& devices = capture::CaptureDevices::shared();
    devices.setPrefferedVideoDeviceID(std::string("cam-1"));
    devices.setCurrentVideoDeviceID(std::string("cam-1"));

    // The observer was registered before the two setters above, so the empty list covers them as
    // well as this repeated choice.
    selectDevice(DeviceKind::video, std::string("cam-1"));
    EXPECT_TRUE(posted.empty()) << "already preferred";
    selectDevice(DeviceKind::video, std::string("none"));
    EXPECT_EQ(devices.previousVideoDeviceID(), "cam-1");
    EXPECT_EQ(SettingsManager::videoPreferredID(), "none");
    selectDevice(DeviceKind::video, std::nullopt);
    EXPECT_EQ(devices.currentVideoDeviceID(), "default");
    EXPECT_EQ(SettingsManager::videoPreferredID(), "default");
    EXPECT_EQ(posted, (std::vector<std::string>{"none", "default"}));
}

TEST_F(Shell, MissingGraphicsAlertsOnceAndCopyLinkCopiesTheSite)
{
    const TestApplication application;
    int alerts = 0;
    EXPECT_TRUE(Permissions::checkMetal([] { return true; }, [&alerts] { ++alerts; }));
    EXPECT_FALSE(Permissions::checkMetal([] { return false; }, [&alerts] { ++alerts; }));
    EXPECT_EQ(alerts, 1);

    QMenu menu;
    SettingsManager::sharedDefaults().set("website_url", "http://plumora.example/");
    Permissions::fillShareMenu(menu);
    EXPECT_FALSE(menu.actions().at(0)->isEnabled()) << "only a secure address is shared";
    SettingsManager::sharedDefaults().set("website_url", "https://plumora.example/");
    // Filling the same menu again must replace its entry, not append one, so the count stays 1.
    Permissions::fillShareMenu(menu);
    ASSERT_EQ(menu.actions().size(), 1);
    EXPECT_EQ(menu.actions().at(0)->text(), "Copy Link");
    menu.actions().at(0)->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://plumora.example/");
}

// Replaces the three present calls with log entries, while start(), avatarsLoaded() and
// switchAvatar() still run the code of AppCoordinator. An onboarding entry carries the avatar's
// code if there is one; a viewer entry needs a non-null avatar.
struct FlowRecorder : AppCoordinator {
    using AppCoordinator::AppCoordinator;
    std::vector<std::string> flows;
    void presentLogin() override { flows.push_back("login"); }
    void presentOnboarding(std::shared_ptr<const kit::ImageFrame>, std::shared_ptr<kit::AvatarModel> avatar,
                           bool skipTutorial) override
    {
        flows.push_back(std::string("onboarding") + (avatar ? " " + avatar->responseAvatarModel()->code : "") +
                        (skipTutorial ? " skipping" : ""));
    }
    void presentViewer(std::shared_ptr<kit::AvatarModel> avatar, bool) override
    {
        flows.push_back("viewer " + avatar->responseAvatarModel()->code);
    }
};

TEST_F(Shell, StartChoosesTheFlowAndOnboardingAlwaysComesToTheFront)
{
    const TestApplication application;
    QWidget window;
    FlowRecorder flows(&window);
    kit::Storage::setUser(nullptr);
    flows.start(false);
    EXPECT_EQ(flows.flows, std::vector<std::string>{"login"});

    kit::VendrillTarnwick::setUser(
        std::make_shared<kit::ResponseUserModel>(std::nullopt, "someone@example.org", std::nullopt, std::nullopt));
    // The list is not empty, but nothing in it is downloaded, so onboarding starts without an
    // avatar and the entry has no code.
    flows.avatarsLoaded({avatar("UNFINISHED", false)}, false);
    EXPECT_EQ(flows.flows.back(), "onboarding");
    EXPECT_TRUE(window.isVisible()) << "onboarding shows the window even for the camera's start";

    // Onboarding has just shown the window; unless it is hidden here, the visibility check below
    // would fail whatever avatarsLoaded() does.
    window.hide();
    const auto ready = avatar("READY", true);
    flows.avatarsLoaded({avatar("UNFINISHED", false), ready}, false);
    EXPECT_EQ(flows.flows.back(), "viewer READY");
    EXPECT_FALSE(window.isVisible()) << "the camera's start keeps the window behind";
    EXPECT_EQ(AppSession::currentAvatarCode(), "READY");

    // Unlike the start above, a switch hands the unfinished model itself to onboarding.
    flows.switchAvatar(avatar("UNFINISHED", false));
    EXPECT_EQ(flows.flows.back(), "onboarding UNFINISHED");
}

} // namespace
