/*
 * Converts depth maps between 16-bit millimetres, where 0 means no measurement, and float metres,
 * where NaN does. The other functions build masks of missing depth and of depth edges, and take
 * medians over columns of samples.
 */
#include "utils/depth.h"

#include <opencv2/imgproc.hpp>

#include <limits>

namespace {

constexpr double millimetresToMetres = 0.001;
constexpr double metresToMillimetres = 1000;

/// 255 where the element is NaN.
cv::Mat nanMask(const cv::Mat& values)
{
    // NaN is the only value that differs from itself, so the inverted equality mask marks exactly
    // the NaN elements.
    cv::Mat equal;
    cv::compare(values, values, equal, cv::CMP_EQ);
    return ~equal;
}

} // namespace

cv::Mat depth2float(const cv::Mat& srcDepth)
{
    // The returned header shares its pixels with the input, so writing to the result changes the
    // caller's matrix as well.
    if (srcDepth.type() == CV_32FC1)
        return srcDepth;
    CV_Assert(srcDepth.type() == CV_16UC1);
    cv::Mat metres;
    srcDepth.convertTo(metres, CV_32F, millimetresToMetres);
    metres.setTo(std::numeric_limits<float>::quiet_NaN(), srcDepth == 0);
    return metres;
}

cv::Mat depth2ushort(const cv::Mat& depth32F)
{
    CV_Assert(depth32F.type() == CV_32FC1);
    cv::Mat copy = depth32F.clone();
    // NaN has to go before the integer conversion, which has no defined result for it. The
    // conversion rounds and saturates: 1.5 becomes 1500, and 70 m becomes 65535.
    copy.setTo(0, nanMask(copy));
    cv::Mat millimetres;
    copy.convertTo(millimetres, CV_16U, metresToMillimetres);
    return millimetres;
}

cv::Mat getInvalidDepthMask(const cv::Mat& depthMat, const cv::Mat& registrationMask)
{
    const bool floating = depthMat.type() == CV_32FC1 || depthMat.type() == CV_64FC1;
    cv::Mat invalid = floating ? nanMask(depthMat) : cv::Mat(depthMat == 0);
    CV_Assert(!registrationMask.empty());
    CV_Assert(registrationMask.size() == depthMat.size());
    CV_Assert(registrationMask.type() == CV_8UC1);
    // Clears the mark wherever registrationMask is nonzero, so 255 remains only where depth is
    // missing and that mask is 0.
    invalid.setTo(0, registrationMask);
    return invalid;
}

void findDepthEdges(const cv::Mat& depth, float threshold, cv::Mat& edges)
{
    cv::Mat kx, ky;
    // Aperture size 1 gives the plain kernel (-1, 0, 1), so threshold applies to the difference
    // between pixels two apart: a slope of 0.01 per pixel yields 0.02.
    cv::getDerivKernels(kx, ky, 1, 0, 1, false, CV_32F);
    const cv::Mat vertical = kx.reshape(1, 3), horizontal = vertical.t();
    cv::Mat d1, d2;
    cv::filter2D(depth, d1, CV_32F, vertical, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    cv::filter2D(depth, d2, CV_32F, horizontal, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    edges = (cv::abs(d1) > threshold) | (cv::abs(d2) > threshold);
}

float depth2Confidence(float)
{
    return 1;
}

void computeMedianPerColumn(const cv::Mat& samples, cv::Mat& medians)
{
    if (samples.data == nullptr || samples.total() == 0) {
        medians = cv::Mat();
        return;
    }
    CV_Assert(samples.type() == CV_32FC1 || samples.type() == CV_8UC1);
    cv::Mat order;
    cv::sortIdx(samples, order, cv::SORT_EVERY_COLUMN | cv::SORT_ASCENDING);
    medians.create(1, samples.cols, samples.type());
    // For an even number of rows this picks the upper of the two middle samples: with 4 rows, the
    // third smallest. The median is therefore always an existing sample, never an average.
    const int middle = samples.rows / 2;
    for (int c = 0; c < samples.cols; ++c) {
        const int row = order.at<int>(middle, c);
        if (samples.type() == CV_32FC1)
            medians.at<float>(0, c) = samples.at<float>(row, c);
        else
            medians.at<unsigned char>(0, c) = samples.at<unsigned char>(row, c);
    }
}
