/*
 * Exercises the status view's device switches, tracking light and settings menu, and the rules
 * that decide whether a device may be used. A switch press goes through the AppDelegate to the
 * shared capture devices, and a notification brings the change back to the buttons. Tracking
 * reports reach the camera light through the tracking delegate. The authorization probe and the
 * settings are process-wide, so the Status_ fixture sets them up before each of its tests and
 * resets the probe afterwards.
 */
#include "shell/AppDelegate.h"
#include "shell/Permissions.h"
#include "shell/StatusViewController.h"

#include "capture/CaptureDevices.h"
#include "defaults/UserDefaults.h"
#include "settings/SettingsManager.h"
#include "widgets/Images.h"

#include "TestApplication.h"

#include <test_support/Files.h>

#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace plumora;
using Light = StatusViewController::Light;
using Status = animation::LiveRecordingTrackingStatus;

namespace {

/// Whether the button shows the named picture.
bool shows(const QToolButton* button, const char* picture)
{
    // QIcon has no equality operator, so both icons are rendered at one size and compared as
    // images. Both use the default icon mode, so the greyed look of a disabled button does not
    // affect the result.
    const QSize size(24, 24);
    return button->icon().pixmap(size).toImage() == images::icon(picture).pixmap(size).toImage();
}

// Lets a test build an AppDelegate whose coordinator presents nothing.
struct NoFlows : AppCoordinator {
    using AppCoordinator::AppCoordinator;
    void presentLogin() override {}
    void presentOnboarding(std::shared_ptr<const kit::ImageFrame>, std::shared_ptr<kit::AvatarModel>, bool) override {}
    void presentViewer(std::shared_ptr<kit::AvatarModel>, bool) override {}
};

// The probe answers "authorized" for both kinds of device, so the tests do not depend on the
// hardware or groups of the machine they run on. A test that needs another answer installs its own
// probe.
class Status_ : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        auto& suite = SettingsManager::sharedDefaults();
        for (const std::string& key : suite.keys())
            suite.remove(key);
        Permissions::setAuthorizationProbe([](bool) { return Permissions::AuthorizationStatus::authorized; });
    }
    void TearDown() override { Permissions::setAuthorizationProbe({}); }
    // Declared before application_, so it is destroyed after it: the directory outlives the
    // application.
    test_support::TemporaryDirectory root_;
    TestApplication application_;
};

TEST_F(Status_, SwitchesTurnADeviceOffAndBackToTheOneBefore)
{
    AppDelegate delegate([](QWidget* window) { return std::make_shared<NoFlows>(window); });
    StatusViewController status;
    status.appDelegate = &delegate;
    auto& devices = capture::CaptureDevices::shared();
    devices.setPrefferedAudioDeviceID(std::string("mic-2"));
    devices.setCurrentAudioDeviceID(std::string("mic-2"));

    EXPECT_TRUE(shows(status.microphoneButton(), "audioEnabledIcon"));
    // The first press stores "none" and the second restores "mic-2", so the id must be remembered
    // as the previous device before it is overwritten. The test never refreshes the view itself.
    status.microphoneButtonPressed();
    EXPECT_EQ(devices.prefferedAudioDeviceID(), "none");
    EXPECT_EQ(status.microphoneLight(), Light::none) << "the notification refreshed the buttons";
    EXPECT_FALSE(status.microphoneButton()->isChecked());
    EXPECT_TRUE(shows(status.microphoneButton(), "audioDisabledIcon"));
    // Also proves that the two pictures differ; if they rendered alike, the check above would pass
    // for either state.
    EXPECT_FALSE(shows(status.microphoneButton(), "audioEnabledIcon"));
    status.microphoneButtonPressed();
    EXPECT_EQ(devices.prefferedAudioDeviceID(), "mic-2");
    EXPECT_EQ(status.microphoneLight(), Light::available);
    EXPECT_TRUE(shows(status.microphoneButton(), "audioEnabledIcon"));

    // Without a previous device the switch follows the system default.
    devices.setPrefferedVideoDeviceID(std::string("none"));
    devices.setPreviousVideoDeviceID(std::nullopt);
    status.cameraButtonPressed();
    EXPECT_EQ(devices.prefferedVideoDeviceID(), "default");
    EXPECT_TRUE(shows(status.cameraButton(), "videoEnabledIcon"));

    // With the delegate gone a press must change nothing: the id stays "default", where a working
    // switch would have turned the camera off to "none".
    status.appDelegate = nullptr;
    status.cameraButtonPressed();
    EXPECT_EQ(devices.prefferedVideoDeviceID(), "default") << "nothing without the application";
}

TEST_F(Status_, TrackingLightWarnsFromTheThirtyFirstFailedReportAndMenuKeepsItsOrder)
{
    StatusViewController status;
    // A stoppedCount of 29 leaves the light available and 30 turns it; counted from 0, that is the
    // thirty-first report. A failed report warns at once, with a count of 0. The rows run in order
    // on one view, so the normal and cancelled rows also show the light recovering from a warning.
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
    // The empty string is the separator, whose action has no text.
    EXPECT_EQ(titles, (QStringList{"Show Plumora", "Quit Plumora", "Show Debug View", "", "Check for updates"}));
    EXPECT_FALSE(status.hasAvatarPicture());
    const QLabel* picture = status.findChild<QLabel*>("avatarImageView");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->pixmap().toImage(), images::image("AppIcon", picture->size(), status.devicePixelRatioF()))
        << "without an avatar, the application's icon";
}

TEST_F(Status_, DevicesThisAccountCannotUseStayDisabledUntilAccessIsGranted)
{
    using Access = Permissions::AuthorizationStatus;
    // The probe captures these by reference, so assigning to them later changes its answer. They
    // and the probe come before the delegate, because its status view must already be disabled
    // when first looked at.
    Access video = Access::denied, audio = Access::notDetermined;
    Permissions::setAuthorizationProbe([&](bool isVideo) { return isVideo ? video : audio; });
    AppDelegate delegate([](QWidget* window) { return std::make_shared<NoFlows>(window); });
    StatusViewController& status = *delegate.statusVC();
    EXPECT_FALSE(status.isVideoAvailable());
    EXPECT_FALSE(status.cameraButton()->isEnabled());
    EXPECT_TRUE(status.cameraButton()->toolTip().contains("\"video\" group"));
    EXPECT_EQ(status.cameraLight(), Light::unavailable);
    EXPECT_FALSE(status.microphoneButton()->isEnabled());
    EXPECT_EQ(status.microphoneLight(), Light::none);
    // With access, a normal report makes the light available; here the missing access has to win.
    status.trackingDelegate()->videoTrackingStatusChanged({Status::Kind::normal, 0}, std::nullopt);
    EXPECT_EQ(status.cameraLight(), Light::unavailable) << "no tracking light without access";

    // The application asks again every second; the first yes enables the switch for good.
    video = Access::authorized;
    // Called directly, so the test need not wait for the timer. Only video was granted, so audio
    // stays unavailable, and the later denial must not take video back.
    delegate.updateDefaultDevices();
    EXPECT_TRUE(status.isVideoAvailable());
    EXPECT_TRUE(status.cameraButton()->isEnabled());
    EXPECT_TRUE(status.cameraButton()->toolTip().isEmpty());
    EXPECT_NE(status.cameraLight(), Light::unavailable);
    EXPECT_FALSE(status.isAudioAvailable());
    video = Access::denied;
    delegate.updateDefaultDevices();
    EXPECT_TRUE(status.isVideoAvailable());
}

TEST(Permissions, DeviceAccessComesFromTheDeviceFilesAndTheSoundServer)
{
    using Access = Permissions::AuthorizationStatus;
    const test_support::TemporaryDirectory root;
    const QString devices = QString::fromStdString(root / "dev"), runtime = QString::fromStdString(root / "run");
    QDir().mkpath(devices + "/snd");
    QDir().mkpath(runtime);
    // The folders are parameters, so the result comes from this temporary tree and not from the
    // machine's own devices. With both folders empty of devices, neither kind is determined.
    EXPECT_EQ(Permissions::deviceFilesStatus(true, devices, runtime), Access::notDetermined);
    EXPECT_EQ(Permissions::deviceFilesStatus(false, devices, runtime), Access::notDetermined);
    test_support::writeFile(root / "dev/video0", "");
    test_support::writeFile(root / "dev/snd/pcmC0D0p", ""); // playback only
    EXPECT_EQ(Permissions::deviceFilesStatus(true, devices, runtime), Access::authorized);
    EXPECT_EQ(Permissions::deviceFilesStatus(false, devices, runtime), Access::notDetermined);
    // The sound server's entry in the runtime folder is enough for audio, although the tree still
    // has no capture device file.
    test_support::writeFile(root / "run/pipewire-0", "");
    EXPECT_EQ(Permissions::deviceFilesStatus(false, devices, runtime), Access::authorized);
}

} // namespace
