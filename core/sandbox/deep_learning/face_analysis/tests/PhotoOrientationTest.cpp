#include "face_analysis/PhotoOrientation.h"

#include <gtest/gtest.h>
#include <test_support/Files.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace vendrill {
namespace {

/// 68 points symmetric about the vertical line x = 200, then turned about (200, 150) so that the line's lower end
/// moves to the right by `lean` radians.
std::vector<cv::Point2f> leaningFace(double lean)
{
    std::vector<std::pair<int, int>> pairs;
    getCentralIndices(pairs);
    std::vector<cv::Point2f> points(68);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto [a, b] = pairs[i];
        const float dx = a == b ? 0.f : 10.f + static_cast<float>(i % 7) * 9.f;
        const float y = 60.f + static_cast<float>(i) * 4.5f;
        points[a] = {200.f - dx, y};
        points[b] = {200.f + dx, y};
    }
    for (cv::Point2f& p : points) {
        const double x = p.x - 200, y = p.y - 150;
        p = cv::Point2f(static_cast<float>(200 + x * std::cos(lean) + y * std::sin(lean)),
                        static_cast<float>(150 - x * std::sin(lean) + y * std::cos(lean)));
    }
    return points;
}

TEST(PhotoOrientation, pairsEveryLandmarkWithItsMirrorPartner)
{
    std::vector<std::pair<int, int>> pairs{{1, 1}};
    getCentralIndices(pairs);
    ASSERT_EQ(pairs.size(), 41u);
    EXPECT_EQ(pairs[8], std::make_pair(8, 8));
    EXPECT_EQ(pairs[20], std::make_pair(33, 33));
    EXPECT_EQ(pairs.back(), std::make_pair(66, 66));
    std::vector<cv::Point2f> line;
    getCentralLine(leaningFace(0), line);
    ASSERT_EQ(line.size(), 41u);
    for (const cv::Point2f& p : line)
        EXPECT_NEAR(p.x, 200.f, 1e-4);
}

TEST(PhotoOrientation, turnsTheSymmetryLineUpright)
{
    for (const double lean : {10.0, -10.0}) {
        const std::vector<cv::Point2f> points = leaningFace(lean * CV_PI / 180);
        std::vector<cv::Point2f> line;
        getCentralLine(points, line);
        cv::Mat image(300, 400, CV_8UC3, cv::Scalar(0, 0, 0));
        cv::line(image, line.front(), line.back(), cv::Scalar(255, 255, 255), 3);
        cv::Mat aligned;
        double angle = 0;
        alignFaceImageVertically(points, image, aligned, &angle, cv::Scalar(127, 127, 127));
        EXPECT_NEAR(angle, -lean * CV_PI / 180, 1e-3) << lean;
        EXPECT_EQ(aligned.at<cv::Vec3b>(0, 0), cv::Vec3b(127, 127, 127)) << "an uncovered corner";
        // The drawn line now runs down one column.
        cv::Mat grey;
        cv::cvtColor(aligned, grey, cv::COLOR_BGR2GRAY);
        double lowest = 1e9, highest = -1e9;
        for (int y = 100; y < 200; ++y) {
            const cv::Moments m = cv::moments(grey.row(y) > 200, true);
            ASSERT_GT(m.m00, 0) << y;
            lowest = std::min(lowest, m.m10 / m.m00);
            highest = std::max(highest, m.m10 / m.m00);
        }
        EXPECT_LT(highest - lowest, 2.0) << lean;
    }
}

TEST(PhotoOrientation, findsTheTurnThatShowsTheFaceUpright)
{
    const cv::Mat upright = cv::imread(test_support::hopperPortrait);
    ASSERT_FALSE(upright.empty());
    for (const int turn :
         std::initializer_list<int>{-1, cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_COUNTERCLOCKWISE}) {
        cv::Mat photo = upright.clone();
        if (turn >= 0)
            cv::rotate(upright, photo, turn);
        DeviceOrientation orientation = DeviceOrientation::unknown;
        cv::Mat oriented;
        cv::Rect face;
        ASSERT_TRUE(findFacePhotoOrientation(photo, &orientation, &oriented, &face)) << turn;
        ASSERT_EQ(oriented.size(), upright.size()) << turn;
        EXPECT_EQ(cv::norm(oriented, upright, cv::NORM_INF), 0) << turn << " " << static_cast<int>(orientation);
        EXPECT_TRUE((cv::Rect(0, 0, photo.cols, photo.rows) & face) == face) << "the face lies in the photo as given";
        if (turn < 0) {
            EXPECT_EQ(orientation, DeviceOrientation::landscapeLeft) << "the orientation that keeps the pixels";
        }
    }
    DeviceOrientation orientation = DeviceOrientation::faceUp;
    EXPECT_FALSE(
        findFacePhotoOrientation(cv::Mat(200, 200, CV_8UC3, cv::Scalar(90, 90, 90)), &orientation, nullptr, nullptr));
    EXPECT_EQ(orientation, DeviceOrientation::faceUp);
}

} // namespace
} // namespace vendrill
