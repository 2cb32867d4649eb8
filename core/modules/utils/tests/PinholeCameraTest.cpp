/*
 * Checks `PinholeCamera` in both directions, from points to pixels and from pixels to rays, mostly
 * by sending a result back through the opposite call. Two helpers supply the intrinsics and a
 * camera pose that most tests share. The remaining tests cover resizing, copying and the file
 * format, including that a failed read leaves the camera's image size as it was.
 */
#include "utils/PinholeCamera.h"

#include "base/Check.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>

namespace {

// Builds a new matrix on each call. That matters because `cv::Mat` copies share their data and
// `resize` changes the camera matrix in place. The focal lengths 500 and 510 differ so that
// mixed-up axes show.
cv::Mat intrinsics()
{
    return (cv::Mat_<double>(3, 3) << 500, 0, 319.5, 0, 510, 239.5, 0, 0, 1);
}

PoseRT someExtrinsics()
{
    PoseRT pose;
    pose.setRvec(0.1, -0.2, 0.05);
    pose.setTvec(0.3, 0.1, 2);
    return pose;
}

// The angle spans the image width measured between pixel centres: (640 - 1) / 2 / tan(30 degrees)
// = 319.5 / 0.57735 = 553.39. The principal point follows the same rule, 319.5 and 239.5, and `fy`
// is taken equal to `fx`.
TEST(PinholeCamera, FieldOfViewConstructor)
{
    const PinholeCamera camera(60.f, cv::Size(640, 480));
    double fx, fy, cx, cy;
    camera.getIntrinsicParameters(&fx, &fy, &cx, &cy);
    EXPECT_NEAR(fx, 553.39, 0.01);
    EXPECT_EQ(fx, fy);
    EXPECT_EQ(cx, 319.5);
    EXPECT_EQ(cy, 239.5);
    EXPECT_EQ(camera.distCoeffs.type(), CV_32FC1);
    EXPECT_EQ(camera.distCoeffs.total(), 5u);
    EXPECT_FALSE(camera.areExtrinsicsSet);
}

TEST(PinholeCamera, ProjectsLikeTheLibraryWithExtrinsicsFirstObjectPoseSecond)
{
    const cv::Mat D = (cv::Mat_<double>(5, 1) << 0.1, -0.05, 0.001, 0.002, 0.01);
    const PinholeCamera camera(intrinsics(), D, someExtrinsics(), cv::Size(640, 480));
    EXPECT_TRUE(camera.areExtrinsicsSet);
    PoseRT object;
    object.setRvec(0, 0.3, 0);
    object.setTvec(0, 0, 0.5);
    const std::vector<cv::Point3f> points{{0, 0, 0}, {0.1f, -0.2f, 0.3f}, {-0.3f, 0.2f, 0.1f}};
    // The old entry must be replaced, not kept in front of the new points.
    std::vector<cv::Point2f> projected{{1, 1}};
    camera.projectPoints(points, object, projected);

    // In this product the object pose acts first and the extrinsics second; the other order would
    // give different pixels.
    const PoseRT full = someExtrinsics() * object;
    std::vector<cv::Point2f> expected;
    cv::projectPoints(points, full.rvec, full.tvec, intrinsics(), D, expected);
    ASSERT_EQ(projected.size(), points.size());
    for (size_t i = 0; i < points.size(); ++i)
        EXPECT_LT(cv::norm(projected[i] - expected[i]), 1e-4);

    // With no points the output vector is emptied, but the jacobian keeps its single old element.
    cv::Mat jacobian = cv::Mat::ones(1, 1, CV_64FC1);
    camera.projectPoints({}, object, projected, jacobian);
    EXPECT_TRUE(projected.empty());
    EXPECT_EQ(jacobian.total(), 1u);
}

// The limit lies between 1e-16 and 1e-12. A pose below it counts as identity, so rounding noise
// does not turn on the extrinsics.
TEST(PinholeCamera, TinyExtrinsicsCountAsAbsent)
{
    PoseRT tiny;
    tiny.setTvec(1e-16, 0, 0);
    EXPECT_FALSE(PinholeCamera(intrinsics(), cv::Mat(), tiny, cv::Size(640, 480)).areExtrinsicsSet);
    tiny.setTvec(1e-12, 0, 0);
    const PinholeCamera set(intrinsics(), cv::Mat(), tiny, cv::Size(640, 480));
    EXPECT_TRUE(set.areExtrinsicsSet);
    std::vector<cv::Point3f> rays;
    // This overload returns rays without an origin, so a camera with extrinsics is refused; the
    // form with a third argument also gives the origin.
    EXPECT_THROW(set.reprojectPoints({{1, 1}}, rays), cv::Exception);
}

TEST(PinholeCamera, RaysAndTable)
{
    const PinholeCamera camera(intrinsics(), cv::Mat(), PoseRT(), cv::Size(640, 480));
    const cv::Point3f centre = camera.reprojectPoints(cv::Point2f(319.5f, 239.5f));
    EXPECT_LT(cv::norm(centre - cv::Point3f(0, 0, 1)), 1e-5);

    // The ray of a pixel projects back onto that pixel.
    const cv::Point3f ray = camera.reprojectPoints(cv::Point2f(100, 400));
    // The factor 3 is arbitrary: all points at positive depth along a ray land on the same pixel.
    EXPECT_LT(cv::norm(camera.projectPoints(ray * 3.f, PoseRT()) - cv::Point2f(100, 400)), 1e-3);

    // The plane is a*x + b*y + c*z + d = 0, so {0, 0, 1, -2} means z = 2, and the central ray (0,
    // 0, 1) meets it at (0, 0, 2).
    EXPECT_LT(
        cv::norm(camera.reprojectPointsOnTable(cv::Point2f(319.5f, 239.5f), {0, 0, 1, -2}) - cv::Point3f(0, 0, 2)),
        1e-5);
    // The plane x = 2 is parallel to the central ray. There is no intersection, and the answer is
    // NaN instead of an exception.
    EXPECT_TRUE(std::isnan(camera.reprojectPointsOnTable(cv::Point2f(319.5f, 239.5f), {1, 0, 0, -2}).x));

    // A NaN plane replaces the old content with one NaN point per image point, even on a distorted camera.
    const cv::Mat D = (cv::Mat_<float>(5, 1) << 0.1f, 0, 0, 0, 0);
    const PinholeCamera distorted(intrinsics(), D, someExtrinsics(), cv::Size(640, 480));
    // Three old points against two image points, so that leftovers as well as appending would show
    // in the size.
    std::vector<cv::Point3f> points{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    distorted.reprojectPointsOnTable({{1, 1}, {2, 2}}, {0, NAN, 1, 0}, points);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_TRUE(std::isnan(points[0].x) && std::isnan(points[1].z));
    std::vector<cv::Point3f> rays;
    EXPECT_THROW(distorted.reprojectPoints({{1, 1}}, rays), cv::Exception);
}

TEST(PinholeCamera, ReferenceRaysWithExtrinsics)
{
    const PinholeCamera camera(intrinsics(), cv::Mat(), someExtrinsics(), cv::Size(640, 480));
    std::vector<cv::Point3f> rays;
    cv::Point3f origin;
    camera.reprojectPoints({{100, 50}}, rays, origin);
    // A point along the ray from the camera centre projects back onto the pixel.
    const cv::Point3f onRay = origin + rays[0] * 2.f;
    EXPECT_LT(cv::norm(camera.projectPoints(onRay, PoseRT()) - cv::Point2f(100, 50)), 1e-3);
}

TEST(PinholeCamera, ReprojectsEveryPixelOfAFrameAtOnce)
{
    // A whole frame of pixels, as a renderer asks for, must give the same rays as one pixel at a time.
    const cv::Size size(64, 48);
    // Steps of 10 spread the 64 x 48 grid over the whole 640 x 480 image, up to pixel (630, 470).
    std::vector<cv::Point2f> pixels;
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            pixels.emplace_back(static_cast<float>(x * 10), static_cast<float>(y * 10));
    for (const PoseRT& extrinsics : {PoseRT(), someExtrinsics()}) {
        const PinholeCamera camera(intrinsics(), cv::Mat(), extrinsics, cv::Size(640, 480));
        std::vector<cv::Point3f> rays;
        cv::Point3f origin;
        camera.reprojectPoints(pixels, rays, origin);
        ASSERT_EQ(rays.size(), pixels.size());
        // Checks 32 of the 3072 pixels. As 97 shares no factor with 64, the samples fall in
        // changing columns instead of running down one.
        for (size_t i = 0; i < pixels.size(); i += 97) {
            std::vector<cv::Point3f> single;
            // This call overwrites `origin`, and the line after next uses the new value; it
            // belongs to the same camera, so it must fit `rays` as well.
            camera.reprojectPoints({pixels[i]}, single, origin);
            EXPECT_LT(cv::norm(rays[i] - single[0]), 1e-6) << i;
            EXPECT_LT(cv::norm(camera.projectPoints(origin + rays[i] * 2.f, PoseRT()) - pixels[i]), 1e-2) << i;
        }
    }
}

TEST(PinholeCamera, ResizeScalesInPlace)
{
    cv::Mat K = intrinsics();
    PinholeCamera camera(K, cv::Mat(), PoseRT(), cv::Size(640, 480));
    camera.resize(cv::Size(320, 240));
    EXPECT_EQ(K.at<double>(0, 2), 159.75);
    EXPECT_EQ(K.at<double>(1, 1), 255);
    EXPECT_EQ(camera.imageSize, cv::Size(320, 240));

    // A camera without an image size has nothing to scale from. Empty to empty is accepted as no
    // change, but any real size is refused.
    PinholeCamera empty(intrinsics(), cv::Mat(), PoseRT(), cv::Size());
    EXPECT_NO_THROW(empty.resize(cv::Size()));
    EXPECT_THROW(empty.resize(cv::Size(10, 10)), vendrill::CheckFailure);

    // Copying the camera must duplicate the matrix. The copy keeps 250, the halved 500, after the
    // original is changed.
    const PinholeCamera copy(camera);
    camera.cameraMatrix.at<double>(0, 0) = 1;
    EXPECT_EQ(copy.cameraMatrix.at<double>(0, 0), 250);
}

TEST(PinholeCamera, FileRoundTrip)
{
    test_support::TemporaryDirectory folder;
    const PinholeCamera camera(intrinsics(), cv::Mat(), someExtrinsics(), cv::Size(640, 480));
    camera.write(folder / "camera.yml");
    const PinholeCamera read(folder / "camera.yml");
    // Exact equality: the intrinsics must survive the way through text without rounding. The
    // inverse extrinsics get a small tolerance instead.
    EXPECT_EQ(cv::norm(read.cameraMatrix, camera.cameraMatrix), 0);
    EXPECT_EQ(read.distCoeffs.type(), CV_32FC1);
    EXPECT_EQ(read.imageSize, camera.imageSize);
    EXPECT_TRUE(read.areExtrinsicsSet);
    EXPECT_LT(cv::norm(read.invExtrinsicsRotation, camera.invExtrinsicsRotation), 1e-12);
    EXPECT_LT(cv::norm(read.invExtrinsics.tvec, camera.invExtrinsics.tvec), 1e-12);

    EXPECT_THROW(PinholeCamera(folder / "missing.yml"), cv::Exception);
}

TEST(PinholeCamera, ReadConvertsAndKeepsTheCameraOnBadFiles)
{
    test_support::TemporaryDirectory folder;
    // The matrix is stored as floats and the file has neither distortion nor pose, so this covers
    // both the conversion and the values that stay as they were.
    test_support::writeFile(folder / "float.yml", "%YAML:1.0\ncamera:\n"
                                                  "  K: !!opencv-matrix\n    rows: 3\n    cols: 3\n    dt: f\n"
                                                  "    data: [ 100, 0, 50, 0, 100, 40, 0, 0, 1 ]\n"
                                                  "  width: 101\n  height: 81\n");
    PinholeCamera camera(intrinsics(), cv::Mat(), someExtrinsics(), cv::Size(640, 480));
    camera.read(folder / "float.yml");
    double fx = 0;
    // Null pointers are accepted for values the caller does not want.
    camera.getIntrinsicParameters(&fx, nullptr, nullptr, nullptr);
    EXPECT_EQ(fx, 100);
    EXPECT_EQ(camera.imageSize, cv::Size(101, 81));
    EXPECT_TRUE(camera.areExtrinsicsSet) << "a file without a pose keeps the extrinsics";

    // The width and height in this file are valid, but the matrix is not 3 x 3. The size must
    // still be 101 x 81 afterwards, so nothing may be stored before the whole file has been
    // checked.
    test_support::writeFile(folder / "bad.yml", "%YAML:1.0\ncamera:\n  K: [ 1, 2, 3 ]\n  width: 7\n  height: 7\n");
    EXPECT_THROW(camera.read(folder / "bad.yml"), cv::Exception);
    EXPECT_EQ(camera.imageSize, cv::Size(101, 81));
    // Here the fault comes last: the size is good and the rotation vector has two numbers instead
    // of three. The earlier values must not stick.
    test_support::writeFile(folder / "badpose.yml", "%YAML:1.0\ncamera:\n  width: 7\n  height: 7\n"
                                                    "  pose:\n    rvec: [ 1, 2 ]\n    tvec: [ 1, 2, 3 ]\n");
    EXPECT_THROW(camera.read(folder / "badpose.yml"), cv::Exception);
    EXPECT_EQ(camera.imageSize, cv::Size(101, 81));
}

} // namespace
