/*
 * Drives the avatar list, the settings screen, the viewer drawer and the customization rows
 * through their public methods and simulated clicks, then checks widgets, stored settings and the
 * calls a recording coordinator receives. Avatars are built from records made up here, so no
 * server reply is involved. The kit's storage, the current avatar code, the alert presenter and
 * the debug values belong to the whole process and outlive a test. For that reason the list test
 * begins with empty storage and takes its alert presenter out again.
 */
#include "screens/Alerts.h"
#include "screens/CustomizationViews.h"
#include "screens/SettingsViewController.h"
#include "screens/ViewerDrawerViewController.h"

#include "capture/DebugValues.h"
#include "kit/Kit.h"
#include "kit/Storage.h"
#include "library/AvatarSettings.h"
#include "library/CustomizationProvider.h"
#include "settings/SettingsManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <gtest/gtest.h>

using namespace plumora;
using Status = animation::LiveRecordingTrackingStatus;

namespace {

// Registers the record before building the avatar from it, so that a list screen loaded later
// finds the avatar in storage. The code fills three of the record's arguments, which lets a test
// recognise an avatar by one string.
std::shared_ptr<kit::AvatarModel> storeAvatar(const std::string& code)
{
    auto record = std::make_shared<kit::ResponseAvatarModel>(code, std::string("list@example.com"), code, code,
                                                             std::nullopt, "head", std::nullopt);
    kit::Storage::addAvatar(record);
    auto avatar = kit::AvatarManager::buildAvatar(record);
    // The folder must really exist: without it, the check after a deletion that the folder is gone
    // would pass even if nothing had been deleted.
    QDir().mkpath(QString::fromStdString(avatar->folder->generateURL()));
    return avatar;
}

// Records what the screens report so that a test can count and compare it afterwards. The edit and
// logout calls do nothing, as no test here looks at them.
struct Coordinator : SettingsViewControllerDelegate {
    std::vector<std::shared_ptr<kit::AvatarModel>> shown;
    // One entry for each call, so the size tells how often a reload was announced and the entry
    // tells which avatars came with it.
    std::vector<std::vector<std::shared_ptr<kit::AvatarModel>>> reloads;
    int created = 0;
    void showAvatarPressed(const std::shared_ptr<kit::AvatarModel>& avatar) override { shown.push_back(avatar); }
    void avatarsReloaded(const std::vector<std::shared_ptr<kit::AvatarModel>>& list) override
    {
        reloads.push_back(list);
    }
    void createAvatarPressed() override { ++created; }
    void editAvatarPressed() override {}
    void logoutPressed() override {}
};

// Keeps the order of the avatars, so a comparison covers the sequence as well as the content, and
// a failure prints codes instead of pointers.
std::vector<std::string> codes(const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars)
{
    std::vector<std::string> result;
    for (const auto& avatar : avatars)
        result.push_back(avatar->responseAvatarModel()->code);
    return result;
}

} // namespace

TEST(AvatarList, DeletesOnlyWhenConfirmedAndHandsTheListOnForTheCurrentAvatar)
{
    kit::VendrillTarnwick::createNewUser(std::string("list@example.com"), [](const auto&) {});
    // Avatars left over from another test would break the exact lists and sizes expected below.
    kit::Storage::setAvatars(kit::AvatarRecords{});
    // Stored from 3 down to 1 but expected as 1, 2, 3 on the screen, so a list in plain storing
    // order would fail the assertion.
    const auto third = storeAvatar("LIST-3");
    const auto second = storeAvatar("LIST-2");
    const auto first = storeAvatar("LIST-1");
    // Decides which deletion the coordinator hears about: removing LIST-2 must stay silent,
    // removing LIST-1 must announce the remaining list.
    AppSession::setCurrentAvatarCode("LIST-1");
    ModelsViewController list;
    auto coordinator = std::make_shared<Coordinator>();
    list.coordinator = coordinator;
    list.loadViewIfNeeded();
    ASSERT_EQ(codes(list.avatars()), (std::vector<std::string>{"LIST-1", "LIST-2", "LIST-3"}));
    EXPECT_DOUBLE_EQ(ModelsViewController::itemSide(344), 100);

    // Answers the alert in place of a user, so no dialog blocks the test. The value after the
    // first button's stands for the second button, which must leave all three avatars in place.
    setAlertPresenter([](QWidget*, const Alert&) { return firstButtonReturn + 1; });
    list.confirmDeletion(second);
    EXPECT_EQ(list.avatars().size(), 3u);
    setAlertPresenter([](QWidget*, const Alert&) { return firstButtonReturn; });
    list.confirmDeletion(second);
    EXPECT_EQ(codes(list.avatars()), (std::vector<std::string>{"LIST-1", "LIST-3"}));
    EXPECT_TRUE(coordinator->reloads.empty()) << "not the current avatar";
    EXPECT_FALSE(QDir(QString::fromStdString(second->folder->generateURL())).exists());

    // The presenter set above still answers with the first button, so this deletion is confirmed
    // too.
    list.confirmDeletion(first);
    // The presenter is process-wide; left in place, it would go on answering alerts raised by
    // later tests.
    setAlertPresenter({});
    ASSERT_EQ(coordinator->reloads.size(), 1u);
    EXPECT_EQ(codes(coordinator->reloads[0]), (std::vector<std::string>{"LIST-3"}));
    // Positions count within the shortened list: after both deletions index 0 is LIST-3. The
    // comparison is by pointer, so the very object stored at the start has to come back.
    list.didSelect(0);
    ASSERT_EQ(coordinator->shown.size(), 1u);
    EXPECT_EQ(coordinator->shown[0], third);
}

TEST(SettingsScreen, ButtonsReachTheCoordinatorOnlyWhileItExists)
{
    SettingsViewController screen;
    auto coordinator = std::make_shared<Coordinator>();
    screen.coordinator = coordinator;
    screen.loadViewIfNeeded();
    screen.newAvatarButton()->click();
    EXPECT_EQ(coordinator->created, 1);
    // Gives up the test's reference. The two clicks that follow have no expectation: they pass by
    // returning without a crash.
    coordinator.reset();
    screen.newAvatarButton()->click();
    screen.logoutAvatarButton()->click();
}

TEST(ViewerScreen, TrackingReportsBecomeErrorRowsAfterThirtyFailures)
{
    ViewerDrawerViewController screen;
    screen.loadViewIfNeeded();
    EXPECT_EQ(screen.titleLabel()->text(), "Your avatar is ready!");
    // The customization pane has one title, whichever option it opens on.
    for (const auto option : {AvatarCustomizationOption::background, AvatarCustomizationOption::glasses}) {
        screen.showDrawer(option);
        EXPECT_EQ(screen.titleLabel()->text(), "Change background") << static_cast<int>(option);
    }
    screen.showAvatarReady();
    EXPECT_TRUE(screen.videoErrorView()->isHidden());
    const auto row = screen.videoErrorView();
    // The same kind and text are sent with 29 and then 30 failures, so the count alone makes the
    // difference: 29 leaves the row without an error, 30 is the first to set one.
    screen.videoTrackingStatusChanged(Status{Status::Kind::stopped, 29}, std::string("Cannot find a face. "));
    EXPECT_FALSE(row->error());
    screen.videoTrackingStatusChanged(Status{Status::Kind::stopped, 30}, std::string("Cannot find a face. "));
    ASSERT_TRUE(row->error());
    EXPECT_TRUE(row->error()->isError);
    EXPECT_EQ(row->warningLabel()->text(), "Cannot find a face. ");
    // A report without text must replace the earlier sentence with an empty label, not leave it
    // standing.
    screen.videoTrackingStatusChanged(Status{Status::Kind::failed, 0}, std::nullopt);
    EXPECT_EQ(row->warningLabel()->text(), "");
    // Cancelling counts as no error, so it clears the row that the failure filled.
    screen.videoTrackingStatusChanged(Status{Status::Kind::cancelled, 0}, std::nullopt);
    EXPECT_FALSE(row->error());
    // Sent while the video row is clear, to show that an audio failure marks its own row and
    // leaves the other alone.
    screen.audioTrackingStatusChanged(Status{Status::Kind::failed, 0}, std::string("no sound"));
    EXPECT_TRUE(screen.audioErrorView()->error());
    EXPECT_FALSE(screen.videoErrorView()->error());
    // The debug panel's blur reaches the viewer, which blurs the next picture by it.
    auto* blur = screen.findChild<QSlider*>("blurSlider");
    ASSERT_TRUE(blur);
    // Holds before the slider is touched: the viewer starts out with the shared radius, not one of
    // its own.
    EXPECT_FLOAT_EQ(screen.viewerVC()->viewer()->blurRadius, capture::DebugValues::shared().blurRadius);
    // Thirty steps up from the starting position must give a radius of 8. Comparing with the
    // shared value as well shows that the slider, the debug values and the viewer stay in step.
    blur->setValue(blur->value() + 30);
    EXPECT_FLOAT_EQ(screen.viewerVC()->viewer()->blurRadius, capture::DebugValues::shared().blurRadius);
    EXPECT_FLOAT_EQ(screen.viewerVC()->viewer()->blurRadius, 8.0f);
    // The debug values outlive this screen, so the slider is taken back down from the raised
    // position before the test ends.
    blur->setValue(50);
    screen.deinitialize();
    EXPECT_FALSE(screen.isDebugTimerRunning());
}

TEST(DrawerRows, EveryGlassesAndBackgroundItemHasAPicture)
{
    // Looping over pointers lets one body check both catalogues without copying either.
    for (const auto* catalogue : {&glassesItems(), &backgroundItems()})
        for (const CustomizationItem& item : *catalogue) {
            // Has to be an assertion that stops the test, because the next line dereferences the
            // image.
            ASSERT_TRUE(item.image()) << item.id();
            const QImage picture = itemImage(*item.image(), QSize(38, 38));
            EXPECT_FALSE(picture.isNull()) << item.id();
            EXPECT_GT(picture.width(), 0) << item.id();
        }
}

TEST(DrawerRows, AClickedItemBecomesTheOneMarkedAndStored)
{
    auto record = std::make_shared<kit::ResponseAvatarModel>("ROW-1", std::string("list@example.com"), "ROW-1", "ROW-1",
                                                             std::nullopt, "head", std::nullopt);
    // Built without entering the record in storage, unlike in storeAvatar: the row needs just the
    // avatar and its settings.
    const auto avatar = kit::AvatarManager::buildAvatar(record);
    const auto provider = AvatarCustomizationProvider::create(avatar);
    provider->applyBackground(); // a random picture to start with
    AvatarCustomizationContentView row;
    row.attachItemManager(provider->itemManager(AvatarCustomizationOption::background));
    const auto cells = row.cells();
    const std::string first = AvatarSettings(*avatar).backgroundID().value_or("");
    AvatarCustomizationItemCell* other = nullptr;
    // Checks the initial marking and, in the same pass, picks the first cell that is not the
    // current one. The starting picture is random, so the cell to click cannot be fixed in
    // advance.
    for (AvatarCustomizationItemCell* cell : cells) {
        EXPECT_EQ(cell->isSelected(), cell->item()->id() == first) << cell->item()->id();
        if (cell->item()->id() != first && !other)
            other = cell;
    }
    ASSERT_TRUE(other);
    const QPointF centre = QRectF(other->rect()).center();
    // A release alone counts as the click here; no press is sent. The left button is the one that
    // changed, while the set of buttons still held is empty, as at a real release.
    QMouseEvent release(QEvent::MouseButtonRelease, centre, other->mapToGlobal(centre), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // Delivered directly, not queued, so the results can be checked on the next line without
    // running an event loop.
    QCoreApplication::sendEvent(other, &release);
    // A new settings object is made from the avatar, so this looks at what was stored, not at the
    // state of the row.
    EXPECT_EQ(AvatarSettings(*avatar).backgroundID(), other->item()->id());
    // The clicked cell must be marked and the earlier one must have lost its mark.
    for (AvatarCustomizationItemCell* cell : row.cells())
        EXPECT_EQ(cell->isSelected(), cell == other) << cell->item()->id();
}
