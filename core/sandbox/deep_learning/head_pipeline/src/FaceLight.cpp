#include "head_pipeline/FaceLight.h"

#include "base/Check.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vendrill {

namespace {

/// The face's middle runs through the nose's bridge and tip, the lips' middles and the chin.
constexpr int middlePoints[] = {27, 28, 29, 30, 33, 51, 57, 8};
/// Skin is what lies this near (CIE 1976) the face's median colour, away from the eyes, brows and mouth.
constexpr double skinReach = 22;
constexpr size_t leastPairs = 400;
/// The correction is at most this factor either way.
constexpr double largestLog = 1.0;

std::vector<cv::Point2f> facePoints(const cv::Mat& landmarks)
{
    CHECK_EQ(landmarks.total() * landmarks.channels(), 136u) << "68 face points";
    cv::Mat points;
    landmarks.reshape(2, 68).convertTo(points, CV_32FC2);
    return std::vector<cv::Point2f>(points.begin<cv::Point2f>(), points.end<cv::Point2f>());
}

std::vector<cv::Point> polygon(const std::vector<cv::Point2f>& points, std::initializer_list<int> indices)
{
    std::vector<cv::Point> corners;
    for (const int i : indices)
        corners.emplace_back(cvRound(points[i].x), cvRound(points[i].y));
    return corners;
}

/// The face's middle line, x = slope y + offset, and its half-width.
struct FaceMiddle {
    double slope = 0, offset = 0, halfWidth = 1;
    double across(double x, double y) const { return (x - (slope * y + offset)) / halfWidth; }
};

FaceMiddle faceMiddle(const std::vector<cv::Point2f>& points)
{
    double sy = 0, sx = 0, syy = 0, sxy = 0;
    const double n = std::size(middlePoints);
    for (const int i : middlePoints) {
        sy += points[i].y, sx += points[i].x, syy += points[i].y * points[i].y, sxy += points[i].x * points[i].y;
    }
    FaceMiddle middle;
    const double d = n * syy - sy * sy;
    middle.slope = d > 1e-9 ? (n * sxy - sx * sy) / d : 0;
    middle.offset = (sx - middle.slope * sy) / n;
    middle.halfWidth = std::max(1.0, 0.5 * cv::norm(points[16] - points[0]));
    return middle;
}

/// The skin within the face's outline: the jaw and the brows, less the eyes, brows and mouth, and less what is far
/// from the face's median colour (hair, glasses, shadow in the nostrils).
cv::Mat skinMask(const cv::Mat& crop, const std::vector<cv::Point2f>& points)
{
    cv::Mat mask = cv::Mat::zeros(crop.size(), CV_8UC1);
    std::vector<cv::Point> outline;
    for (int i = 0; i <= 16; ++i)
        outline.emplace_back(cvRound(points[i].x), cvRound(points[i].y));
    for (int i = 26; i >= 17; --i)
        outline.emplace_back(cvRound(points[i].x), cvRound(points[i].y));
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255));
    cv::Mat features = cv::Mat::zeros(crop.size(), CV_8UC1);
    for (const auto& part :
         {polygon(points, {36, 37, 38, 39, 40, 41}), polygon(points, {42, 43, 44, 45, 46, 47}),
          polygon(points, {48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59}), polygon(points, {17, 18, 19, 20, 21}),
          polygon(points, {22, 23, 24, 25, 26}), polygon(points, {31, 32, 33, 34, 35})}) {
        std::vector<cv::Point> hull;
        cv::convexHull(part, hull);
        cv::fillConvexPoly(features, hull, cv::Scalar(255));
    }
    const int grow = std::max(3, static_cast<int>(0.03 * cv::norm(points[16] - points[0])));
    cv::dilate(features, features, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * grow + 1, 2 * grow + 1}));
    mask.setTo(0, features);
    if (cv::countNonZero(mask) == 0)
        return mask;

    cv::Mat lab;
    crop.convertTo(lab, CV_32FC3, 1.0 / 255);
    cv::cvtColor(lab, lab, cv::COLOR_BGR2Lab);
    std::vector<float> channels[3];
    for (int y = 0; y < crop.rows; ++y)
        for (int x = 0; x < crop.cols; ++x)
            if (mask.at<uchar>(y, x))
                for (int c = 0; c < 3; ++c)
                    channels[c].push_back(lab.at<cv::Vec3f>(y, x)[c]);
    cv::Vec3f median;
    for (int c = 0; c < 3; ++c) {
        auto middle = channels[c].begin() + channels[c].size() / 2;
        std::nth_element(channels[c].begin(), middle, channels[c].end());
        median[c] = *middle;
    }
    // The lightness is left out of the judgement: the side light to be measured changes it.
    for (int y = 0; y < crop.rows; ++y)
        for (int x = 0; x < crop.cols; ++x) {
            const cv::Vec3f& c = lab.at<cv::Vec3f>(y, x);
            if (mask.at<uchar>(y, x) && std::hypot(c[1] - median[1], c[2] - median[2]) > skinReach / 2)
                mask.at<uchar>(y, x) = 0;
        }
    return mask;
}

double logBrightness(const cv::Vec3b& pixel)
{
    return std::log(1.0 + (pixel[0] + pixel[1] + pixel[2]) / 3.0);
}

} // namespace

SideLight measureSideLight(const cv::Mat& crop, const cv::Mat& landmarks)
{
    CHECK_EQ(crop.type(), CV_8UC3);
    const std::vector<cv::Point2f> points = facePoints(landmarks);
    const FaceMiddle middle = faceMiddle(points);
    const cv::Mat skin = skinMask(crop, points);
    // Least squares of the halves' difference 2 S(a) on (a, a^3), a the distance from the middle in half-widths.
    cv::Matx22d normal = cv::Matx22d::zeros();
    cv::Vec2d right(0, 0);
    size_t pairs = 0;
    for (int y = 0; y < crop.rows; ++y) {
        const double mid = middle.slope * y + middle.offset;
        for (int x = static_cast<int>(std::ceil(mid)) + 1; x < crop.cols; ++x) {
            const int mirror = static_cast<int>(std::lround(2 * mid - x));
            if (mirror < 0 || !skin.at<uchar>(y, x) || !skin.at<uchar>(y, mirror))
                continue;
            const double a = std::min(1.0, middle.across(x, y));
            const cv::Vec2d basis(a, a * a * a);
            const double difference =
                logBrightness(crop.at<cv::Vec3b>(y, x)) - logBrightness(crop.at<cv::Vec3b>(y, mirror));
            normal += basis * basis.t();
            right += basis * (difference / 2);
            ++pairs;
        }
    }
    SideLight light;
    if (pairs < leastPairs)
        return light;
    // A little ridge keeps the cubic term from running off where the skin reaches only part of the way out.
    normal += cv::Matx22d::eye() * (1e-3 * static_cast<double>(pairs));
    const cv::Vec2d solved = normal.inv() * right;
    light.linear = solved[0];
    light.cubic = solved[1];
    return light;
}

void evenSideLight(cv::Mat& crop, const cv::Mat& landmarks)
{
    const SideLight light = measureSideLight(crop, landmarks);
    if (light.linear == 0 && light.cubic == 0)
        return;
    const FaceMiddle middle = faceMiddle(facePoints(landmarks));
    for (int y = 0; y < crop.rows; ++y) {
        cv::Vec3b* pixels = crop.ptr<cv::Vec3b>(y);
        for (int x = 0; x < crop.cols; ++x) {
            const double a = std::clamp(middle.across(x, y), -1.0, 1.0);
            const double gain = std::exp(-std::clamp(light.at(a), -largestLog, largestLog));
            for (int c = 0; c < 3; ++c)
                pixels[x][c] = cv::saturate_cast<uchar>(pixels[x][c] * gain);
        }
    }
}

} // namespace vendrill
