/*
 * Compares FaceDetector with dlib's frontal face detector on two portraits, then checks its
 * failure results, the choice of a central face and the chin side of a box. Photos are turned into
 * the sensor image of each orientation, searched, and the boxes turned back for comparison.
 * ScannedFaceFinder keeps state between calls, so its test is one sequence of frames whose order
 * and number matter: found, held, lost, resting, found again.
 */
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

// Computed in float so that odd sizes keep their half pixel: x = 1 with width 3 gives 2.5.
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
        // Exactly one reference face is required, otherwise expected[0] might not be the
        // portrait's.
        ASSERT_EQ(expected.size(), 1u) << path;
        const cv::Rect truth(static_cast<int>(expected[0].left()), static_cast<int>(expected[0].top()),
                             static_cast<int>(expected[0].width()), static_cast<int>(expected[0].height()));

        cv::Rect face;
        // Starts far below zero so that the check for a positive score fails if the detector
        // leaves it unwritten.
        float score = -100;
        // Weak windows pass the threshold too (the astronaut's badge), so the most confident box is the face.
        ASSERT_TRUE(detector.detectConfidentFace(photo, face, &score, DeviceOrientation::landscapeLeft)) << path;
        // The tolerances scale with the face: for a reference 100 pixels wide, the centre may be
        // off by just under 15 pixels and the width by 25.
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
            // The detector answers in sensor coordinates; the box has to be turned upright before
            // it can be compared with `face`, which was found in the unturned photo.
            orientRectangle(turned, sensor.size(), orientation, back);
            EXPECT_LT(cv::norm(centreOf(back) - centreOf(face)), 3) << back << face;
        }
    }
}

TEST(FaceDetector, findsNothingWithoutAFaceAndFailsOnceReleased)
{
    FaceDetector detector;
    cv::Mat flat(240, 320, CV_8UC3, cv::Scalar(90, 120, 150));
    // Filled beforehand to show that a failed search resets the box to empty.
    cv::Rect face(1, 2, 3, 4);
    EXPECT_FALSE(detector.detectCentralFace(flat, face, nullptr, DeviceOrientation::landscapeLeft));
    EXPECT_EQ(face, cv::Rect());
    EXPECT_EQ(detector.findCentralFaceIndex({100, 100}, {}), -1);
    // The second and third boxes share the centre (50, 50), as 40 + 20 / 2 = 41 + 18 / 2; the
    // expected index is that of the earlier and larger one.
    EXPECT_EQ(detector.findCentralFaceIndex({100, 100}, {{0, 0, 10, 10}, {40, 40, 20, 20}, {41, 41, 18, 18}}), 1);

    detector.release();
    EXPECT_THROW(detector.detectCentralFace(flat, face, nullptr, DeviceOrientation::landscapeLeft), CheckFailure);
    // A second release must be harmless.
    detector.release();
}

// With the tracker's settings a lost face is held for three frames, the next frame fails and starts a rest in which
// eight frames are not searched at all, faces or not; the frame after the rest is searched again.
TEST(ScannedFaceFinder, holdsALostFaceThenRests)
{
    ScannedFaceFinder finder({{0.2f, -0.5f, -0.2f}, 2, 10, 30});
    const cv::Mat portrait = cv::imread(test_support::hopperPortrait, cv::IMREAD_COLOR);
    // Same size as the portrait, so that only the content changes between frames.
    const cv::Mat flat(portrait.size(), CV_8UC3, cv::Scalar(90, 120, 150));
    cv::Rect face;
    std::vector<cv::Rect> found;
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(finder.findScannedFace(portrait, face, DeviceOrientation::landscapeLeft)) << frame;
        found.push_back(face);
    }
    EXPECT_EQ(found[1], found[0]) << "the search near the last face finds it again";
    EXPECT_GT(found[0].area(), 150 * 150);

    for (int held = 0; held < 3; ++held) {
        // A fresh box for each frame, so that equality proves the finder wrote the held face
        // itself.
        cv::Rect heldFace;
        EXPECT_TRUE(finder.findScannedFace(flat, heldFace, DeviceOrientation::landscapeLeft)) << held;
        EXPECT_EQ(heldFace, found[2]);
    }
    EXPECT_FALSE(finder.findScannedFace(flat, face, DeviceOrientation::landscapeLeft)) << "lost";
    // The portrait is shown during the rest because a search would find its face; a false result
    // here therefore means that no search took place.
    for (int resting = 0; resting < 8; ++resting)
        EXPECT_FALSE(finder.findScannedFace(portrait, face, DeviceOrientation::landscapeLeft)) << resting;
    EXPECT_TRUE(finder.findScannedFace(portrait, face, DeviceOrientation::landscapeLeft)) << "searched again";
    EXPECT_EQ(face, found[0]);

    finder.release();
    EXPECT_THROW(finder.findScannedFace(portrait, face, DeviceOrientation::landscapeLeft), CheckFailure);
}

TEST(FaceDetector, findsTheChinSideOfABox)
{
    struct Case {
        DeviceOrientation orientation;
        cv::Vec4i ends;
    };
    for (const Case& c : {Case{DeviceOrientation::portrait, {40, 20, 40, 60}},
                          Case{DeviceOrientation::portraitUpsideDown, {10, 20, 10, 60}},
                          Case{DeviceOrientation::landscapeLeft, {10, 60, 40, 60}},
                          Case{DeviceOrientation::faceUp, {10, 60, 40, 60}}}) {
        cv::Vec4i ends;
        // The box spans x from 10 to 40 and y from 20 to 60. Portrait expects its right edge (x =
        // 40), upside down its left edge (x = 10), and landscapeLeft and faceUp its bottom edge (y
        // = 60).
        findChinSideOfFaceRect({10, 20, 30, 40}, ends[0], ends[1], ends[2], ends[3], c.orientation);
        EXPECT_EQ(ends, c.ends) << static_cast<int>(c.orientation);
    }
}

} // namespace
} // namespace vendrill
