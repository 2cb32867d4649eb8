#include "LibraryFixture.h"

#include "library/User.h"
#include "viewer/SceneViewer.h"

#include <opencv2/imgcodecs.hpp>

#include <filesystem>

using namespace plumora;

namespace {

class UserBackgrounds : public LibraryTest {
protected:
    User user_{std::make_shared<kit::ResponseUserModel>(std::nullopt, "alice", std::nullopt, std::nullopt)};
};

/// A picture whose left half is blue and right half red, with a green row band in the middle third.
cv::Mat halves(int width, int height)
{
    cv::Mat picture(height, width, CV_8UC3, cv::Scalar(255, 0, 0));
    picture.colRange(width / 2, width).setTo(cv::Scalar(0, 0, 255));
    picture.rowRange(height / 3, 2 * height / 3).setTo(cv::Scalar(0, 255, 0));
    return picture;
}

TEST_F(UserBackgrounds, EveryShapeGivesExactSizesFilledAndCentred)
{
    for (const auto& [width, height] : {std::pair{1440, 960}, {300, 1000}, {200, 100}, {350, 700}, {1, 10000}}) {
        const auto id = user_.addBackground(halves(width, height));
        ASSERT_TRUE(id) << width << " x " << height;
        const cv::Mat full = cv::imread(backgroundImageURL(*id));
        const cv::Mat thumbnail = cv::imread(backgroundThumbnailURL(*id));
        EXPECT_EQ(full.size(), cv::Size(720, 480)) << width << " x " << height;
        EXPECT_EQ(thumbnail.size(), cv::Size(76, 76)) << width << " x " << height;
        if (width >= 200) { // the centre of the picture stays the centre of the background
            EXPECT_EQ(full.at<cv::Vec3b>(240, 360)[1], 255) << width << " x " << height;
        }
    }
    // 300 x 1000: the rows 960 to 1440 of a 720 x 2400 copy remain, all inside the green band (800 to 1600).
    const cv::Mat tall = cv::imread(backgroundImageURL(user_.backgroundIDs()[1]));
    EXPECT_EQ(tall.at<cv::Vec3b>(0, 100), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(tall.at<cv::Vec3b>(479, 700), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(user_.backgroundIDs().size(), 5u);
    EXPECT_EQ(user_.backgroundIDs()[0].size(), 36u);
}

TEST_F(UserBackgrounds, RemovalDeletesFilesAndEveryOccurrenceAndAccountsAreApart)
{
    const auto first = user_.addBackground(halves(100, 100));
    const auto second = user_.addBackground(halves(100, 100));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    User bob(std::make_shared<kit::ResponseUserModel>(std::nullopt, "bob", std::nullopt, std::nullopt));
    EXPECT_TRUE(bob.backgroundIDs().empty());

    SettingsManager::sharedDefaults().set("alice_backgrounds", std::vector<std::string>{*first, *second, *first});
    user_.removeBackground(*first);
    EXPECT_EQ(user_.backgroundIDs(), std::vector<std::string>{*second});
    EXPECT_FALSE(std::filesystem::exists(backgroundImageURL(*first)));
    EXPECT_FALSE(std::filesystem::exists(backgroundThumbnailURL(*first)));
    EXPECT_TRUE(std::filesystem::exists(backgroundImageURL(*second)));

    // An id that would leave the folder deletes nothing but still leaves the list.
    const std::string outside = root_ / "data/plumora/keep.png";
    test_support::writeFile(outside, "x");
    SettingsManager::sharedDefaults().set("alice_backgrounds", std::vector<std::string>{"../keep", *second});
    user_.removeBackground("../keep");
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_EQ(user_.backgroundIDs(), std::vector<std::string>{*second});
}

TEST_F(UserBackgrounds, FailedWritesListNothing)
{
    EXPECT_FALSE(user_.addBackground(cv::Mat()));
    // A file where the folder should be: nothing can be written there.
    test_support::writeFile(backgroundsFolderURL(), "not a folder");
    EXPECT_FALSE(user_.addBackground(halves(100, 100)));
    EXPECT_TRUE(user_.backgroundIDs().empty());
}

} // namespace
