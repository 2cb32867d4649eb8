#include "tarnwick/facial_capture.h"

#include "SyntheticHead.h"
#include "base/LibraryError.h"
#include "core/Mesh.h"
#include "resource_system/InstalledResources.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "rgbd_utils/SingleThread.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>

namespace {

TEST(FacialCapture, NullTrackersAndBadRequestsGiveNeutralResults)
{
    EXPECT_EQ(initializeMotionTracker(nullptr, 640, 480, false, nullptr), -100);
    MotionTrackerImage image{};
    EXPECT_FALSE(motionTrackerProcessFrame(nullptr, true, image));
    EXPECT_EQ(motionTrackerDrawFrame(nullptr, image), -100);
    EXPECT_EQ(initializeWebCamera(nullptr, 0), -100);
    EXPECT_FALSE(isWebCameraInitialized(nullptr));
    EXPECT_EQ(restartWebCamera(nullptr, 0), -100);
    EXPECT_EQ(getFrameFromWebCamera(nullptr, &image), -100);
    EXPECT_EQ(motionTrackerGetBlendshapesWeights(nullptr), nullptr);
    const MotionTrackerStats stats = motionTrackerGetStats(nullptr);
    EXPECT_EQ(stats.fps, 0);
    EXPECT_EQ(stats.frameTimeMs, 0);
    double position[3] = {7, 7, 7}, quaternion[4] = {7, 7, 7, 7};
    motionTrackerGetPose(nullptr, position, quaternion);
    EXPECT_THAT(position, testing::Each(0.0));
    EXPECT_THAT(quaternion, testing::Each(0.0));
    double tvec[3] = {7, 7, 7}, rvec[3] = {7, 7, 7};
    motionTrackerGetPoseVectors(nullptr, tvec, rvec);
    EXPECT_THAT(tvec, testing::Each(0.0));
    EXPECT_FALSE(motionTrackerGetLandmarksNearBoundary(nullptr));
    deleteMotionTracker(nullptr);

    EXPECT_EQ(createMotionTracker("model.ply", "blendshapes", nullptr), nullptr);
    EXPECT_EQ(vendrill::getLibraryError(), "Error occurred in native library. Error code: -1")
        << "a tracker needs landmark coefficients, which a model file lacks";
    EXPECT_EQ(createMotionTrackerFromFolder(nullptr), nullptr);
    EXPECT_EQ(createMotionTrackerFromFolder("/nonexistent/avatar/motion_capture"), nullptr);
    EXPECT_THAT(vendrill::getLibraryError(), testing::StartsWith("Error occurred in native library. Error code: -"));
}

/// An avatar's motion-capture folder made from the synthetic head, and enciphered face-capture resources.
class FacialCaptureRoad : public testing::Test {
protected:
    static void SetUpTestSuite() { vendrill::installParallelBackend(); }

    void SetUp() override
    {
        const std::string names = writeMotionCaptureFolder(SyntheticHead(), folder);
        test_support::writeFile(sources / "list.txt", names);

        // The built folder holds the face networks enciphered under stored names; carry their plain bytes over.
        vendrill::ResourceManagerFilesystem built(
            FACE_RESOURCES,
            std::make_unique<vendrill::ResourcePolicyEncrypted>(true, std::make_unique<vendrill::ResourceEncryptor>()));
        const auto stored = vendrill::InstalledResources::enciphered(resources.path());
        stored->putResource("motion_capture/list.txt", sources / "list.txt");
        for (const std::string name : {"dan1r.bin", "initLandmarks.csv"}) {
            test_support::writeFile(sources / name, built.getResource("face_analysis/" + name)->extractData());
            stored->putResource("face_analysis/" + name, sources / name);
        }
    }

    test_support::TemporaryDirectory folder;
    test_support::TemporaryDirectory sources;
    test_support::TemporaryDirectory resources;
};

/// The portrait scaled to 440 rows.
cv::Mat scaledPortrait()
{
    const cv::Mat portrait = cv::imread(test_support::hopperPortrait);
    cv::Mat scaled;
    cv::resize(portrait, scaled, cv::Size(), 440.0 / portrait.rows, 440.0 / portrait.rows, cv::INTER_AREA);
    return scaled;
}

/// A 640 x 480 grey picture with the scaled portrait `left` pixels from its left edge and 20 from its top.
cv::Mat onGrey(const cv::Mat& scaled, int left)
{
    cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    scaled.copyTo(picture(cv::Rect(left, 20, scaled.cols, scaled.rows)));
    return picture;
}

/// The pixels in which two frames of one layout differ; `toGrey` is the layout's conversion to grey.
cv::Mat changedPixels(const cv::Mat& after, const cv::Mat& before, int toGrey)
{
    cv::Mat differs;
    cv::absdiff(after, before, differs);
    cv::cvtColor(differs, differs, toGrey);
    return differs > 0;
}

TEST_F(FacialCaptureRoad, TracksATurnedRgbaFrameAndDrawsWhereTheCallerSeesTheFace)
{
    ASSERT_EQ(initializeFacialCaptureLib(resources.path().c_str()), 0);
    EXPECT_EQ(motionTrackerGetBlendshapesCount(), 51);
    EXPECT_STREQ(motionTrackerGetBlendshapeName(0), "shape0");
    EXPECT_EQ(motionTrackerGetBlendshapeName(51), nullptr);
    EXPECT_EQ(motionTrackerGetBlendshapeName(-1), nullptr);

    FaceTracker* tracker = createMotionTrackerFromFolder(folder.path().c_str());
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(motionTrackerGetBlendshapesWeights(tracker), nullptr);
    // This machine has no camera at such an index.
    EXPECT_EQ(initializeWebCamera(tracker, 97), -101);
    EXPECT_FALSE(isWebCameraInitialized(tracker));
    EXPECT_EQ(restartWebCamera(tracker, 97), -101);
    MotionTrackerImage untouched{};
    EXPECT_EQ(getFrameFromWebCamera(tracker, &untouched), -1);
    EXPECT_EQ(untouched.data, nullptr);
    // The preview shows the tracking mesh itself.
    std::filesystem::copy_file(folder / "motion_capture_submesh.ply", folder / "model.ply");
    const std::string recording = folder / "recordings/frames.avi";
    ASSERT_EQ(initializeMotionTracker(tracker, 640, 480, true, recording.c_str()), 0);

    // The camera delivers the picture turned a quarter counter-clockwise; a clockwise quarter makes it upright.
    const cv::Mat scaled = scaledPortrait();
    const int left = (640 - scaled.cols) / 2;
    const cv::Mat upright = onGrey(scaled, left);
    cv::Mat turned, rgba;
    cv::rotate(upright, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    cv::cvtColor(turned, rgba, cv::COLOR_BGR2RGBA);
    const cv::Mat before = rgba.clone();
    const MotionTrackerImage image{rgba.data, rgba.cols, rgba.rows, MOTION_TRACKER_RGBA, 90, 0, 0, {}};

    EXPECT_TRUE(motionTrackerProcessFrame(tracker, false, image));
    EXPECT_EQ(cv::norm(rgba, before, cv::NORM_INF), 0) << "without the overlay the caller's pixels stay";
    EXPECT_EQ(motionTrackerDrawFrame(tracker, image), 0);
    EXPECT_EQ(cv::norm(rgba, before, cv::NORM_INF), 0) << "the preview works on a copy";
    {
        // The recording holds the frames processed so far, upright, at the tracker's size.
        deleteMotionTracker(tracker);
        tracker = createMotionTrackerFromFolder(folder.path().c_str());
        ASSERT_EQ(initializeMotionTracker(tracker, 640, 480, false, nullptr), 0);
        cv::VideoCapture recorded(recording);
        ASSERT_TRUE(recorded.isOpened());
        EXPECT_EQ(recorded.get(cv::CAP_PROP_FRAME_WIDTH), 640);
        EXPECT_EQ(recorded.get(cv::CAP_PROP_FRAME_COUNT), 1);
    }
    EXPECT_TRUE(motionTrackerProcessFrame(tracker, true, image));
    EXPECT_GT(cv::norm(rgba, before, cv::NORM_INF), 0);
    // The dots lie on the face as the caller sees it: inside the turned portrait, not in its grey margin.
    const cv::Rect dots = cv::boundingRect(changedPixels(rgba, before, cv::COLOR_RGBA2GRAY));
    const cv::Rect portraitInTurned(20, 640 - (left + scaled.cols), scaled.rows, scaled.cols);
    EXPECT_EQ(dots & portraitInTurned, dots) << dots << " outside " << portraitInTurned;

    deleteMotionTracker(tracker);
    deinitializeFacialCaptureLib();
}

TEST_F(FacialCaptureRoad, TracksAMirroredRgbFrameDrawingOnlyDotsAndRefusesUnknownLayouts)
{
    ASSERT_EQ(initializeFacialCaptureLib(resources.path().c_str()), 0);
    FaceTracker* tracker = createMotionTrackerFromFolder(folder.path().c_str());
    ASSERT_NE(tracker, nullptr);
    // The preview shows the tracking mesh itself.
    std::filesystem::copy_file(folder / "motion_capture_submesh.ply", folder / "model.ply");
    ASSERT_EQ(initializeMotionTracker(tracker, 640, 480, true, nullptr), 0);
    const cv::Mat scaled = scaledPortrait();

    // The portrait near the left edge, mirrored left-right by the camera and sent as RGB: the caller's pixels are
    // only read, and the overlay adds nothing but green dots, on the face where the caller sees it, at the right.
    cv::Mat mirrored;
    cv::flip(onGrey(scaled, 40), mirrored, 1);
    cv::cvtColor(mirrored, mirrored, cv::COLOR_BGR2RGB);
    const cv::Mat mirroredBefore = mirrored.clone();
    const MotionTrackerImage mirroredImage{
        mirrored.data, mirrored.cols, mirrored.rows, MOTION_TRACKER_RGB, 0, 1, 0, {}};
    EXPECT_TRUE(motionTrackerProcessFrame(tracker, false, mirroredImage));
    EXPECT_EQ(cv::norm(mirrored, mirroredBefore, cv::NORM_INF), 0) << "an RGB frame is converted into a copy";
    ASSERT_TRUE(motionTrackerProcessFrame(tracker, true, mirroredImage));
    const cv::Mat drawn = changedPixels(mirrored, mirroredBefore, cv::COLOR_RGB2GRAY);
    ASSERT_GT(cv::countNonZero(drawn), 0);
    cv::Mat green;
    cv::inRange(mirrored, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), green);
    EXPECT_EQ(cv::countNonZero(drawn & ~green), 0) << "only the dots are drawn";
    const cv::Rect mirroredDots = cv::boundingRect(drawn);
    const cv::Rect portraitInMirrored(640 - 40 - scaled.cols, 20, scaled.cols, scaled.rows);
    EXPECT_EQ(mirroredDots & portraitInMirrored, mirroredDots) << mirroredDots << " outside " << portraitInMirrored;

    const float* weights = motionTrackerGetBlendshapesWeights(tracker);
    ASSERT_NE(weights, nullptr);
    double tvec[3], rvec[3], position[3], quaternion[4];
    motionTrackerGetPoseVectors(tracker, tvec, rvec);
    motionTrackerGetPose(tracker, position, quaternion);
    EXPECT_GT(tvec[2], 0.2);
    EXPECT_NEAR(position[0], tvec[0], 1e-12);
    EXPECT_NEAR(position[1], -tvec[1], 1e-12);
    EXPECT_NEAR(position[2], -tvec[2], 1e-12);
    const MotionTrackerStats stats = motionTrackerGetStats(tracker);
    EXPECT_GT(stats.frameTimeMs, 0);
    EXPECT_GT(stats.fps, 0) << "the rate spans the frames of every tracker";

    MotionTrackerImage unsupported = mirroredImage;
    unsupported.format = 4;
    EXPECT_FALSE(motionTrackerProcessFrame(tracker, false, unsupported));
    EXPECT_EQ(motionTrackerGetStats(tracker).frameTimeMs, stats.frameTimeMs) << "a refused frame is not counted";
    deleteMotionTracker(tracker);
    deinitializeFacialCaptureLib();
}

} // namespace
