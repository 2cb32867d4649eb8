#include "face_analysis/FaceDetector.h"

#include "base/Check.h"
#include "utils/utils2d.h"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <test_support/Files.h>

namespace vendrill {
namespace {

cv::Point2f centreOf(const cv::Rect& r)
{
    return {static_cast<float>(r.x) + 0.5f * static_cast<float>(r.width),
            static_cast<float>(r.y) + 0.5f * static_cast<float>(r.height)};
}

// The built-in classifier finds the portraits' faces where the reference detector does, in every orientation.
TEST(FaceDetector, findsThePortraitFacesInEveryOrientation)
{
    const FaceDetector detector;
    dlib::frontal_face_detector reference = dlib::get_frontal_face_detector();
    for (const std::string path : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_FALSE(photo.empty()) << path;
        cv::Mat grey;
        cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
        const std::vector<dlib::rectangle> expected = reference(dlib::cv_image<unsigned char>(grey));
        ASSERT_EQ(expected.size(), 1u) << path;
        const cv::Rect truth(static_cast<int>(expected[0].left()), static_cast<int>(expected[0].top()),
                             static_cast<int>(expected[0].width()), static_cast<int>(expected[0].height()));

        cv::Rect face;
        float score = -100;
        // Weak windows pass the threshold too (the astronaut's badge), so the most confident box is the face.
        ASSERT_TRUE(detector.detectConfidentFace(photo, face, &score, DeviceOrientation::landscapeLeft)) << path;
        EXPECT_LT(cv::norm(centreOf(face) - centreOf(truth)), 0.15 * truth.width) << face << truth;
        EXPECT_NEAR(face.width, truth.width, 0.25 * truth.width);
        EXPECT_GT(score, 0.f);

        // The sensor image of each orientation gives the same face, mapped back into the sensor image.
        for (const DeviceOrientation orientation :
             {DeviceOrientation::portrait, DeviceOrientation::portraitUpsideDown, DeviceOrientation::landscapeRight}) {
            cv::Mat sensor;
            deorientImage(photo, orientation, sensor);
            cv::Rect turned, back;
            ASSERT_TRUE(detector.detectConfidentFace(sensor, turned, nullptr, orientation));
            orientRectangle(turned, sensor.size(), orientation, back);
            EXPECT_LT(cv::norm(centreOf(back) - centreOf(face)), 3) << back << face;
        }
    }
}

TEST(FaceDetector, findsNothingWithoutAFaceAndFailsOnceReleased)
{
    FaceDetector detector;
    cv::Mat flat(240, 320, CV_8UC3, cv::Scalar(90, 120, 150));
    cv::Rect face(1, 2, 3, 4);
    EXPECT_FALSE(detector.detectCentralFace(flat, face, nullptr, DeviceOrientation::landscapeLeft));
    EXPECT_EQ(face, cv::Rect());
    EXPECT_EQ(detector.findCentralFaceIndex({100, 100}, {}), -1);
    EXPECT_EQ(detector.findCentralFaceIndex({100, 100}, {{0, 0, 10, 10}, {40, 40, 20, 20}, {41, 41, 18, 18}}), 1);

    detector.release();
    EXPECT_THROW(detector.detectCentralFace(flat, face, nullptr, DeviceOrientation::landscapeLeft), CheckFailure);
    detector.release();
}

} // namespace
} // namespace vendrill
