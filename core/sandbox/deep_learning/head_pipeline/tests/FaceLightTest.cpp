#include "head_pipeline/FaceLight.h"

#include "face_analysis/CanonicLandmarks.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace vendrill {
namespace {

constexpr int side = 512;

cv::Mat cropLandmarks()
{
    cv::Mat points;
    getCanonicLandmarks_head(cv::Size(side, side)).reshape(2, 68).convertTo(points, CV_32FC2);
    return points;
}

cv::Point2f point(const cv::Mat& landmarks, int i)
{
    return landmarks.at<cv::Vec2f>(i);
}

/// A symmetric face on the crop's canonical points: skin that darkens towards the outline as a face turning away
/// does, dark eyes and brows, red lips, on a grey ground; then lit from the image's right by `light` (the logarithm
/// of the brightness's ratio across the face's half-width, growing linearly) and, with `glasses`, a blue frame over
/// one cheek only.
cv::Mat syntheticFace(double light, bool glasses = false)
{
    const cv::Mat landmarks = cropLandmarks();
    const float middle = point(landmarks, 30).x;
    const float half = 0.5f * (point(landmarks, 16).x - point(landmarks, 0).x);
    cv::Mat face(side, side, CV_8UC3, cv::Scalar::all(127));
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const double a = (x - middle) / half;
            const double shade = 1.0 - 0.25 * a * a;
            const double lit = shade * std::exp(light * std::clamp(a, -1.5, 1.5));
            face.at<cv::Vec3b>(y, x) =
                cv::Vec3b(cv::saturate_cast<uchar>(110 * lit), cv::saturate_cast<uchar>(140 * lit),
                          cv::saturate_cast<uchar>(190 * lit));
        }
    cv::Mat outside(side, side, CV_8UC1, cv::Scalar(255));
    std::vector<cv::Point> outline;
    for (int i = 0; i <= 16; ++i)
        outline.emplace_back(point(landmarks, i));
    cv::Point2f forehead(middle, point(landmarks, 19).y - 60);
    outline.emplace_back(forehead);
    cv::fillPoly(outside, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(0));
    face.setTo(cv::Scalar::all(127), outside);
    for (const int eye : {36, 42}) {
        const cv::Point2f centre = 0.5f * (point(landmarks, eye) + point(landmarks, eye + 3));
        cv::ellipse(face, centre, cv::Size(14, 6), 0, 0, 360, cv::Scalar(40, 40, 40), cv::FILLED);
        cv::line(face, point(landmarks, eye == 36 ? 17 : 22), point(landmarks, eye == 36 ? 21 : 26),
                 cv::Scalar(50, 60, 70), 5);
    }
    cv::ellipse(face, point(landmarks, 62), cv::Size(26, 7), 0, 0, 360, cv::Scalar(70, 60, 170), cv::FILLED);
    if (glasses)
        cv::rectangle(face,
                      cv::Rect(static_cast<int>(middle + 0.3f * half), static_cast<int>(point(landmarks, 30).y),
                               static_cast<int>(0.3f * half), 12),
                      cv::Scalar(160, 60, 20), cv::FILLED);
    return face;
}

/// Mean colour of a patch on each cheek, at half the face's half-width from its middle.
std::pair<cv::Scalar, cv::Scalar> cheeks(const cv::Mat& face)
{
    const cv::Mat landmarks = cropLandmarks();
    const float middle = point(landmarks, 30).x;
    const float half = 0.5f * (point(landmarks, 16).x - point(landmarks, 0).x);
    const int y = static_cast<int>(point(landmarks, 30).y + 20);
    const auto patch = [&](float a) {
        return cv::mean(face(cv::Rect(static_cast<int>(middle + a * half) - 8, y, 16, 16)));
    };
    return {patch(-0.5f), patch(0.5f)};
}

double difference(const cv::Scalar& a, const cv::Scalar& b)
{
    cv::Mat pair(1, 2, CV_32FC3);
    pair.at<cv::Vec3f>(0) = cv::Vec3f(a[0], a[1], a[2]) / 255;
    pair.at<cv::Vec3f>(1) = cv::Vec3f(b[0], b[1], b[2]) / 255;
    cv::cvtColor(pair, pair, cv::COLOR_BGR2Lab);
    return cv::norm(pair.at<cv::Vec3f>(0) - pair.at<cv::Vec3f>(1));
}

TEST(FaceLight, ASideLightIsMeasuredOnTheSkinAndEvenedOut)
{
    const cv::Mat landmarks = cropLandmarks();
    for (const double light : {-0.45, -0.2, 0.2, 0.45}) {
        SCOPED_TRACE(light);
        cv::Mat face = syntheticFace(light);
        EXPECT_NEAR(measureSideLight(face, landmarks).at(0.5), light * 0.5, 0.04);
        const auto [leftBefore, rightBefore] = cheeks(face);
        EXPECT_GT(difference(leftBefore, rightBefore), 6);
        evenSideLight(face, landmarks);
        const auto [left, right] = cheeks(face);
        EXPECT_LT(difference(left, right), 2);
        // Each cheek comes out as the unlit face has it, hue and all.
        const auto [leftUnlit, rightUnlit] = cheeks(syntheticFace(0));
        EXPECT_LT(difference(left, leftUnlit), 3);
        EXPECT_LT(difference(right, rightUnlit), 3);
    }
}

TEST(FaceLight, AnEvenlyLitFaceAndWhatIsNotSkinAreLeftAlone)
{
    const cv::Mat landmarks = cropLandmarks();
    for (const bool glasses : {false, true}) {
        SCOPED_TRACE(glasses ? "a frame over one cheek" : "bare face");
        const cv::Mat face = syntheticFace(0, glasses);
        cv::Mat evened = face.clone();
        evenSideLight(evened, landmarks);
        EXPECT_LE(cv::norm(evened, face, cv::NORM_INF), 2);
    }
    // Without skin on both sides nothing is measured.
    const cv::Mat grey(side, side, CV_8UC3, cv::Scalar(200, 60, 30));
    EXPECT_EQ(measureSideLight(grey, landmarks).linear, 0);
    EXPECT_ANY_THROW(measureSideLight(grey, cv::Mat(10, 1, CV_32FC2)));
}

} // namespace
} // namespace vendrill
