/*
 * Runs the whole face tracker on real portraits with a synthetic head model, from loading its
 * files to handing results to the animation mixer and queuing preview jobs. A helper builds
 * temporary model and resource folders and registers a resource manager, which has to exist before
 * a tracker is set up. Each test then creates a tracker, calls initTracker and initCamera, and
 * feeds frames; every frame continues from the state the previous ones left. The tests cover
 * following and losing a face, the separate pitch fit, broken files and drawing.
 */
#include "facial_motion_capture/FaceTracker.h"
#include "IdleStream.h"
#include "SyntheticHead.h"
#include "core/Mesh.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "rgbd_utils/SingleThread.h"
#include "test_support/Files.h"
#include "test_support/Portraits.h"

#include <gmock/gmock.h>
#include <opencv2/calib3d.hpp>

#include <filesystem>
#include <fstream>
#include <numbers>
#include <numeric>

using test_support::portraitFrame;
using vendrill::MotionCapturePoses;
using vendrill::MotionCapturePostprocessor;

namespace {

constexpr double degree = std::numbers::pi / 180;

/// A motion-capture folder and a resource folder made from the synthetic head; the networks come from the built
/// face resources.
class TrackerFolder {
public:
    TrackerFolder()
    {
        const std::string names = writeMotionCaptureFolder(SyntheticHead(), folder);
        test_support::writeFile(resources / "motion_capture/list.txt", names);
        // The built face networks are stored enciphered; this folder holds plain files.
        vendrill::ResourceManagerFilesystem built(
            FACE_RESOURCES,
            std::make_unique<vendrill::ResourcePolicyEncrypted>(true, std::make_unique<vendrill::ResourceEncryptor>()));
        std::filesystem::create_directories(resources / "face_analysis");
        for (const char* file :
             {"facenet.bin", "danv2_stage1r.bin", "danv2_stage2r.bin", "danv2_mean_shape1.csv", "danv2_mean_shape2.csv",
              "danv2_config1.json", "danv2_config2.json", "dan1r.bin", "dan2r.bin", "initLandmarks.csv"})
            test_support::writeFile(resources / ("face_analysis/" + std::string(file)),
                                    built.getResource("face_analysis/" + std::string(file))->extractData());
        manager = std::make_shared<vendrill::ResourceManagerFilesystem>(resources.path(), nullptr);
        // Registers the plain-file manager globally. The networks are found through it and not
        // through a path given to the tracker, so this must precede the tracker's set-up.
        vendrill::ResourceManager::initializeResourceManager(manager);
    }
    // The body runs before the members are destroyed, so the manager is still alive while it is
    // unregistered. Tests declare this folder before their trackers, which therefore go first.
    ~TrackerFolder() { vendrill::ResourceManager::cleanResourceManager(manager.get()); }

    // Only the turning set's path is passed. A file named facial_landmarks_nods.bin in the same
    // folder is picked up when the tracker is created, so whether it exists at that moment decides
    // if the pitch gets its own fit.
    std::unique_ptr<FaceTracker> tracker(const std::string& landmarks = "facial_landmarks.bin") const
    {
        return std::make_unique<FaceTracker>(folder / "model.ply", folder / "blendshapes/base/mobile_51",
                                             folder / "model.ply", folder / "blendshapes/base/mobile_51",
                                             folder / "motion_capture_submesh.ply", folder / landmarks);
    }

    test_support::TemporaryDirectory folder;
    test_support::TemporaryDirectory resources;
    std::shared_ptr<vendrill::ResourceManager> manager;
};

// Holds no data: each test builds its own TrackerFolder, so files that one test removes or
// overwrites cannot affect another.
class Tracker : public testing::Test {
protected:
    static void SetUpTestSuite() { vendrill::installParallelBackend(); }
};

TEST_F(Tracker, TracksARealPortraitFollowsItsRollAndFindsItAgain)
{
    TrackerFolder folder;
    auto tracker = folder.tracker();
    ASSERT_TRUE(tracker->initTracker());
    tracker->initCamera(640, 480);

    cv::Mat frame = portraitFrame(0);
    ASSERT_TRUE(tracker->processFrame(frame));
    ASSERT_TRUE(tracker->processFrame(frame));
    const PoseRT upright = tracker->headPose();
    const cv::Vec3d t(upright.tvec);
    EXPECT_GT(t[2], 0.2);
    EXPECT_LT(t[2], 2.0);
    for (size_t k = 0; k < tracker->blendshapeCount(); ++k) {
        EXPECT_GE(tracker->blendshapeWeights()[k], 0);
        // Weights 0, 1, 8 and 9 may reach 2; the others stop at 1.
        EXPECT_LE(tracker->blendshapeWeights()[k], k == 0 || k == 1 || k == 8 || k == 9 ? 2 : 1);
    }

    // Turning the picture counter-clockwise on screen turns the head about the camera's z axis by minus that.
    for (int roll = 2; roll <= 12; roll += 2) {
        frame = portraitFrame(roll);
        ASSERT_TRUE(tracker->processFrame(frame)) << roll;
    }
    cv::Mat relative;
    // Now times the transpose of before gives the turn in the camera's axes; the reverse order
    // would give it in the head's. After 12 degrees of roll the z component should be about -0.21
    // radians, give or take 0.05.
    cv::Rodrigues(tracker->headPose().getRotationMatrix() * upright.getRotationMatrix().t(), relative);
    EXPECT_NEAR(relative.at<double>(2), -12 * degree, 3 * degree);

    // The face leaves: the predicted box is fitted for a few frames until the landmarks' motion or their shrinking
    // box sends the tracker searching. It is found again as soon as it comes back.
    cv::Mat empty(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    int fitted = 0;
    // The first refused frame ends the loop uncounted, and the limit of 10 keeps a tracker that
    // never lets go from looping forever.
    while (fitted < 10 && tracker->processFrame(empty))
        ++fitted;
    EXPECT_LE(fitted, 5);
    // One more blank frame shows that the tracker stays lost and does not find a face in plain
    // grey.
    EXPECT_FALSE(tracker->processFrame(empty));
    frame = portraitFrame(0);
    bool found = false;
    for (int k = 0; k < 15 && !found; ++k)
        found = tracker->processFrame(frame);
    EXPECT_TRUE(found);

    // The mixer reads the registered tracker's results: its head angles follow the tracked pose once faded in.
    std::istringstream idle(idleStream(30, {}, {{0, 0, 0}}, {{}}));
    auto now = std::chrono::steady_clock::now();
    // The mixer reads time from `now`, which only the loop below advances. The fade thus sees 40
    // steps of 33 ms, 1.32 s in all, however fast the test runs.
    MotionCapturePostprocessor mixer(IdleAnimator(idle, now, 1), [&now] { return now; });
    // The mixer gets a bare pointer while the test keeps ownership. Being declared later, the
    // mixer is destroyed before the tracker.
    mixer.addFacialMotionTracker(tracker.get());
    for (int k = 0; k < 40; ++k) {
        ASSERT_TRUE(tracker->processFrame(frame));
        mixer.pushFacialMotionCaptureFrame();
        now += std::chrono::milliseconds(33);
    }
    std::array<float, 66> coeffs{};
    MotionCapturePoses poses{};
    mixer.getCurrentState(coeffs.data(), poses, true);
    PoseRT flip;
    flip.setQuaternion(1, 0, 0, 0);
    // The flip is a half turn and so its own inverse: applied once more, it takes the camera's
    // convention out of the pose and leaves the head's own angles.
    const cv::Mat tracked = (flip * tracker->headPose()).getEuler();
    PoseRT mixed;
    mixed.setRvec(poses.head[0], poses.head[1], poses.head[2]);
    // The mixer gives a rotation vector, so both sides are compared as Euler angles. 0.02 radians
    // is a little over one degree.
    EXPECT_LT(cv::norm(mixed.getEuler() - tracked), 0.02);
}

// The pitch comes from a second fit with the nod set, which starts from the first fit's answer; the yaw, roll and
// place stay the first fit's. With a nod set equal to the turning set, the pose is the one tracked without it but for
// the pitch's last steps, however the head is rolled.
TEST_F(Tracker, ANodSetReadsThePitchAndKeepsTheRestOfThePose)
{
    TrackerFolder folder;
    // Created before the nod set is copied in, so this tracker has none; the second one, created
    // after the copy, does.
    auto plain = folder.tracker();
    std::filesystem::copy_file(folder.folder / "facial_landmarks.bin", folder.folder / "facial_landmarks_nods.bin");
    auto withNods = folder.tracker();
    for (FaceTracker* tracker : {plain.get(), withNods.get()}) {
        ASSERT_TRUE(tracker->initTracker());
        tracker->initCamera(640, 480);
    }
    PoseRT flip;
    flip.setQuaternion(1, 0, 0, 0);
    for (const double roll : {0.0, 8.0, 16.0, 24.0}) {
        // Each tracker gets its own pixels, so nothing one might write into its frame reaches the
        // other.
        cv::Mat first = portraitFrame(roll), second = first.clone();
        ASSERT_TRUE(plain->processFrame(first));
        ASSERT_TRUE(withNods->processFrame(second));
        const cv::Mat a = (flip * plain->headPose()).getEuler(), b = (flip * withNods->headPose()).getEuler();
        EXPECT_NEAR(a.at<double>(0), b.at<double>(0), 2 * degree) << roll;
        // Yaw, roll and place must agree to rounding on each of the four frames, although the
        // pitches may differ by up to 2 degrees. A second fit that altered more than the pitch
        // would show here.
        EXPECT_NEAR(a.at<double>(1), b.at<double>(1), 1e-9) << roll;
        EXPECT_NEAR(a.at<double>(2), b.at<double>(2), 1e-9) << roll;
        EXPECT_LT(cv::norm(plain->headPose().tvec - withNods->headPose().tvec), 1e-9) << roll;
    }
}

TEST_F(Tracker, FailsAtCreationOrSetUpWithoutItsFiles)
{
    TrackerFolder folder;
    EXPECT_THROW(folder.tracker("missing.bin"), std::runtime_error);
    // The nod set is optional, but one that is present and unreadable stops creation instead of
    // being ignored.
    test_support::writeFile(folder.folder / "facial_landmarks_nods.bin", "cut");
    EXPECT_ANY_THROW(folder.tracker());
    // Removed so that the next creation succeeds and the failure below can come only from the
    // missing shape.
    std::filesystem::remove(folder.folder / "facial_landmarks_nods.bin");
    std::filesystem::remove(folder.folder / "blendshapes/base/mobile_51/shape7.bin");
    auto tracker = folder.tracker();
    // Blendshapes are read at set-up, not at creation, so the missing shape shows only here, and
    // the tracker must not count as initialised afterwards.
    EXPECT_ANY_THROW(tracker->initTracker());
    EXPECT_FALSE(tracker->initialized());
}

} // namespace

TEST_F(Tracker, QueuesBoundedPreviewJobsWithoutTouchingItsOwnState)
{
    TrackerFolder folder;
    auto tracker = folder.tracker();
    ASSERT_TRUE(tracker->initTracker());
    tracker->initCamera(640, 480);
    cv::Mat frame = portraitFrame(0);
    const cv::Mat original = frame.clone();
    tracker->drawFrame(frame, true, 0);
    EXPECT_EQ(cv::norm(frame, original, cv::NORM_INF), 0) << "without the set-up nothing is drawn";

    // The preview shows the tracking mesh itself.
    std::filesystem::copy_file(folder.folder / "motion_capture_submesh.ply", folder.folder / "model.ply");
    // The mesh has to be in place by now. copy_file refuses an existing target, so model.ply was
    // absent until the copy: creating and setting up the tracker do without it.
    tracker->initializeDrawing();
    ASSERT_NE(tracker->previewRenderer(), nullptr);
    EXPECT_TRUE(tracker->check_draw_queue());
    ASSERT_TRUE(tracker->processFrame(frame));
    const std::vector<float> fitted(tracker->blendshapeWeights(),
                                    tracker->blendshapeWeights() + tracker->blendshapeCount());
    tracker->drawFrame(frame, false, 7);
    EXPECT_EQ(cv::norm(frame, original, cv::NORM_INF), 0) << "without the overlay the caller's frame stays";
    EXPECT_FALSE(tracker->check_draw_queue());
    // Exactly one job: the drawFrame call made before the drawing was set up queued nothing.
    EXPECT_EQ(tracker->queuedDrawJobs(), 1u);
    tracker->drawFrame(frame, false, 8);
    const std::vector<float> after(tracker->blendshapeWeights(),
                                   tracker->blendshapeWeights() + tracker->blendshapeCount());
    EXPECT_EQ(after, fitted) << "only the jobs' copies of the eye weights are boosted";

    tracker->drawFrame(frame, true, 9);
    EXPECT_GT(cv::norm(frame, original, cv::NORM_INF), 0) << "the overlay is drawn into the frame";
    // The network's landmarks are green; the fitted model's, blue, among them the one amid the face.
    const auto pure = [&](const cv::Vec3b& colour, const cv::Rect& area) {
        int count = 0;
        for (int y = area.y; y < area.y + area.height; ++y)
            for (int x = area.x; x < area.x + area.width; ++x)
                count += frame.at<cv::Vec3b>(y, x) == colour;
        return count;
    };
    const cv::Rect whole(0, 0, frame.cols, frame.rows);
    EXPECT_GT(pure(cv::Vec3b(0, 255, 0), whole), 0);
    const std::vector<cv::Point2f> model = tracker->fittedLandmarks();
    ASSERT_FALSE(model.empty());
    // The mean of the fitted landmarks marks the middle of the face; the landmark nearest to it is
    // searched for blue below.
    const cv::Point2f middle = std::accumulate(model.begin(), model.end(), cv::Point2f()) / double(model.size());
    const cv::Point2f inner = *std::min_element(model.begin(), model.end(), [&](const auto& a, const auto& b) {
        return cv::norm(a - middle) < cv::norm(b - middle);
    });
    // The 9 x 9 window reaches 4 pixels each way, enough to hold a ring of radius 3 around the
    // truncated centre.
    EXPECT_GT(pure(cv::Vec3b(255, 0, 0), cv::Rect(int(inner.x) - 4, int(inner.y) - 4, 9, 9)), 0);
    // With the three jobs already queued this asks for 43, far beyond the bound of 8.
    for (int i = 0; i < 40; ++i)
        tracker->drawFrame(frame, false, i);
    EXPECT_LE(tracker->queuedDrawJobs(), 8u) << "nothing takes jobs off, so the queue is bounded";
}
