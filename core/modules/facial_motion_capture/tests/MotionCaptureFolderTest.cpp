#include "facial_motion_capture/MotionCaptureFolder.h"
#include "resource_system/ResourceManager.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>

#include <stdexcept>

namespace {

std::string offsets(const std::vector<cv::Point3f>& points)
{
    return std::string(reinterpret_cast<const char*>(points.data()), points.size() * sizeof(cv::Point3f));
}

TEST(BinBlendshapes, ReadsTheFirstVerticesOfEachFile)
{
    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "a.bin", offsets({{1, 2, 3}, {4, 5, 6}}));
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
    ASSERT_EQ(shapes.size(), 3u);
    EXPECT_EQ(shapes[0][1], cv::Point3f(4, 5, 6));
    EXPECT_EQ(shapes[2][0], cv::Point3f(0, 0, 0)) << "reading stops at the missing file";

    EXPECT_THROW(readBinBlendshapes(folder.path(), {"a"}, 3, shapes), std::runtime_error);
    EXPECT_THROW(readBinBlendshapes(folder.path(), {}, 2, shapes), std::runtime_error);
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

    test_support::writeFile(resources / "motion_capture/list.txt", "a b\n\nc\n");
    EXPECT_TRUE(vendrill::loadBlendshapeNames(names));
    EXPECT_TRUE(vendrill::loadBlendshapeNames(names));
    vendrill::ResourceManager::cleanResourceManager(manager.get());
    EXPECT_THAT(names, testing::ElementsAre("a", "b", "c", "a", "b", "c"));
}

} // namespace
