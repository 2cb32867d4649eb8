/*
 * Round trip of 200 mask images through `CachedDataset`: write them as files, load them all, save
 * them to a second folder and load that copy. Each image is one flat grey value equal to its frame
 * index, so a single pixel tells which frame a slot received.
 */
#include "cached_dataset/CachedDataset.h"

#include "base/ImageSizes.h"
#include "io/DatasetImporter.h"
#include "rgbd_utils/SingleThread.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace {

// Must stay at 256 or below: the index is stored in an 8-bit pixel, and larger values would
// saturate at 255 and look alike.
constexpr int frameCount = 200;

/// Each frame is filled with its own index, so a value that went to the wrong slot shows.
cv::Mat frame(int index)
{
    return cv::Mat(IMAGE_SIZE_VGA, CV_8UC1, cv::Scalar(index));
}

TEST(ParallelLoad, TwoHundredVgaFramesLoadAndWriteIntoTheirOwnSlots)
{
    vendrill::installParallelBackend();
    initFilenames();
    test_support::TemporaryDirectory source;
    for (int i = 0; i < frameCount; ++i)
        ASSERT_TRUE(cv::imwrite(vendrill::getFilenameFromMask("mask_object_%05d.png", i, source.path()), frame(i)));

    CachedDataset dataset(source.path(), frameCount);
    std::vector<cv::Mat> masks;
    dataset.getAll<field::MaskObject_depthCam>(masks, false);
    ASSERT_EQ(masks.size(), static_cast<std::size_t>(frameCount));
    for (int i = 0; i < frameCount; ++i)
        ASSERT_EQ(masks[i].at<uchar>(100, 100), i) << i;

    // A separate folder, so the copy can only find what `writeAll` saved.
    test_support::TemporaryDirectory target;
    ASSERT_TRUE(dataset.writeAll<field::MaskObject_depthCam>(false, target.path()));
    CachedDataset copy(target.path(), frameCount);
    copy.getAll<field::MaskObject_depthCam>(masks, false);
    for (int i = 0; i < frameCount; ++i)
        ASSERT_EQ(masks[i].at<uchar>(479, 639), i) << i;
}

} // namespace
