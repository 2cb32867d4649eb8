/*
 * Checks the steps that make a face photo upright, from pure geometry up to the whole preparation.
 * Synthetic landmarks with a known lean fix the sign and size of the alignment angle. Real
 * portraits then test the search over quarter turns, the alignment by detected landmarks, and
 * `preprocessImage`, which combines them with scaling and an optional colour correction. Photos
 * without a face are tested along the way, since outputs must then keep their earlier values or
 * the call must fail, depending on its arguments.
 */
#include "face_analysis/PhotoOrientation.h"

#include "base/Check.h"
#include "face_analysis/FaceDetector.h"
#include "faces/FaceAligner.h"
#include "faces/FaceColorTemperature.h"

#include <gtest/gtest.h>
#include <test_support/Files.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>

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
        // A landmark paired with itself lies on the axis, so both writes below hit the same point.
        // Other pairs stand 10 to 64 pixels to either side, varied so that the face is not a plain
        // ladder.
        const float dx = a == b ? 0.f : 10.f + static_cast<float>(i % 7) * 9.f;
        const float y = 60.f + static_cast<float>(i) * 4.5f;
        points[a] = {200.f - dx, y};
        points[b] = {200.f + dx, y};
    }
    for (cv::Point2f& p : points) {
        const double x = p.x - 200, y = p.y - 150;
        // With y pointing down, a point 90 below the centre and a lean of 10 degrees moves to x =
        // 200 + 90 * sin(10°), about 215.6.
        p = cv::Point2f(static_cast<float>(200 + x * std::cos(lean) + y * std::sin(lean)),
                        static_cast<float>(150 - x * std::sin(lean) + y * std::cos(lean)));
    }
    return points;
}

TEST(PhotoOrientation, pairsEveryLandmarkWithItsMirrorPartner)
{
    // Starts with a stale entry: if the function appended instead of replacing, the size would be
    // 42 and the indices below would be off by one.
    std::vector<std::pair<int, int>> pairs{{1, 1}};
    getCentralIndices(pairs);
    ASSERT_EQ(pairs.size(), 41u);
    EXPECT_EQ(pairs[8], std::make_pair(8, 8));
    EXPECT_EQ(pairs[20], std::make_pair(33, 33));
    EXPECT_EQ(pairs.back(), std::make_pair(66, 66));
    std::vector<cv::Point2f> line;
    getCentralLine(leaningFace(0), line);
    ASSERT_EQ(line.size(), 41u);
    // Without a lean, the midpoint of each pair is ((200 - dx) + (200 + dx)) / 2 = 200.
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
        // The angle is in radians and undoes the lean, so its sign is opposite: a lean of 10
        // degrees gives about -0.1745.
        EXPECT_NEAR(angle, -lean * CV_PI / 180, 1e-3) << lean;
        EXPECT_EQ(aligned.at<cv::Vec3b>(0, 0), cv::Vec3b(127, 127, 127)) << "an uncovered corner";
        // The drawn line now runs down one column.
        cv::Mat grey;
        cv::cvtColor(aligned, grey, cv::COLOR_BGR2GRAY);
        double lowest = 1e9, highest = -1e9;
        for (int y = 100; y < 200; ++y) {
            // The threshold keeps the white line and drops both the black ground and the fill of
            // 127. For a single row, m10 / m00 is the mean column of the kept pixels.
            const cv::Moments m = cv::moments(grey.row(y) > 200, true);
            ASSERT_GT(m.m00, 0) << y;
            lowest = std::min(lowest, m.m10 / m.m00);
            highest = std::max(highest, m.m10 / m.m00);
        }
        // Left at 10 degrees, the line would drift about 17 columns over these rows.
        EXPECT_LT(highest - lowest, 2.0) << lean;
    }
}

TEST(PhotoOrientation, findsTheTurnThatShowsTheFaceUpright)
{
    // The astronaut's suit holds a weak false face nearer the centre than her own, which must not win.
    for (const char* path : {test_support::hopperPortrait, test_support::astronautPortrait}) {
        const cv::Mat upright = cv::imread(path);
        ASSERT_FALSE(upright.empty());
        // -1 stands for no turn, because the OpenCV rotation codes start at 0.
        for (const int turn :
             std::initializer_list<int>{-1, cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_COUNTERCLOCKWISE}) {
            cv::Mat photo = upright.clone();
            if (turn >= 0)
                cv::rotate(upright, photo, turn);
            DeviceOrientation orientation = DeviceOrientation::unknown;
            cv::Mat oriented;
            cv::Rect face;
            ASSERT_TRUE(findFacePhotoOrientation(photo, &orientation, &oriented, &face)) << path << ' ' << turn;
            // Has to stop the test on a mismatch, as `cv::norm` throws for images of different
            // sizes.
            ASSERT_EQ(oriented.size(), upright.size()) << path << ' ' << turn;
            // Quarter turns only move pixels, so the result must match the upright portrait
            // exactly, without a tolerance.
            EXPECT_EQ(cv::norm(oriented, upright, cv::NORM_INF), 0)
                << path << ' ' << turn << " " << static_cast<int>(orientation);
            // `&` intersects rectangles; the intersection equals `face` exactly when `face` lies
            // wholly inside. The bounds are those of `photo`, not of `oriented`.
            EXPECT_TRUE((cv::Rect(0, 0, photo.cols, photo.rows) & face) == face)
                << "the face lies in the photo as given";
            if (turn < 0) {
                EXPECT_EQ(orientation, DeviceOrientation::landscapeLeft) << "the orientation that keeps the pixels";
            }
        }
    }
    // Preset to a value the search should not leave by chance: on failure the output must stay
    // untouched. Null is accepted for the other outputs.
    DeviceOrientation orientation = DeviceOrientation::faceUp;
    EXPECT_FALSE(
        findFacePhotoOrientation(cv::Mat(200, 200, CV_8UC3, cv::Scalar(90, 90, 90)), &orientation, nullptr, nullptr));
    EXPECT_EQ(orientation, DeviceOrientation::faceUp);
}

/// The portrait turned about its centre by `degrees` (counter-clockwise on screen), corners grey.
cv::Mat turned(const cv::Mat& image, double degrees)
{
    // Pixel centres have whole coordinates, so the middle of 512 columns is 255.5. The canvas
    // keeps its size, so turned corners are cut off.
    const cv::Point2f centre((image.cols - 1) * 0.5f, (image.rows - 1) * 0.5f);
    cv::Mat out;
    cv::warpAffine(image, out, cv::getRotationMatrix2D(centre, degrees, 1.0), image.size(), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(127, 127, 127));
    return out;
}

// The aligner's landmarks find the tilt of a turned portrait within 2 degrees; a photo without a face is handed back
// as it is.
TEST(PhotoOrientation, alignsAPortraitByItsLandmarks)
{
    const FaceAligner aligner;
    const cv::Mat portrait = cv::imread(test_support::hopperPortrait);
    double upright = 0;
    cv::Mat aligned;
    // Measures the portrait's own tilt first; the loop subtracts it so that only the added turn is
    // compared.
    alignFaceImageVertically(aligner, portrait, nullptr, aligned, &upright);
    for (const double degrees : {12.0, -12.0}) {
        double angle = 0;
        alignFaceImageVertically(aligner, turned(portrait, degrees), nullptr, aligned, &angle);
        // A counter-clockwise turn moves the lower end of the face to the right, as a positive
        // lean does above, so the sign is again negative. 0.035 radians is about 2 degrees.
        EXPECT_NEAR(angle - upright, -degrees * CV_PI / 180, 0.035) << degrees;
    }

    const cv::Mat flat(300, 300, CV_8UC3, cv::Scalar(90, 120, 150));
    double angle = 7;
    alignFaceImageVertically(aligner, flat, nullptr, aligned, &angle);
    // The output shares the input's buffer instead of holding a copy, so writing to one would
    // change the other. The preset angle also survives.
    EXPECT_EQ(aligned.data, flat.data) << "the same pixels";
    EXPECT_EQ(angle, 7);
}

// Scaled to the shorter side, turned upright and aligned; a photo without a face is refused.
TEST(PhotoOrientation, preparesAPhoto)
{
    const FaceAligner aligner;
    const cv::Mat portrait = cv::imread(test_support::hopperPortrait); // 512 x 600
    cv::Mat photo;
    cv::rotate(portrait, photo, cv::ROTATE_90_CLOCKWISE);
    preprocessImage(photo, aligner, ImagePreprocessingParams{});
    // 960 / 512 = 1.875, and 600 * 1.875 = 1125.
    EXPECT_EQ(photo.size(), cv::Size(960, 1125)) << "upright and scaled by 960 / 512";
    // Turned upright and aligned, it is the upright portrait aligned, up to resampling in another order.
    cv::Mat scaled, expected;
    cv::resize(portrait, scaled, photo.size());
    alignFaceImageVertically(aligner, scaled, nullptr, expected, nullptr);
    const auto meanDifference = [&](const cv::Mat& other) {
        // Mean absolute difference per channel value, as the image has three channels.
        return cv::norm(photo, other, cv::NORM_L1) / static_cast<double>(photo.total() * 3);
    };
    // A bare upper limit would depend on the picture. Comparing with the unaligned portrait makes
    // the test fail if the alignment step is skipped, since `photo` would then be close to
    // `scaled`.
    EXPECT_LT(meanDifference(expected), 0.5 * meanDifference(scaled));
    if (const char* folder = std::getenv("PLUMORA_TEST_PICTURES"))
        cv::imwrite(std::string(folder) + "/prepared_portrait.png", photo);

    cv::Mat flat(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
    try {
        // The fourth argument decides what a missing face means: `true` fails the call, `false`
        // lets it go on with the photo unturned.
        preprocessImage(flat, aligner, 960, true, cv::Scalar(127, 127, 127), false);
        FAIL();
    } catch (const CheckFailure& failure) {
        // Depends on the text of the check, so renaming the checked variable in the library breaks
        // this test.
        EXPECT_NE(std::string(failure.what()).find("isImageOrientationFound"), std::string::npos);
    }
    preprocessImage(flat, aligner, 960, false, cv::Scalar(127, 127, 127), false);
    // The shorter side, 480, becomes 960, so the longer one doubles to 1280. `cv::Size` takes the
    // width first, the `cv::Mat` constructor the rows.
    EXPECT_EQ(flat.size(), cv::Size(1280, 960)) << "enlarged too";
    EXPECT_EQ(flat.at<cv::Vec3b>(0, 0), cv::Vec3b(90, 120, 150)) << "no face: not turned";
}

// The colour correction moves the skin of a tinted portrait towards the reference temperature.
TEST(PhotoOrientation, correctsTheColourTemperatureFromTheSkin)
{
    const FaceAligner aligner;
    cv::Mat portrait = cv::imread(test_support::hopperPortrait);
    // Makes the shorter side 960 already, so the later calls with 960 need no scaling. The face
    // box then still fits, and the exact comparison at the end is possible.
    cv::resize(portrait, portrait, cv::Size(960, 1125));
    cv::Rect face;
    ASSERT_TRUE(FaceDetector().detectCentralFace(portrait, face, nullptr, DeviceOrientation::unknown));
    std::vector<cv::Point> landmarks;
    aligner.detectLandmarks(portrait, face, DeviceOrientation::unknown, landmarks);
    const float given = computeFaceColorTemperature(portrait, face, DeviceOrientation::unknown, &landmarks);
    EXPECT_EQ(computeFaceColorTemperature(portrait, face, DeviceOrientation::unknown, nullptr), given)
        << "the built-in aligner finds the same landmarks";
    EXPECT_GT(given, 2500);
    EXPECT_LT(given, 9000);

    cv::Mat warm = portrait.clone();
    // Channel 0 is blue in OpenCV's order. Cutting it, for example from 200 to 140, makes the
    // picture yellower, which reads as a lower temperature.
    warm.forEach<cv::Vec3b>([](cv::Vec3b& pixel, const int*) { pixel[0] = cv::saturate_cast<uchar>(pixel[0] * 0.7); });
    const float before = computeFaceColorTemperature(warm, face, DeviceOrientation::unknown, nullptr);
    EXPECT_LT(before, given);
    cv::Mat corrected = warm.clone();
    preprocessImage(corrected, aligner, 960, false, cv::Scalar(127, 127, 127), true);
    const float after = computeFaceColorTemperature(corrected, face, DeviceOrientation::unknown, nullptr);
    std::printf("face temperature %.0f K, tinted %.0f K, corrected %.0f K\n", given, before, after);
    // Compares distances from 5000 K, so the correction may overshoot as long as it ends nearer
    // than it began.
    EXPECT_LT(std::abs(after - 5000), std::abs(before - 5000));

    cv::Mat plain = warm.clone();
    preprocessImage(plain, aligner, 960, false, cv::Scalar(127, 127, 127), false);
    cv::Mat alignedOnly;
    alignFaceImageVertically(aligner, warm, nullptr, alignedOnly, nullptr);
    // With the last argument false, the preparation must reduce to the alignment alone, bit for
    // bit.
    EXPECT_EQ(cv::norm(plain, alignedOnly, cv::NORM_INF), 0) << "no correction unless asked";
}

} // namespace
} // namespace vendrill
