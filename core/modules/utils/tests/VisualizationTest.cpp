#include "utils/visualization.h"

#include <gtest/gtest.h>

namespace {

TEST(Visualization, DrawingAndGradients)
{
    const cv::Mat grey(20, 20, CV_8UC1, cv::Scalar(0));
    cv::Mat mask = cv::Mat::zeros(20, 20, CV_8UC1);
    mask(cv::Rect(5, 5, 10, 10)).setTo(255);
    const cv::Mat drawn = drawSegmentation(grey, mask, cv::Scalar(0, 0, 255), 1);
    EXPECT_EQ(drawn.type(), CV_8UC3);
    EXPECT_EQ(drawn.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(drawn.at<cv::Vec3b>(10, 10), cv::Vec3b(0, 0, 0));
    EXPECT_THROW(drawSegmentation(grey, cv::Mat(), cv::Scalar(), 1), cv::Exception);
    EXPECT_THROW(drawEdgels(grey, {}, PoseRT(), PinholeCamera(), cv::Scalar(), 1), cv::Exception);

    const int sizes[] = {2, 2, 2};
    cv::Mat volume(3, sizes, CV_32FC1);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k)
                volume.at<float>(i, j, k) = static_cast<float>(i + 2 * j + 4 * k);
    const cv::Mat gradient = computeBackwardGradient3d(volume);
    EXPECT_EQ(gradient.at<cv::Vec3f>(0, 0, 0), cv::Vec3f(0, 0, 0));
    EXPECT_EQ(gradient.at<cv::Vec3f>(1, 1, 1), cv::Vec3f(1, 2, 4));
    EXPECT_THROW(computeBackwardGradient3d(cv::Mat(2, 2, CV_32FC1)), cv::Exception);
    printMatInfo(drawn);
}

} // namespace
