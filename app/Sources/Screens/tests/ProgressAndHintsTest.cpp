/*
 * Drives the progress bar, the onboarding screen and the debug readout directly, without a camera,
 * a network or a real generation. States and face-check results are handed in by the test, and the
 * bar's fraction, the hint keys, the hidden flags and the name of the current action are read
 * back. The widgets are never shown, so visibility is checked with isHidden(), which reports an
 * explicit hide even when no window is open. The retry and readout tests go through state shared
 * by the whole process: the alert presenter, the generator's failure handler and the debug values.
 */
#include "screens/OnboardingViewController.h"
#include "screens/ViewerDrawerViewController.h"
#include "screens/WaitingProgressView.h"
#include "widgets/HorizontalProgressView.h"

#include "capture/DebugValues.h"
#include "kit/AvatarModel.h"
#include "kit/MeshItems.h"
#include "library/AvatarGeneratorManager.h"
#include "screens/Alerts.h"

#include <QPushButton>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace plumora;
using Case = WaitingProgressViewState::Case;

// The stages share one bar: sending at 50 percent gives 0.1, processing climbs to 0.8, and
// downloading at 50 percent gives 0.9, halfway from 0.8 to 1.0.
TEST(WaitingProgressView, StagesMapOntoOneBar)
{
    WaitingProgressView view;
    const auto bar = [&] { return view.loadingProgressView()->progress; };
    view.setState(WaitingProgressViewState::stage(Case::sending, 50));
    EXPECT_DOUBLE_EQ(bar(), 0.1);
    // Processing moves by 0.12 for each report, not by its percentage, which stays at 3 here. The
    // first report gives 0.2 + 0.12 = 0.32, although sending had left the bar at 0.1; the fifth
    // reaches 0.8 and later ones stay there.
    const double expected[] = {0.32, 0.44, 0.56, 0.68, 0.8, 0.8, 0.8};
    for (const double value : expected) {
        view.setState(WaitingProgressViewState::stage(Case::processing, 3));
        EXPECT_NEAR(bar(), value, 1e-12);
    }
    view.setState(WaitingProgressViewState::stage(Case::downloading, 50));
    EXPECT_DOUBLE_EQ(bar(), 0.9);
    // Neither a failure nor an empty state moves the bar, so it keeps the last stage's 0.9.
    view.setState(WaitingProgressViewState::failed(nullptr));
    view.setState(WaitingProgressViewState{});
    EXPECT_DOUBLE_EQ(bar(), 0.9);
    view.setState(WaitingProgressViewState::generated());
    EXPECT_DOUBLE_EQ(bar(), 1.0);
    EXPECT_EQ(view.loadingProgressView()->value(), HorizontalProgressView::resolution);
}

// Between two reports the bar creeps on by itself, but must not pass the milestone ahead of the
// reported percentage.
TEST(WaitingProgressView, GenerationCreepsTowardTheNextMilestoneOnly)
{
    struct Row {
        int percent;
        double target;
    };
    // A percentage on or just short of a milestone aims at the one after it: 55 goes to 0.6 and 58
    // already to 0.65, while 57 still aims at 0.6. At 100 the target is the end of the bar.
    const Row rows[] = {{0, 0.55}, {30, 0.55}, {55, 0.6}, {57, 0.6}, {58, 0.65}, {100, 1.0}};
    for (const Row& row : rows) {
        WaitingProgressView view;
        view.setState(WaitingProgressViewState::stage(Case::generation, row.percent));
        EXPECT_DOUBLE_EQ(view.loadingProgressView()->progress, row.percent / 100.0) << row.percent;
        EXPECT_DOUBLE_EQ(view.creepTarget(), row.target) << row.percent;
        EXPECT_TRUE(view.isCreeping());
        // Far more ticks than the way to any target needs: at the step of 0.00165 checked below,
        // 2000 ticks would cover more than three bars. What stops the bar is therefore the target.
        for (int tick = 0; tick < 2000; ++tick)
            view.tick();
        EXPECT_LE(view.loadingProgressView()->progress, row.target) << row.percent;
        // The bar rests less than one step short of its target, so another step would reach or
        // pass it. The 1e-9 absorbs rounding from the repeated additions.
        EXPECT_GT(view.loadingProgressView()->progress + view.creepStep(), row.target - 1e-9) << row.percent;
    }
    WaitingProgressView view;
    view.setState(WaitingProgressViewState::stage(Case::generation, 10));
    // Twenty seconds of generation cross the whole bar.
    EXPECT_NEAR(view.creepStep(), 0.00165, 1e-6);
    // Taking the view off its parent also ends the creeping.
    view.removeFromSuperview();
    EXPECT_FALSE(view.isCreeping());
}

// A missing or unknown check result reads as good, so a hint to correct something appears only for
// a definite finding. For the face size the sign picks the direction, positive for closer and
// negative for further, and the limit of 0.3 itself counts: 0.3 warns, 0.29 does not.
TEST(Onboarding, FaceCheckHints)
{
    using Status = kit::FrameCheckStatus;
    const std::pair<std::optional<Status>, const char*> rows[] = {
        {std::nullopt, "Looks good!"},
        {Status::of(Status::Case::good), "Looks good!"},
        {Status::of(Status::Case::unknown), "Looks good!"},
        {Status{Status::Case::incorrectFaceAngle, 12}, "onboarding.warning_angle"},
        {Status::incorrectFaceSize(0.3), "onboarding.warning_closer"},
        {Status::incorrectFaceSize(-0.3), "onboarding.warning_further"},
        {Status::incorrectFaceSize(0.29), "Looks good!"},
        {Status::incorrectFaceSize(-0.29), "Looks good!"},
        {Status{Status::Case::incorrectLighting, 1}, "onboarding.warning_light"},
        {Status::of(Status::Case::incorrectFace), "onboarding.warning_smile"},
    };
    for (const auto& [status, key] : rows)
        EXPECT_EQ(faceCheckHintKey(status), key);
}

TEST(Onboarding, AnUncheckedPhotoIsHintedFromTheFacesSeenInIt)
{
    kit::FaceFeature face;
    // The face is 100 wide: about 36 percent of a width of 280, which passes, but only 17 percent
    // of 600, which asks the user to come closer.
    face.bounds = cv::Rect2d(100, 100, 100, 120);
    kit::FaceFeature smiling = face;
    smiling.hasSmile = true;
    struct Row {
        std::vector<kit::FaceFeature> faces;
        double width;
        const char* key;
    };
    // The last row holds a smiling face as well, yet the hint about several faces wins over the
    // one about the smile.
    for (const Row& row :
         {Row{{}, 280, checkingPhotoHintKey}, Row{{face}, 280, "Looks good!"},
          Row{{face}, 600, "onboarding.warning_closer"}, Row{{smiling}, 280, "onboarding.warning_smile"},
          Row{{face, smiling}, 280, "onboarding.several_faces"}})
        EXPECT_EQ(photoCheckHintKey(row.faces, row.width), row.key) << row.faces.size() << " at " << row.width;
}

TEST(Onboarding, StartsWithTheCloseButtonAndWithoutBarOrTips)
{
    OnboardingViewController screen;
    screen.loadViewIfNeeded();
    EXPECT_FALSE(screen.closeButton()->isHidden());
    EXPECT_TRUE(screen.progressView()->isHidden());
    EXPECT_TRUE(screen.recommendationView()->isHidden());
    // The welcome page takes the close button away and makes the action button start the process.
    screen.showWelcome();
    EXPECT_TRUE(screen.closeButton()->isHidden());
    EXPECT_STREQ(screen.currentAction(), "startPressed");
    screen.finishButtonPressed(); // no avatar: nothing happens
}

TEST(Onboarding, ARetryKeepsTheBarHiddenUntilItsOutcome)
{
    OnboardingViewController screen;
    screen.loadViewIfNeeded();
    // No photo and no avatar: the handlers are set and nothing is generated.
    screen.startGeneration(nullptr, nullptr);
    // Answers the alert at once with its first button, so that no dialog waits for a click.
    setAlertPresenter([](QWidget*, const Alert&) { return firstButtonReturn; });
    int retries = 0;
    // The handler is a static member that startGeneration sets, so the screen must have started
    // before this call. The failure carries its own retry closure, which runs only when the retry
    // button is pressed.
    AvatarGeneratorManager::failureHandler(WaitingProgressViewState::failed(
        std::make_shared<const std::runtime_error>("no network"), [&retries] { ++retries; }));
    setAlertPresenter({});
    EXPECT_STREQ(screen.currentAction(), "retryButtonPressed");
    EXPECT_TRUE(screen.progressView()->isHidden());
    screen.retryButtonPressed();
    EXPECT_EQ(retries, 1);
    EXPECT_TRUE(screen.progressView()->isHidden());
    // The retry closure here reports no new outcome, so the screen stays in its waiting state with
    // the button disabled.
    EXPECT_FALSE(screen.actionButton()->isEnabled()) << "one retry at a time";
    EXPECT_STREQ(screen.currentAction(), "retryButtonPressed");
}

/// A mesh item that is, or is not, on disk, whatever its files.
struct StandInMeshItem : kit::MeshItem {
    explicit StandInMeshItem(bool downloaded) : MeshItem("", ""), downloaded(downloaded) {}
    bool isDownloaded() const override { return downloaded; }
    bool downloaded;
};

// One mesh on disk is enough: with the plain mesh absent and the styled one present,
// showGenerationPage returns false and the action becomes finishing. With both absent it returns
// true and shows the bar.
TEST(Onboarding, AnAvatarWhoseStyledMeshIsOnDiskIsShownNotGenerated)
{
    auto record = std::make_shared<kit::ResponseAvatarModel>("STYLED-1", std::string("styled@example.com"), "STYLED-1",
                                                             "STYLED-1", std::nullopt, "head", std::nullopt);
    auto avatar = std::make_shared<kit::AvatarModel>(record);
    avatar->meshItem = std::make_shared<StandInMeshItem>(false);
    avatar->styledMeshItem = std::make_shared<StandInMeshItem>(true);
    OnboardingViewController screen;
    EXPECT_FALSE(screen.showGenerationPage(nullptr, avatar));
    EXPECT_STREQ(screen.currentAction(), "finishButtonPressed");
    avatar->styledMeshItem = std::make_shared<StandInMeshItem>(false);
    EXPECT_TRUE(screen.showGenerationPage(nullptr, avatar)) << "neither mesh on disk: generated";
    EXPECT_FALSE(screen.progressView()->isHidden());
}

// Rates are cut to whole numbers, not rounded: 29.9 reads 29 and 0.5 reads 0. An infinite rate
// reads as a dash, and a missing camera or frame has its own text.
TEST(DebugPanel, ReadoutsFormatRatesNamesAndTheGenerationTime)
{
    auto& values = capture::DebugValues::shared();
    values.setCameraDeviceName(std::nullopt);
    values.setAudioDeviceName(std::string("Desk microphone"));
    values.setFrame(std::nullopt);
    values.faceCaptureFPS = 29.9;
    values.lipsCaptureFPS = 0.5;
    values.renderFPS = std::numeric_limits<double>::infinity();
    const DebugReadout readout = debugReadout();
    EXPECT_EQ(readout.camera, "V: None");
    EXPECT_EQ(readout.audio, "A: Desk microphone");
    // This test does not set the 20 seconds, so a test that changes the stored generation time has
    // to put it back.
    EXPECT_EQ(readout.calc, "calc: 20.0 sec");
    EXPECT_EQ(readout.face, "face: 29 FPS");
    EXPECT_EQ(readout.lips, "lips: 0 FPS");
    EXPECT_EQ(readout.render, "render: - FPS");
    EXPECT_EQ(readout.frame, "VC empty");
}
