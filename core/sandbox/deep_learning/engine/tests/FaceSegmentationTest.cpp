/*
 * Tests face segmentation on drawn discs, where the right mask is known in advance. The fixture
 * writes a one-layer network that passes on the red channel, so a red disc plays the face and
 * segmentFace can be run from photo to painted result. The other two tests need no such model: one
 * refines a mask directly with postProcessSegmentation, the other expects a failure when the model
 * is absent.
 */
#include "engine/FaceSegmentation.h"
#include "dnn/Net.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

#include <filesystem>

namespace vendrill {
namespace {

/// A made segmentation network: the face probability is the input's red channel.
class MadeSegmentation : public testing::Test {
protected:
    void SetUp() override
    {
        Net net;
        net.setInputNames({"input_1"});
        cv::dnn::LayerParams red;
        red.set("kernel_size", 1);
        red.set("num_output", 1);
        // The manager swaps red and blue when it makes the blob: red is channel 0.
        const cv::Mat weights = (cv::Mat_<float>(1, 3) << 1.f, 0.f, 0.f);
        // The weights are shaped as outputs x inputs x height x width, here 1 x 3 x 1 x 1, and the
        // bias is zero.
        red.blobs = {weights.reshape(1, std::vector<int>{1, 3, 1, 1}), cv::Mat::zeros(1, 1, CV_32F)};
        net.addLayer("mask", "Convolution", red, {{0, 0}});
        std::filesystem::create_directories(folder_ / "segmentation");
        ASSERT_TRUE(net.write((folder_ / segmentationModelFile).c_str(), 0));
    }

    test_support::TemporaryDirectory folder_;
    const vendrill::InstalledResources resources_{folder_.path()};
    std::unique_ptr<DnnManager> dnn_{createDnnManager()};
};

TEST_F(MadeSegmentation, masksTheFaceAndPaintsTheRest)
{
    // A red disc on blue; the landmarks ring the disc, so the square reaches past the left edge.
    cv::Mat photo(200, 300, CV_8UC3, cv::Scalar(255, 0, 0));
    cv::circle(photo, {40, 100}, 30, cv::Scalar(0, 0, 255), cv::FILLED);
    std::vector<cv::Point2f> ring;
    // 68 steps of 0.0924 radians come to about 6.28, one full turn around the disc.
    for (int i = 0; i < 68; ++i)
        ring.emplace_back(40 + 30 * std::cos(i * 0.0924f), 100 + 30 * std::sin(i * 0.0924f));
    const SegmentationParams params{5.f, 64, "localhost:9000", 100, cv::Scalar(0, 255, 0)};
    cv::Mat segmented, mask;
    segmentFace(*dnn_, photo, ring, segmented, mask, params);
    ASSERT_EQ(mask.size(), photo.size());
    // at() takes the row first, so this is the disc's centre at x = 40, y = 100. A bound is used,
    // not an exact 255.
    EXPECT_GT(mask.at<std::uint8_t>(100, 40), 200);
    EXPECT_EQ(mask.at<std::uint8_t>(100, 200), 0);
    // The mask keeps the photo's size, while the painted picture is half of it. Its pixel at row
    // 50, column 20 is therefore the disc's centre in the photo, and column 120 is photo column
    // 240, well into the blue.
    ASSERT_EQ(segmented.size(), cv::Size(150, 100));
    EXPECT_EQ(segmented.at<cv::Vec3b>(50, 20), cv::Vec3b(0, 0, 255)) << "the face keeps its colour";
    EXPECT_EQ(segmented.at<cv::Vec3b>(50, 120), cv::Vec3b(0, 255, 0)) << "the background is painted";
}

TEST(Segmentation, refinesAMaskToTheFaceColours)
{
    cv::Mat photo(120, 120, CV_8UC3, cv::Scalar(200, 60, 30));
    cv::circle(photo, {60, 60}, 30, cv::Scalar(40, 80, 220), cv::FILLED);
    cv::Mat mask = cv::Mat::zeros(photo.size(), CV_8UC1);
    cv::circle(mask, {60, 60}, 24, cv::Scalar(255), cv::FILLED); // a little too small
    postProcessSegmentation(photo, mask);
    // Column 88 is 28 pixels from the centre: outside the mask of radius 24 but inside the disc of
    // radius 30. Column 95, at 35 pixels, lies outside both, so growing the mask without regard to
    // the colours could fail there.
    EXPECT_EQ(mask.at<std::uint8_t>(60, 88), 255) << "grown to the disc's edge";
    EXPECT_EQ(mask.at<std::uint8_t>(60, 95), 0);
}

TEST(Segmentation, needsItsModel)
{
    test_support::TemporaryDirectory empty;
    const vendrill::InstalledResources served(empty.path());
    // Creating the manager stands outside the expectation, so it must succeed without a model; the
    // failure belongs to the segmentation call. Any exception type is accepted.
    const std::unique_ptr<DnnManager> dnn(createDnnManager());
    cv::Mat segmented, mask;
    const std::vector<cv::Point2f> points{{10, 10}, {30, 12}, {20, 30}};
    EXPECT_ANY_THROW(segmentFace(*dnn, cv::Mat(50, 50, CV_8UC3, cv::Scalar(0)), points, segmented, mask,
                                 SegmentationParams{3.f, 32, "", 50, cv::Scalar()}));
}

} // namespace
} // namespace vendrill
