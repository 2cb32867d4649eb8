#include "screens/OnboardingViewController.h"
#include "screens/ViewerDrawerViewController.h"
#include "screens/WaitingProgressView.h"
#include "widgets/HorizontalProgressView.h"

#include "capture/DebugValues.h"

#include <QPushButton>
#include <gtest/gtest.h>

using namespace plumora;
using Case = WaitingProgressViewState::Case;

TEST(WaitingProgressView, StagesMapOntoOneBar)
{
    WaitingProgressView view;
    const auto bar = [&] { return view.loadingProgressView()->progress; };
    view.setState(WaitingProgressViewState::stage(Case::sending, 50));
    EXPECT_DOUBLE_EQ(bar(), 0.1);
    const double expected[] = {0.32, 0.44, 0.56, 0.68, 0.8, 0.8, 0.8};
    for (const double value : expected) {
        view.setState(WaitingProgressViewState::stage(Case::processing, 3));
        EXPECT_NEAR(bar(), value, 1e-12);
    }
    view.setState(WaitingProgressViewState::stage(Case::downloading, 50));
    EXPECT_DOUBLE_EQ(bar(), 0.9);
    view.setState(WaitingProgressViewState::failed(nullptr));
    view.setState(WaitingProgressViewState{});
    EXPECT_DOUBLE_EQ(bar(), 0.9);
    view.setState(WaitingProgressViewState::generated());
    EXPECT_DOUBLE_EQ(bar(), 1.0);
    EXPECT_EQ(view.loadingProgressView()->value(), HorizontalProgressView::resolution);
}

TEST(WaitingProgressView, GenerationCreepsTowardTheNextMilestoneOnly)
{
    struct Row {
        int percent;
        double target;
    };
    const Row rows[] = {{0, 0.55}, {30, 0.55}, {55, 0.6}, {57, 0.6}, {58, 0.65}, {100, 1.0}};
    for (const Row& row : rows) {
        WaitingProgressView view;
        view.setState(WaitingProgressViewState::stage(Case::generation, row.percent));
        EXPECT_DOUBLE_EQ(view.loadingProgressView()->progress, row.percent / 100.0) << row.percent;
        EXPECT_DOUBLE_EQ(view.creepTarget(), row.target) << row.percent;
        EXPECT_TRUE(view.isCreeping());
        for (int tick = 0; tick < 2000; ++tick)
            view.tick();
        EXPECT_LE(view.loadingProgressView()->progress, row.target) << row.percent;
        EXPECT_GT(view.loadingProgressView()->progress + view.creepStep(), row.target - 1e-9) << row.percent;
    }
    WaitingProgressView view;
    view.setState(WaitingProgressViewState::stage(Case::generation, 10));
    // Twenty seconds of generation cross the whole bar.
    EXPECT_NEAR(view.creepStep(), 0.00165, 1e-6);
    view.removeFromSuperview();
    EXPECT_FALSE(view.isCreeping());
}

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

TEST(Onboarding, StartsWithTheCloseButtonAndWithoutBarOrTips)
{
    OnboardingViewController screen;
    screen.loadViewIfNeeded();
    EXPECT_FALSE(screen.closeButton()->isHidden());
    EXPECT_TRUE(screen.progressView()->isHidden());
    EXPECT_TRUE(screen.recommendationView()->isHidden());
    screen.showWelcome();
    EXPECT_TRUE(screen.closeButton()->isHidden());
    EXPECT_STREQ(screen.currentAction(), "startPressed");
    screen.finishButtonPressed(); // no avatar: nothing happens
}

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
    EXPECT_EQ(readout.calc, "calc: 20.0 sec");
    EXPECT_EQ(readout.face, "face: 29 FPS");
    EXPECT_EQ(readout.lips, "lips: 0 FPS");
    EXPECT_EQ(readout.render, "render: - FPS");
    EXPECT_EQ(readout.frame, "VC empty");
}
