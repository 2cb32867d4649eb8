/*
 * Checks how single depth maps and masks are loaded, by writing small PNG files with OpenCV and
 * reading them through the importer. Numbered calls build the file name from the importer's folder
 * and a frame index, while the static ones take a path. Wrong pixel types raise cv::Exception
 * instead of being converted.
 */
#include "io/DatasetImporter.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>

namespace {

using test_support::TemporaryDirectory;
using namespace vendrill;

TEST(DatasetImporter, DepthFilesByEnding)
{
    TemporaryDirectory folder;
    const DatasetImporter importer(folder.path());
    cv::Mat depth;
    // A missing .yml.gz file is reported by the return value, whereas the missing numbered PNG on
    // the next line raises an error.
    EXPECT_FALSE(DatasetImporter::importDepth(folder / "depth.yml.gz", depth));
    EXPECT_THROW(importer.importDepth(3, depth), cv::Exception);
    EXPECT_THROW(DatasetImporter::importDepth(folder / "depth_00000.PNG", depth), cv::Exception);
    EXPECT_THROW(DatasetImporter::importDepth("a", depth), cv::Exception);

    cv::Mat raw(2, 2, CV_16UC1, cv::Scalar(1500));
    // Zero means no measurement and must come back as NaN, not as a distance of 0. The other
    // pixels are divided by 1000: 1500 becomes 1.5.
    raw.at<ushort>(0, 0) = 0;
    ASSERT_TRUE(cv::imwrite(folder / "depth_00003.png", raw));
    importer.importDepth(3, depth);
    EXPECT_FLOAT_EQ(depth.at<float>(1, 1), 1.5f);
    EXPECT_TRUE(std::isnan(depth.at<float>(0, 0)));

    ASSERT_TRUE(cv::imwrite(folder / "depth_00004.png", cv::Mat(2, 2, CV_8UC1, cv::Scalar(1))));
    EXPECT_THROW(importer.importDepth(4, depth), cv::Exception); // not 16-bit
}

TEST(DatasetImporter, MasksMustBeEightBitSingleChannel)
{
    TemporaryDirectory folder;
    const DatasetImporter importer(folder.path());
    // Frames 0 and 1 each break one rule, three channels and 16 bits, and frame 2 keeps both.
    // Frame 5 has no file at all.
    ASSERT_TRUE(cv::imwrite(folder / "mask_object_00000.png", cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3))));
    ASSERT_TRUE(cv::imwrite(folder / "mask_object_00001.png", cv::Mat(2, 2, CV_16UC1, cv::Scalar(7))));
    ASSERT_TRUE(cv::imwrite(folder / "mask_object_00002.png", cv::Mat(2, 2, CV_8UC1, cv::Scalar(255))));
    // Frame 2 has an object mask and a user mask with different values, 255 and 9, so the pixel
    // tells which file was read.
    ASSERT_TRUE(cv::imwrite(folder / "image_00002.png.user_mask.png", cv::Mat(2, 2, CV_8UC1, cv::Scalar(9))));
    cv::Mat mask;
    EXPECT_THROW(importer.importMask_object(0, mask), cv::Exception);
    EXPECT_THROW(importer.importMask_object(1, mask), cv::Exception);
    EXPECT_THROW(importer.importMask_object(5, mask), cv::Exception);
    importer.importMask_object(2, mask);
    EXPECT_EQ(mask.at<uchar>(1, 1), 255);
    importer.importUserMask(2, mask);
    EXPECT_EQ(mask.at<uchar>(1, 1), 9);
}

TEST(DatasetImporter, RegistrationMaskComesFromTheParentFolder)
{
    TemporaryDirectory parent;
    const std::string dataset = parent / "scan";
    std::filesystem::create_directory(dataset);
    // The mask lies beside the dataset folder, not in it, so the importer has to look one level
    // up.
    ASSERT_TRUE(cv::imwrite(parent / "registrationMask.png", cv::Mat(3, 3, CV_8UC1, cv::Scalar(4))));
    const DatasetImporter importer(dataset);
    cv::Mat mask;
    // Null outputs are skipped, so the other files do not have to exist.
    importer.importAllData(nullptr, &mask, nullptr, nullptr);
    EXPECT_EQ(mask.at<uchar>(2, 2), 4);
    EXPECT_THROW(DatasetImporter::importRegistrationMask(dataset + "/none.png", mask), cv::Exception);
}

} // namespace
