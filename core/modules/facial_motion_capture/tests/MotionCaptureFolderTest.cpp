/*
 * Checks loading blendshape data from files and copying image blocks, with each input written to a
 * temporary folder or built in memory. The readers signal trouble in different ways: a missing
 * file gives false, while a file that is too short or an empty list of names throws. Names are
 * read through the globally registered resource manager, so that test has to register one first
 * and remove it afterwards.
 */
#include "facial_motion_capture/MotionCaptureFolder.h"
#include "base/Check.h"
#include "resource_system/ResourceManager.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <opencv2/core.hpp>

#include <stdexcept>

namespace {

std::string offsets(const std::vector<cv::Point3f>& points)
{
    // A cv::Point3f is three floats, so each vertex takes 12 bytes with no header before them.
    return std::string(reinterpret_cast<const char*>(points.data()), points.size() * sizeof(cv::Point3f));
}

TEST(BinBlendshapes, ReadsTheFirstVerticesOfEachFile)
{
    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "a.bin", offsets({{1, 2, 3}, {4, 5, 6}}));
    // Holds one vertex more than is asked for; the surplus must be ignored.
    test_support::writeFile(folder / "b.bin", offsets({{7, 8, 9}, {1, 1, 1}, {5, 5, 5}}));
    std::vector<std::vector<cv::Point3f>> shapes;
    ASSERT_TRUE(readBinBlendshapes(folder.path(), {"a", "b"}, 2, shapes));
    ASSERT_EQ(shapes.size(), 2u);
    EXPECT_THAT(shapes[0], testing::ElementsAre(cv::Point3f(1, 2, 3), cv::Point3f(4, 5, 6)));
    EXPECT_THAT(shapes[1], testing::ElementsAre(cv::Point3f(7, 8, 9), cv::Point3f(1, 1, 1)));
}

TEST(BinBlendshapes, ReportsMissingShortAndNoFiles)
{
    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "a.bin", offsets({{1, 2, 3}, {4, 5, 6}}));
    test_support::writeFile(folder / "c.bin", offsets({{1, 2, 3}, {4, 5, 6}}));
    std::vector<std::vector<cv::Point3f>> shapes;
    EXPECT_FALSE(readBinBlendshapes(folder.path(), {"a", "missing", "c"}, 2, shapes));
    // The entry after the missing file already has its vertices, all zero, so a caller must go by
    // the return value and not by the sizes.
    ASSERT_EQ(shapes.size(), 3u);
    EXPECT_EQ(shapes[0][1], cv::Point3f(4, 5, 6));
    EXPECT_EQ(shapes[2][0], cv::Point3f(0, 0, 0)) << "reading stops at the missing file";

    // The file holds 24 bytes, but three vertices need 36.
    EXPECT_THROW(readBinBlendshapes(folder.path(), {"a"}, 3, shapes), std::runtime_error);
    EXPECT_THROW(readBinBlendshapes(folder.path(), {}, 2, shapes), vendrill::CheckFailure);
}

TEST(BlendshapeNames, AppendsTheWordsOfTheList)
{
    test_support::TemporaryDirectory resources;
    auto manager = std::make_shared<vendrill::ResourceManagerFilesystem>(
        resources.path(), std::make_unique<vendrill::ResourcePolicyPlain>());
    vendrill::ResourceManager::initializeResourceManager(manager);
    std::vector<std::string> names;
    EXPECT_FALSE(vendrill::loadBlendshapeNames(names));
    EXPECT_TRUE(names.empty());

    // Spaces and line ends both separate names and the blank line adds none. Loading twice shows
    // that the vector is not cleared first.
    test_support::writeFile(resources / "motion_capture/list.txt", "a b\n\nc\n");
    EXPECT_TRUE(vendrill::loadBlendshapeNames(names));
    EXPECT_TRUE(vendrill::loadBlendshapeNames(names));
    // Unregistered while the temporary folder still exists, so no later test finds a manager that
    // points to a deleted one.
    vendrill::ResourceManager::cleanResourceManager(manager.get());
    EXPECT_THAT(names, testing::ElementsAre("a", "b", "c", "a", "b", "c"));
}

TEST(CopyImg, CopiesABlockBetweenPlaces)
{
    cv::Mat source(4, 5, CV_8UC3);
    // 4 rows of 5 pixels with 3 channels make 60 bytes, each with its own value, so a block taken
    // from the wrong place is noticed.
    for (int k = 0; k < 60; ++k)
        source.data[k] = static_cast<uchar>(k);
    cv::Mat destination(6, 6, CV_8UC3, cv::Scalar::all(200));
    // The target is given as column 3, row 1, whereas `at` takes the row first.
    copy_img(destination, source, 3, 1, cv::Rect(1, 2, 2, 2));
    EXPECT_EQ(destination.at<cv::Vec3b>(1, 3), source.at<cv::Vec3b>(2, 1));
    EXPECT_EQ(destination.at<cv::Vec3b>(2, 4), source.at<cv::Vec3b>(3, 2));
    EXPECT_EQ(destination.at<cv::Vec3b>(1, 5), cv::Vec3b(200, 200, 200)) << "only the block's width";
    EXPECT_EQ(destination.at<cv::Vec3b>(3, 3), cv::Vec3b(200, 200, 200)) << "only the block's height";
    // Source bytes stay below 60 and cannot equal the background of 200, so the count is exact: 2
    // * 2 pixels * 3 channels = 12.
    EXPECT_EQ(cv::countNonZero(destination.reshape(1) != 200), 6 * 2) << "nothing else changes";

    const cv::Mat before = destination.clone();
    // A block with no height must leave the picture untouched.
    copy_img(destination, source, 0, 0, cv::Rect(0, 0, 3, 0));
    EXPECT_EQ(cv::norm(destination, before, cv::NORM_INF), 0);
}

} // namespace
