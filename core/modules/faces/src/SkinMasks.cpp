/*
 * Builds a mask of a face's skin pixels in two steps: a filled and widened hull around the brow,
 * nose and eye landmarks, then a filter that keeps pixels passing three colour rules. Both work on
 * the caller's mask and leave it as it was when they find nothing to use.
 */
#include "faces/SkinMasks.h"

#include "base/Check.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>

namespace vendrill {
namespace {

constexpr size_t innerFaceFirst = 17;
constexpr size_t innerFaceEnd = 48; // one past the last eye point

} // namespace

void fillInternalFaceMask(cv::Mat& mask, const std::vector<cv::Point>& landmarks, int iterations)
{
    if (landmarks.size() < innerFaceEnd) {
        LOG(ERROR) << "too few features landmarks: " << landmarks.size();
        return;
    }
    const std::vector<cv::Point> inner(landmarks.begin() + innerFaceFirst, landmarks.begin() + innerFaceEnd);
    std::vector<cv::Point> hull;
    cv::convexHull(inner, hull, false, true);
    cv::fillConvexPoly(mask, hull, cv::Scalar(255), cv::LINE_8, 0);
    // An empty kernel means 3x3, so each iteration widens the area by one pixel on every side.
    cv::dilate(mask, mask, cv::Mat(), cv::Point(-1, -1), iterations);
}

bool skinCheckRGB(int r, int g, int b)
{
    const bool daylight = r > 95 && g > 40 && b > 20 && std::max({r, g, b}) - std::min({r, g, b}) > 15 &&
                          std::abs(r - g) > 15 && r > g && r > b;
    // Bright, nearly grey skin: (230, 220, 180) fails the first rule because r - g is only 10, but
    // passes here.
    const bool flash = r > 220 && g > 210 && b > 170 && std::abs(r - g) <= 15 && r > b && g > b;
    return daylight || flash;
}

// Five straight lines enclose the accepted region of the Cb-Cr plane; brightness plays no part.
bool skinCheckYCrCb(float, float cr, float cb)
{
    const double Cr = cr, Cb = cb;
    return Cr <= 1.5862 * Cb + 20 && Cr <= -2.2857 * Cb + 432.85 && Cr <= -1.15 * Cb + 301.75 &&
           Cr >= 0.3448 * Cb + 76.2069 && Cr >= -4.5652 * Cb + 234.5652;
}

// Red lies at both ends of the hue circle, hence two ranges. The bounds apply to the rescaled hue,
// not degrees: with values from 0 to 340, 30 degrees becomes 22.5 and passes.
bool skinCheckHSV(float h, float, float)
{
    return h < 25 || h > 230;
}

void updateSkinMask(const cv::Mat& image, cv::Mat& mask)
{
    CHECK_EQ(mask.size(), image.size());
    CHECK_EQ(image.type(), CV_8UC3);
    CHECK_EQ(mask.type(), CV_8UC1);
    if (cv::countNonZero(mask) == 0)
        return;
    cv::Mat ycc;
    cv::cvtColor(image, ycc, cv::COLOR_BGR2YCrCb);
    cv::Mat hsv;
    image.convertTo(hsv, CV_32FC3);
    cv::cvtColor(hsv, hsv, cv::COLOR_BGR2HSV);
    // One factor for all three channels, hue included.
    cv::normalize(hsv.reshape(1), hsv.reshape(1), 0, 255, cv::NORM_MINMAX);
    cv::Mat skin = cv::Mat::zeros(image.size(), CV_8UC1);
    for (int y = 0; y < image.rows; ++y) {
        const auto* bgr = image.ptr<cv::Vec3b>(y);
        const auto* yc = ycc.ptr<cv::Vec3b>(y);
        const auto* h = hsv.ptr<cv::Vec3f>(y);
        const auto* inside = mask.ptr<std::uint8_t>(y);
        auto* out = skin.ptr<std::uint8_t>(y);
        for (int x = 0; x < image.cols; ++x)
            if (inside[x] && skinCheckRGB(bgr[x][2], bgr[x][1], bgr[x][0]) &&
                skinCheckYCrCb(yc[x][0], yc[x][1], yc[x][2]) && skinCheckHSV(h[x][0], h[x][1], h[x][2]))
                out[x] = 255;
    }
    if (cv::countNonZero(skin) == 0) {
        LOG(WARNING) << "Empty skin mask!";
        return;
    }
    // Points the caller's header at a new buffer; other headers on the old pixels do not see the
    // change.
    mask = skin;
}

} // namespace vendrill
