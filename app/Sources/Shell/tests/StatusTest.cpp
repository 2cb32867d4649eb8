#include "shell/AppDelegate.h"
#include "shell/StatusViewController.h"

#include "capture/CaptureDevices.h"
#include "defaults/UserDefaults.h"
#include "settings/SettingsManager.h"

#include <test_support/Files.h>

#include <QApplication>
#include <QMenu>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace plumora;
using Light = StatusViewController::Light;
using Status = animation::LiveRecordingTrackingStatus;

namespace {

struct NoFlows : AppCoordinator {
    using AppCoordinator::AppCoordinator;
    void presentLogin() override {}
    void presentOnboarding(std::shared_ptr<const kit::ImageFrame>, std::shared_ptr<kit::AvatarModel>, bool) override {}
    void presentViewer(std::shared_ptr<kit::AvatarModel>, bool) override {}
};

class Status_ : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        auto& suite = SettingsManager::sharedDefaults();
        for (const std::string& key : suite.keys())
            suite.remove(key);
    }
    test_support::TemporaryDirectory root_;
    int argc_ = 1;
    char name_[16] = "shell_tests";
    char* argv_[2] = {name_, nullptr};
    QApplication application_{argc_, argv_};
};

TEST_F(Status_, SwitchesTurnADeviceOffAndBackToTheOneBefore)
{
    AppDelegate delegate([](QWidget* window) { return std::make_shared<NoFlows>(window); });
    StatusViewController status;
    status.appDelegate = &delegate;
    auto& devices = capture::CaptureDevices::shared();
    devices.setPrefferedAudioDeviceID(std::string("mic-2"));
    devices.setCurrentAudioDeviceID(std::string("mic-2"));

    status.microphoneButtonPressed();
    EXPECT_EQ(devices.prefferedAudioDeviceID(), "none");
    EXPECT_EQ(status.microphoneLight(), Light::none) << "the notification refreshed the buttons";
    EXPECT_FALSE(status.microphoneButton()->isChecked());
    status.microphoneButtonPressed();
    EXPECT_EQ(devices.prefferedAudioDeviceID(), "mic-2");
    EXPECT_EQ(status.microphoneLight(), Light::available);

    // Without a previous device the switch follows the system default.
    devices.setPrefferedVideoDeviceID(std::string("none"));
    devices.setPreviousVideoDeviceID(std::nullopt);
    status.cameraButtonPressed();
    EXPECT_EQ(devices.prefferedVideoDeviceID(), "default");

    status.appDelegate = nullptr;
    status.cameraButtonPressed();
    EXPECT_EQ(devices.prefferedVideoDeviceID(), "default") << "nothing without the application";
}

TEST_F(Status_, TrackingLightWarnsFromTheThirtyFirstFailedReportAndMenuKeepsItsOrder)
{
    StatusViewController status;
    const std::pair<Status, Light> cases[] = {
        {{Status::Kind::stopped, 29}, Light::available},  {{Status::Kind::stopped, 30}, Light::partiallyAvailable},
        {{Status::Kind::normal, 0}, Light::available},    {{Status::Kind::failed, 0}, Light::partiallyAvailable},
        {{Status::Kind::cancelled, 0}, Light::available},
    };
    for (const auto& [report, light] : cases) {
        status.trackingDelegate()->videoTrackingStatusChanged(report, std::string("Looking for a face"));
        EXPECT_EQ(status.cameraLight(), light) << report.stoppedCount;
    }
    EXPECT_EQ(status.cameraButton()->toolTip(), "Looking for a face");

    QStringList titles;
    for (QAction* action : status.settingsMenu()->actions())
        titles << action->text();
    EXPECT_EQ(titles, (QStringList{"Show Plumora", "Quit Plumora", "Show Debug View", "", "Check for updates"}));
    EXPECT_FALSE(status.hasAvatarPicture());
}

} // namespace
