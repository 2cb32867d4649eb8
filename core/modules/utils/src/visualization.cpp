/*
 * Outlines a mask on a colour copy of an image, takes backward differences over a
 * three-dimensional float volume and logs the header of a matrix. The drawing and gradient
 * functions keep no shared state and return newly allocated matrices, so the caller's pixels stay
 * as they were.
 */
#include "utils/visualization.h"

#include "base/Check.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

cv::Mat drawSegmentation(const cv::Mat& image, const cv::Mat& mask, const cv::Scalar& colour, int thickness)
{
    CV_Assert(!image.empty() && !mask.empty());
    cv::Mat canvas;
    // The canvas needs its own pixels because drawing writes into it. The other branch accepts
    // one-channel input; OpenCV raises an exception for four channels.
    if (image.channels() == 3)
        canvas = image.clone();
    else
        cv::cvtColor(image, canvas, cv::COLOR_GRAY2BGR);
    std::vector<std::vector<cv::Point>> contours;
    // RETR_LIST yields the borders of holes as well as outer borders, and CHAIN_APPROX_NONE keeps
    // all border pixels. The clone keeps the mask intact even where findContours writes into its
    // source.
    cv::findContours(mask.clone(), contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    cv::drawContours(canvas, contours, -1, colour, thickness, cv::LINE_8);
    return canvas;
}

cv::Mat drawEdgels(const std::vector<cv::Mat>&, const std::vector<cv::Point3f>&, const PoseRT&,
                   const std::vector<PinholeCamera>&, const cv::Scalar&, float)
{
    CV_Assert(false);
    return {};
}

cv::Mat drawEdgels(const cv::Mat&, const std::vector<cv::Point3f>&, const PoseRT&, const PinholeCamera&,
                   const cv::Scalar&, float)
{
    CV_Assert(false);
    return {};
}

void showEdgels(const std::vector<cv::Mat>& images, const std::vector<cv::Point3f>& edgels, const PoseRT& pose,
                const std::vector<PinholeCamera>& cameras, const std::string&, const cv::Scalar& colour)
{
    drawEdgels(images, edgels, pose, cameras, colour, 1);
}

void showEdgels(const cv::Mat& image, const std::vector<cv::Point3f>& edgels, const PoseRT& pose,
                const PinholeCamera& camera, const std::string&, const cv::Scalar& colour)
{
    drawEdgels(image, edgels, pose, camera, colour, 1);
}

// Stores the differences to the previous neighbour along axes 0, 1 and 2 in that channel order. At
// index 0 the neighbour is clamped to the element itself, which gives 0: values 2, 5, 9 along the
// last axis give third channels 0, 3, 4.
cv::Mat computeBackwardGradient3d(const cv::Mat& matrix3d)
{
    CV_Assert(matrix3d.type() == CV_32FC1);
    CV_Assert(matrix3d.dims == 3);
    const int sizes[] = {matrix3d.size[0], matrix3d.size[1], matrix3d.size[2]};
    cv::Mat gradient(3, sizes, CV_32FC3);
    for (int i = 0; i < sizes[0]; ++i)
        for (int j = 0; j < sizes[1]; ++j)
            for (int k = 0; k < sizes[2]; ++k) {
                const float m = matrix3d.at<float>(i, j, k);
                gradient.at<cv::Vec3f>(i, j, k) = {m - matrix3d.at<float>(std::max(i - 1, 0), j, k),
                                                   m - matrix3d.at<float>(i, std::max(j - 1, 0), k),
                                                   m - matrix3d.at<float>(i, j, std::max(k - 1, 0))};
            }
    return gradient;
}

void printMatInfo(const cv::Mat& m)
{
    // OpenCV sets rows and cols to -1 above two dimensions, so a volume prints as -1x-1. The depth
    // is the numeric type code, such as 5 for CV_32F.
    LOG(INFO) << "dims: " << m.dims << "\tsize: " << m.rows << "x" << m.cols << ";\tchannels: " << m.channels()
              << ";\tdepth: " << m.depth() << std::endl;
}
