/*
 * Runs the avatar generation from photo to final state against a fake core library, so the outcome
 * is set by the test. The generator's state, handlers and current avatar are static and outlive a
 * test, so the fixture resets them before and detaches them after each one. States reach the
 * handlers through the main queue, which the tests pump by hand: start a generation, wait for an
 * end state, drain the queue, then check what was collected. Two plain tests need no fixture and
 * check the progress scale and the list and delete completions.
 */
#include "LibraryFixture.h"

#include "kit/Kit.h"
#include "kit/Queues.h"
#include "kit/Records.h"
#include "kit/Storage.h"
#include "kit/TarnwickWrapper.h"
#include "library/AvatarGeneratorManager.h"
#include "library/AvatarSettings.h"
#include "library/TarnwickWrapper.h"

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <functional>

using namespace plumora;
using Case = WaitingProgressViewState::Case;

namespace {

/// Stands in for the core library: reports progress and writes a small avatar, or refuses the photo.
class FakeCoreLibrary : public kit::CoreLibrary {
public:
    // Any value but 0 is returned at once, before a progress call or a written file, so a refusal
    // leaves no output behind.
    int result = 0;
    // Runs after the last progress call and before the files are written, so a test can change the
    // avatar's records while its generation is still under way.
    std::function<void()> whileGenerating;
    int initTarnwick(const std::string&, const std::string&) override { return 0; }
    int releaseTarnwick() override { return 0; }
    void setAdvancedLogs(bool) override {}
    int generateHead(const std::string& photo, const std::string& folder, const std::optional<std::string>&,
                     void (*progress)(float)) override
    {
        if (result != 0)
            return result;
        for (float milestone : {0.25f, 0.5f, 1.0f})
            progress(milestone);
        if (whileGenerating)
            whileGenerating();
        test_support::writeFile(folder + "/model.ply", "ply\nformat ascii 1.0\nelement vertex 0\nend_header\n");
        test_support::writeFile(folder + "/model.gltf", "{}");
        // The photo is read back from the path that was passed in, so the generator must have
        // written a readable image there before the call.
        cv::imwrite(folder + "/model.jpg", cv::imread(photo));
        test_support::writeFile(folder + "/blendshapes/base/mobile51/jawOpen.bin", "x");
        return 0;
    }
    void convertAvatarToOBJ(const std::string&, const std::string&) override {}
};

class Generator : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        library_ = std::make_shared<FakeCoreLibrary>();
        kit::OfflineTarnwickWrapper::sharedTarnwickWrapper().setCoreLibrary(library_);
        kit::VendrillTarnwick::createNewUser(std::string("someone@example.org"), [](const auto&) {});
        // The client's calling order, after what an earlier run posted.
        AvatarGeneratorManager::setState(std::nullopt);
        // Drained before the handlers are set, so that a state queued by an earlier test cannot
        // land in this test's lists.
        kit::MainQueue::runPending();
        AvatarGeneratorManager::setStateHandler(
            [this](const WaitingProgressViewState& state) { states_.push_back(state); });
        AvatarGeneratorManager::completionHandler = [this](const auto& avatar) { completed_.push_back(avatar); };
        AvatarGeneratorManager::failureHandler = [this](const auto& state) { failures_.push_back(state); };
        AvatarGeneratorManager::avatarModel = nullptr;
    }
    void TearDown() override
    {
        // The handlers capture this fixture, so a running generation is awaited and its last
        // deliveries drained before they are cleared and the fixture is destroyed.
        kit::MainQueue::runUntil([] { return !AvatarGeneratorManager::isRunning(); }, 30);
        kit::MainQueue::runPending();
        AvatarGeneratorManager::setStateHandler({});
        AvatarGeneratorManager::completionHandler = {};
        AvatarGeneratorManager::failureHandler = {};
        kit::OfflineTarnwickWrapper::sharedTarnwickWrapper().setCoreLibrary(nullptr);
    }

    static std::shared_ptr<const kit::ImageFrame> portrait()
    {
        // Rows come first in cv::Mat, so the picture is 64 wide and 96 high, in one flat colour.
        return std::make_shared<kit::ImageFrame>(cv::Mat(96, 64, CV_8UC3, cv::Scalar(40, 120, 200)));
    }
    // Pumps the main queue until the newest state is an end state, and gives false if none comes
    // within the limit. It stops at that state, so the tests drain the queue afterwards to catch a
    // second completion or failure.
    bool awaitEnd()
    {
        return kit::MainQueue::runUntil(
            [this] {
                return !states_.empty() &&
                       (states_.back().kind == Case::generated || states_.back().kind == Case::failed);
            },
            30);
    }

    std::shared_ptr<FakeCoreLibrary> library_;
    std::vector<WaitingProgressViewState> states_;
    std::vector<std::shared_ptr<kit::AvatarModel>> completed_;
    std::vector<WaitingProgressViewState> failures_;
};

TEST(WaitingProgress, StagesMapOntoOneBar)
{
    // Neighbouring stages meet at the same value, so the bar does not jump: sending ends at 0.2
    // where processing starts, and processing ends at 0.8 where downloading starts. Generation has
    // the whole bar to itself, so 50 percent gives 0.5.
    const std::pair<WaitingProgressViewState, double> cases[] = {
        {WaitingProgressViewState::stage(Case::sending, 100), 0.2},
        {WaitingProgressViewState::stage(Case::processing, 0), 0.2},
        {WaitingProgressViewState::stage(Case::processing, 100), 0.8},
        {WaitingProgressViewState::stage(Case::downloading, 0), 0.8},
        {WaitingProgressViewState::stage(Case::downloading, 100), 1.0},
        {WaitingProgressViewState::stage(Case::generation, 50), 0.5},
        {WaitingProgressViewState::failed(nullptr), 0},
        {WaitingProgressViewState::generated(), 1},
    };
    for (const auto& [state, expected] : cases)
        EXPECT_DOUBLE_EQ(state.progress(), expected) << static_cast<int>(state.kind);
}

TEST_F(Generator, PhotoBecomesAGeneratedAvatarWithRisingProgressAndOneCompletion)
{
    ASSERT_TRUE(AvatarGeneratorManager::generateAvatar(portrait()));
    EXPECT_FALSE(AvatarGeneratorManager::generateAvatar(portrait())) << "the kit generates one avatar at a time";
    EXPECT_TRUE(states_.empty()) << "nothing is delivered inside the call";
    ASSERT_TRUE(awaitEnd());
    kit::MainQueue::runPending();
    ASSERT_EQ(states_.back().kind, Case::generated);
    ASSERT_GE(states_.size(), 2u);
    // Checks all but the last state: with four states, indexes 0 to 2. Writing the bound as i + 1
    // avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < states_.size(); ++i)
        EXPECT_EQ(states_[i].kind, Case::generation);
    ASSERT_EQ(completed_.size(), 1u);
    EXPECT_EQ(completed_[0], AvatarGeneratorManager::avatarModel);
    EXPECT_TRUE(completed_[0]->isDownloaded());
    EXPECT_TRUE(failures_.empty());

    // A handler registered later still hears the end once.
    std::vector<WaitingProgressViewState> late;
    // The new handler replaces the fixture's, and the final state is delivered to it again through
    // the queue.
    AvatarGeneratorManager::setStateHandler([&late](const auto& state) { late.push_back(state); });
    kit::MainQueue::runPending();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].kind, Case::generated);
}

TEST_F(Generator, RefusedPhotoFailsWithoutRetryAndLeavesNoAvatar)
{
    library_->result = -3;
    ASSERT_TRUE(AvatarGeneratorManager::generateAvatar(portrait()));
    ASSERT_TRUE(awaitEnd());
    kit::MainQueue::runPending();
    ASSERT_EQ(states_.back().kind, Case::failed);
    // A refusal by the core library offers no retry, unlike the missing haircut files tested
    // further down.
    EXPECT_FALSE(states_.back().failure.retryHandler);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_TRUE(completed_.empty());
    // The manager still holds the avatar after the failure; what must be gone are its folder and
    // its record.
    const auto avatar = AvatarGeneratorManager::avatarModel;
    ASSERT_TRUE(avatar);
    EXPECT_FALSE(std::filesystem::exists(avatar->folder->generateURL()));
    EXPECT_FALSE(kit::Storage::avatars().value_or(kit::AvatarRecords{}).size());
}

TEST_F(Generator, NothingToResumeDeliversNothingAndNoneIsNeverDelivered)
{
    // Without a photo the call still returns true, though no generation is left running and no
    // state is delivered.
    EXPECT_TRUE(AvatarGeneratorManager::generateAvatar(nullptr));
    AvatarGeneratorManager::setState(std::nullopt);
    kit::MainQueue::runPending();
    EXPECT_TRUE(states_.empty());
    EXPECT_FALSE(AvatarGeneratorManager::isRunning());
}

TEST_F(Generator, FaceAnimationWithoutHaircutsIsGenerated)
{
    // The base fixture empties the settings before each test, so this choice does not carry over
    // to the next one.
    SettingsManager::sharedDefaults().set("stylization_mode", false);
    ASSERT_TRUE(AvatarGeneratorManager::generateAvatar(portrait()));
    ASSERT_TRUE(awaitEnd());
    kit::MainQueue::runPending();
    EXPECT_EQ(states_.back().kind, Case::generated);
    ASSERT_EQ(completed_.size(), 1u);
    EXPECT_EQ(completed_[0]->responseAvatarModel()->pipeline, "animated_face");
}

TEST_F(Generator, ChosenHaircutWhoseFilesAreMissingFailsWithRetryInsteadOfWaiting)
{
    SettingsManager::sharedDefaults().set("stylization_mode", false);
    // The avatar comes with a listed haircut, chosen, whose files never arrive: the kit starts no download.
    library_->whileGenerating = [] {
        // The manager has already published the avatar by the time the core library runs, so its
        // code is available here.
        const auto avatar = AvatarGeneratorManager::avatarModel;
        const std::string code = avatar->responseAvatarModel()->code;
        kit::HaircutRecords records{std::make_shared<kit::ResponseAvatarHaircutModel>(
            std::string("short"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            std::string("http://service/avatars/") + code, std::nullopt, std::nullopt)};
        // The key contains the avatar's code, so the haircut list belongs to this avatar alone.
        kit::customUserDefaults().setData("vendrill_avatar_id_" + code + "_haircuts", kit::archive::encode(records));
        AvatarSettings(*avatar).setHaircutID(std::string("short"));
    };
    ASSERT_TRUE(AvatarGeneratorManager::generateAvatar(portrait()));
    ASSERT_TRUE(awaitEnd()) << "the generation waits for a download that never starts";
    kit::MainQueue::runPending();
    ASSERT_EQ(states_.back().kind, Case::failed);
    EXPECT_TRUE(states_.back().failure.retryHandler);
    EXPECT_FALSE(AvatarGeneratorManager::isRunning());
    EXPECT_TRUE(completed_.empty());
}

TEST(TarnwickWrapperCompletions, AlwaysAnswerAndTurnAFailedListEmpty)
{
    testing::internal::CaptureStdout();
    // Starts with one null entry so that an empty list at the end proves the callback ran;
    // starting empty, the check would pass without a call.
    std::vector<std::shared_ptr<kit::AvatarModel>> handed{nullptr};
    TarnwickWrapper::avatarsCompletion(
        kit::Result<TarnwickWrapper::Avatars>::failure(kit::makeError(kit::QEError::emptyCacheError())),
        [&handed](const auto& avatars) { handed = avatars; });
    TarnwickWrapper::deleteCompletion(kit::Result<bool>::success(true));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(handed.empty());
    EXPECT_NE(printed.find("deleteAvatar succesfully completed true\n"), std::string::npos);
    // Two lines in all: the delete message found above and one more.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
}

} // namespace
