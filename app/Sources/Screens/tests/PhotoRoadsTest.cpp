// A phone photo stored sideways stays upright on every road it takes; a photo without a face ends in the error
// alert and leaves no avatar behind.

#include "screens/Alerts.h"
#include "screens/CaptureViewController.h"
#include "screens/ImageConversion.h"
#include "screens/OnboardingViewController.h"
#include "widgets/Thumbnails.h"

#include "kit/Kit.h"
#include "kit/Queues.h"
#include "kit/Storage.h"
#include "library/AvatarGeneratorManager.h"
#include "library/User.h"
#include "settings/SettingsManager.h"

#include <viewer/SceneViewer.h>

#include <test_support/Files.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>

using namespace plumora;

namespace {

/// An upright portrait 3024 wide and 4032 tall: a red top quarter, a green band down the left edge, blue elsewhere.
cv::Mat uprightPortrait()
{
    cv::Mat picture(4032, 3024, CV_8UC3, cv::Scalar(200, 60, 30));
    picture.rowRange(0, 1008).setTo(cv::Scalar(30, 30, 220));
    picture.colRange(0, 400).setTo(cv::Scalar(40, 200, 40));
    return picture;
}

/// The portrait as a phone stores it: 4032 x 3024 pixels turned a quarter to the left, with the orientation tag
/// (6) that tells viewers to turn it a quarter to the right.
std::string sidewaysJpeg()
{
    cv::Mat stored;
    cv::rotate(uprightPortrait(), stored, cv::ROTATE_90_COUNTERCLOCKWISE);
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", stored, jpeg);
    // An APP1 segment with one TIFF entry: Orientation (0x0112), SHORT, 1, value 6.
    const unsigned char exif[] = {'E',  'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12,
                                  0x01, 3,   0,   1,   0, 0, 0,   6,   0,  0, 0, 0, 0, 0, 0, 0, 0};
    std::string bytes(reinterpret_cast<const char*>(jpeg.data()), 2); // the start-of-image marker
    const size_t length = sizeof exif + 2;
    bytes += std::string{char(0xFF), char(0xE1), char(length >> 8), char(length & 0xFF)};
    bytes.append(reinterpret_cast<const char*>(exif), sizeof exif);
    bytes.append(reinterpret_cast<const char*>(jpeg.data()) + 2, jpeg.size() - 2);
    return bytes;
}

/// Upright: portrait shape, red at the top middle, green at the left middle, blue at the bottom right.
void expectUpright(const cv::Mat& image, const std::string& where)
{
    ASSERT_FALSE(image.empty()) << where;
    cv::Mat bgr;
    if (image.channels() == 4)
        cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
    else
        bgr = image;
    const auto at = [&](double x, double y) { return bgr.at<cv::Vec3b>(int(y * bgr.rows), int(x * bgr.cols)); };
    EXPECT_GT(at(0.6, 0.1)[2], 150) << where << ": red at the top";
    EXPECT_GT(at(0.03, 0.6)[1], 150) << where << ": green down the left";
    EXPECT_GT(at(0.8, 0.9)[0], 150) << where << ": blue at the bottom right";
}

struct Owner : CaptureViewControllerDelegate {
    std::vector<std::shared_ptr<kit::ImageFrame>> frames;
    void photoCaptureCancelled() override {}
    void photoCaptureFinished(const std::shared_ptr<kit::ImageFrame>& frame) override { frames.push_back(frame); }
    void photoCaptureAvatarSelected(const std::shared_ptr<kit::AvatarModel>&) override {}
};

} // namespace

TEST(PhotoRoads, ASidewaysPhonePhotoIsUprightEverywhere)
{
    const test_support::TemporaryDirectory folder;
    const std::string path = folder / "IMG_0001.jpg";
    test_support::writeFile(path, sidewaysJpeg());

    // The photo sheet's preview and the frame it hands on, from a drop.
    auto owner = std::make_shared<Owner>();
    CaptureViewController sheet;
    sheet.delegate = owner;
    sheet.loadViewIfNeeded();
    sheet.libraryView()->handleDroppedURLs({QUrl::fromLocalFile(QString::fromStdString(path))}, {});
    const QImage preview = sheet.libraryView()->selectedPhoto();
    // No more pixels are kept than the avatar uses.
    EXPECT_EQ(preview.size(), QSize(1920, 2560));
    expectUpright(toMat(preview), "preview");
    sheet.libraryView()->usePhotoPressed();
    ASSERT_EQ(owner->frames.size(), 1u);
    expectUpright(owner->frames[0]->image, "the frame for the generation");

    // The photo the new avatar keeps, and its thumbnail.
    kit::VendrillTarnwick::createNewUser(std::string("upright@example.org"), [](const auto&) {});
    std::shared_ptr<kit::AvatarModel> avatar;
    kit::AvatarManager::createAvatar(owner->frames[0], "Upright", "{}", {})
        ->completion([&](const kit::Result<std::shared_ptr<kit::AvatarModel>>& result) {
            if (result.isSuccess())
                avatar = result.value();
        });
    ASSERT_TRUE(kit::MainQueue::runUntil([&] { return bool(avatar); }, 30));
    expectUpright(cv::imread(avatar->folder->generateURL("photo.jpg")), "the avatar's photo");
    const std::optional<QImage> thumbnail = makeThumbnail(*avatar, 240);
    ASSERT_TRUE(thumbnail);
    expectUpright(toMat(*thumbnail), "the thumbnail");

    // The same file as a background picture.
    User user(kit::VendrillTarnwick::getCurrentUser());
    const auto id = user.addBackground(cv::imread(path, cv::IMREAD_COLOR));
    ASSERT_TRUE(id);
    const cv::Mat background = cv::imread(backgroundImageURL(*id));
    ASSERT_EQ(background.size(), cv::Size(720, 480));
    // A landscape cut from the middle of the portrait: blue, with the green band on the left.
    EXPECT_GT(background.at<cv::Vec3b>(240, 10)[1], 150);
    EXPECT_GT(background.at<cv::Vec3b>(240, 600)[0], 150);
    kit::AvatarManager::deleteAvatar(avatar, [](const auto&) {});
}

TEST(PhotoRoads, APhotoWithoutAFaceEndsInTheErrorAlertAndLeavesNoAvatar)
{
    kit::VendrillTarnwick::createNewUser(std::string("faceless@example.org"), [](const auto&) {});
    kit::Storage::setAvatars(kit::AvatarRecords{});
    std::vector<Alert> alerts;
    setAlertPresenter([&](QWidget*, const Alert& alert) {
        alerts.push_back(alert);
        return firstButtonReturn;
    });
    // A landscape: sky over grass, no one in it.
    cv::Mat landscape(1200, 1600, CV_8UC3, cv::Scalar(235, 180, 120));
    landscape.rowRange(700, 1200).setTo(cv::Scalar(40, 160, 60));
    OnboardingViewController screen;
    screen.loadViewIfNeeded();
    screen.startGeneration(std::make_shared<kit::ImageFrame>(landscape), nullptr);
    // What the photo's hint says before the answer: never that it looks good.
    std::vector<QString> hints;
    QElapsedTimer timer;
    timer.start();
    while (alerts.empty() && timer.elapsed() < 300'000) {
        if (hints.empty() || hints.back() != screen.subtitleLabel()->text())
            hints.push_back(screen.subtitleLabel()->text());
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        kit::MainQueue::runPending();
    }
    setAlertPresenter({});
    EXPECT_EQ(hints, std::vector<QString>{"Looking at your photo…"});
    EXPECT_TRUE(screen.subtitleLabel()->text().isEmpty());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, "Error");
    EXPECT_TRUE(alerts[0].informativeText.startsWith("No human face was found in this photo."))
        << alerts[0].informativeText.toStdString();
    EXPECT_FALSE(screen.actionButton()->isHidden());
    EXPECT_EQ(kit::Storage::avatars().value_or(kit::AvatarRecords{}).size(), 0u);
    const auto made = AvatarGeneratorManager::avatarModel;
    ASSERT_TRUE(made);
    EXPECT_FALSE(std::filesystem::exists(made->folder->generateURL()));
}

// A group photo is said to show more than one face while its avatar, of the largest face, is made.
TEST(PhotoRoads, AGroupPhotoIsSaidToShowMoreThanOneFace)
{
    kit::VendrillTarnwick::createNewUser(std::string("group@example.org"), [](const auto&) {});
    kit::Storage::setAvatars(kit::AvatarRecords{});
    const kit::PhotoFile photo = kit::readPhotoFile("/usr/share/doc/libdlib19.1/examples/faces/2008_002506.jpg");
    ASSERT_TRUE(photo.problem.empty()) << photo.problem;
    std::vector<Alert> alerts;
    setAlertPresenter([&](QWidget*, const Alert& alert) {
        alerts.push_back(alert);
        return firstButtonReturn;
    });
    // A finished generation stores its time, which the other screens' tests expect at its first value.
    const float generationTime = SettingsManager::estimatedGenerationTime();
    OnboardingViewController screen;
    screen.loadViewIfNeeded();
    screen.startGeneration(std::make_shared<kit::ImageFrame>(photo.image), nullptr);
    EXPECT_EQ(screen.subtitleLabel()->text(), "Looking at your photo…");
    const auto finished = [] {
        const auto& state = AvatarGeneratorManager::state();
        return state && state->kind == WaitingProgressViewState::Case::generated;
    };
    bool told = false;
    QElapsedTimer timer;
    timer.start();
    while (alerts.empty() && !finished() && timer.elapsed() < 300'000) {
        told = told || screen.subtitleLabel()->text().startsWith("This photo shows more than one face");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        kit::MainQueue::runPending();
    }
    setAlertPresenter({});
    EXPECT_TRUE(alerts.empty()) << alerts[0].informativeText.toStdString();
    const auto& state = AvatarGeneratorManager::state();
    EXPECT_TRUE(finished()) << (state ? int(state->kind) : -1) << " after " << timer.elapsed() << " ms";
    EXPECT_TRUE(told) << screen.subtitleLabel()->text().toStdString();
    SettingsManager::setEstimatedGenerationTime(generationTime);
    if (const auto made = AvatarGeneratorManager::avatarModel)
        kit::AvatarManager::deleteAvatar(made, [](const auto&) {});
}

// The kit's landmark network and the core library's face search each carry their own copy of the network layers:
// running the kit's after the library has read its networks leaves the library's next face search its faces.
TEST(PhotoRoads, TheKitsLandmarkNetworkLeavesTheLibrarysFaceSearchAlone)
{
    kit::VendrillTarnwick::createNewUser(std::string("layers@example.org"), [](const auto&) {});
    const auto generate = [](const cv::Mat& photo) {
        std::shared_ptr<kit::AvatarModel> avatar;
        kit::AvatarManager::createAvatar(std::make_shared<kit::ImageFrame>(photo), "Layers", "{}", {})
            ->completion([&](const kit::Result<std::shared_ptr<kit::AvatarModel>>& result) {
                if (result.isSuccess())
                    avatar = result.value();
            });
        EXPECT_TRUE(kit::MainQueue::runUntil([&] { return bool(avatar); }, 30));
        std::optional<kit::Result<std::shared_ptr<kit::AvatarModel>>> outcome;
        if (avatar)
            kit::AvatarManager::downloadAvatar(avatar)->completion(
                [&](const kit::Result<std::shared_ptr<kit::AvatarModel>>& result) { outcome = result; });
        EXPECT_TRUE(kit::MainQueue::runUntil([&] { return outcome.has_value(); }, 300));
        if (avatar)
            kit::AvatarManager::deleteAvatar(avatar, [](const auto&) {});
        return outcome.value_or(
            kit::Result<std::shared_ptr<kit::AvatarModel>>::failure(std::make_shared<std::runtime_error>("timed out")));
    };
    // A faceless photo first, so that the library has read its networks whatever ran before in this process.
    const auto faceless = generate(cv::Mat(900, 1200, CV_8UC3, cv::Scalar(235, 180, 120)));
    ASSERT_FALSE(faceless.isSuccess());
    EXPECT_NE(std::string(faceless.error()->what()).find("No human face"), std::string::npos)
        << faceless.error()->what();

    const cv::Mat portrait = cv::imread(test_support::hopperPortrait);
    ASSERT_FALSE(portrait.empty());
    const kit::ImageFrame frame(portrait);
    ASSERT_NE(frame.computeStatus().kind, kit::FrameCheckStatus::Case::unknown) << "the kit saw no face";
    const auto made = generate(portrait);
    EXPECT_TRUE(made.isSuccess()) << made.error()->what();
}
