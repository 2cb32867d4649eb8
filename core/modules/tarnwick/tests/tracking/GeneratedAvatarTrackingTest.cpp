// Live tracking through the exported functions, on generated avatars: clips rendered from one portrait's avatar with
// known motion and tracked with the other portrait's avatar folder, a real portrait moved about, and tracking beside
// a generation in one process. PLUMORA_TRACKING_FRAMES names a folder for the frames with the tracked landmarks.

#include "tarnwick/facial_capture.h"
#include "tarnwick/tarnwick.h"

#include "AvatarClip.h"
#include "IdleStream.h"
#include "core/Mesh.h"
#include "facial_motion_capture/FaceTracker.h"
#include "facial_motion_capture/FrameOrientation.h"
#include "facial_motion_capture/MotionCapturePostprocessor.h"
#include "io/ModelFormats.h"
#include "mesh_utils/Rendering.h"
#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

using vendrill::MotionCapturePoses;
using vendrill::MotionCapturePostprocessor;

namespace {

const std::string resources = test_support::buildPath("share/plumora/tarnwick_resources");

/// Both portraits' avatars, made once for the program by the example host.
class Avatars : public testing::Environment {
public:
    static std::string astronaut() { return folder_->path() + "/astronaut"; }
    static std::string hopper() { return folder_->path() + "/hopper"; }

    void SetUp() override
    {
        folder_ = new test_support::TemporaryDirectory;
        const std::string program = test_support::buildPath("bin/make_avatar");
        auto first = std::async(std::launch::async, [&] {
            return test_support::run({program, test_support::astronautPortrait, astronaut(), resources});
        });
        const test_support::CommandResult second =
            test_support::run({program, test_support::hopperPortrait, hopper(), resources});
        const test_support::CommandResult firstResult = first.get();
        ASSERT_EQ(firstResult.exitCode, 0) << firstResult.output;
        ASSERT_EQ(second.exitCode, 0) << second.output;
    }

    void TearDown() override { delete folder_; }

private:
    static inline test_support::TemporaryDirectory* folder_ = nullptr;
};

const auto* const avatars = testing::AddGlobalTestEnvironment(new Avatars);

/// Writes the frame with the tracked landmarks when PLUMORA_TRACKING_FRAMES names a folder.
void keepFrame(const std::string& name, const cv::Mat& frame)
{
    if (const char* folder = std::getenv("PLUMORA_TRACKING_FRAMES"))
        cv::imwrite(std::string(folder) + "/" + name + ".png", frame);
}

/// The head's turn as the clips count it: x pitch, y yaw, z roll in degrees, in a y-up frame.
cv::Vec3d eulerDegrees(const PoseRT& headInCamera)
{
    PoseRT flip;
    flip.setQuaternion(1, 0, 0, 0);
    const cv::Mat euler = (flip * headInCamera).getEuler();
    return cv::Vec3d(euler.at<double>(0), euler.at<double>(1), euler.at<double>(2)) / degree;
}

cv::Vec3d trackedAngles(FaceTracker* tracker)
{
    double tvec[3], rvec[3];
    motionTrackerGetPoseVectors(tracker, tvec, rvec);
    return eulerDegrees(PoseRT(cv::Mat(3, 1, CV_64F, rvec).clone(), cv::Mat(3, 1, CV_64F, tvec).clone()));
}

std::string lastError()
{
    char text[512] = {};
    getLastError(text, sizeof text);
    return text;
}

MotionTrackerImage imageOf(cv::Mat& bgr)
{
    return MotionTrackerImage{bgr.data, bgr.cols, bgr.rows, MOTION_TRACKER_BGR, 0, 0, 0, {}};
}

double correlation(const std::vector<double>& a, const std::vector<double>& b)
{
    const double n = static_cast<double>(a.size());
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ma += a[i] / n;
        mb += b[i] / n;
    }
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::sqrt(aa * bb);
}

/// The face-capture library started over the built resources, and one tracker made from an avatar folder.
class Tracking : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(initializeFacialCaptureLib(resources.c_str()), 0); }
    void TearDown() override
    {
        deleteMotionTracker(tracker);
        deinitializeFacialCaptureLib();
    }

    void startTracker(const std::string& folder)
    {
        tracker = createMotionTrackerFromFolder(folder.c_str());
        ASSERT_NE(tracker, nullptr) << lastError();
        ASSERT_EQ(initializeMotionTracker(tracker, 640, 480, false, nullptr), 0);
    }

    /// Tracks a copy of the frame, with the landmarks drawn into it.
    bool track(const cv::Mat& frame, cv::Mat* drawn = nullptr)
    {
        cv::Mat copy = frame.clone();
        const bool tracked = motionTrackerProcessFrame(tracker, drawn != nullptr, imageOf(copy));
        if (drawn)
            *drawn = copy;
        return tracked;
    }

    FaceTracker* tracker = nullptr;
};

/// A clip of known motion: each angle a sine, `amplitude` degrees, `cycles` times over the clip, at 30 frames a second.
struct KnownMotion {
    const char* name;
    int frames;
    cv::Vec3d amplitude;
    cv::Vec3d cycles;
};

// Each turn alone, then turns together as real heads make them: a nod while the head turns, and a roll besides. Every
// clip starts and ends at rest.
TEST_F(Tracking, KnownMotionOfOneAvatarFollowsThroughAnotherAvatarsFolder)
{
    const KnownMotion clips[] = {
        {"pitch", 60, {30, 0, 0}, {1, 0, 0}},
        {"yaw", 60, {0, 30, 0}, {0, 1, 0}},
        {"roll", 60, {0, 0, 30}, {0, 0, 1}},
        {"pitch_yaw", 90, {20, 30, 0}, {1, 2, 0}},
        {"pitch_yaw_roll", 90, {20, 30, 15}, {1, 2, 3}},
    };
    AvatarClip clip(Avatars::astronaut());
    startTracker(Avatars::hopper());
    const char* axisNames[] = {"pitch", "yaw", "roll"};
    for (const KnownMotion& motion : clips) {
        SCOPED_TRACE(motion.name);
        std::vector<double> truth[3], tracked[3];
        for (int i = 0; i < motion.frames; ++i) {
            HeadState state;
            for (int axis = 0; axis < 3; ++axis)
                state.angles[axis] = motion.amplitude[axis] * degree *
                                     std::sin(2 * std::numbers::pi * motion.cycles[axis] * i / motion.frames);
            cv::Mat drawn;
            ASSERT_TRUE(track(clip.render(state), &drawn)) << "frame " << i;
            if (i % 15 == 5)
                keepFrame(std::string("avatar_") + motion.name + std::to_string(i), drawn);
            const cv::Vec3d angles = trackedAngles(tracker);
            for (int axis = 0; axis < 3; ++axis) {
                truth[axis].push_back(state.angles[axis] / degree);
                tracked[axis].push_back(angles[axis]);
            }
        }
        for (int axis = 0; axis < 3; ++axis) {
            if (motion.amplitude[axis] == 0)
                continue;
            SCOPED_TRACE(axisNames[axis]);
            const std::vector<double>&t = truth[axis], &r = tracked[axis];
            double error = 0;
            for (size_t i = 0; i < t.size(); ++i)
                error += std::abs(r[i] - t[i]) / static_cast<double>(t.size());
            RecordProperty(std::string(motion.name) + "_" + axisNames[axis] + "_mean_error_degrees",
                           std::to_string(error));
            // The error split into an offset at rest and a gain on the turn, by least squares.
            double st = 0, sr = 0, stt = 0, str = 0;
            for (size_t i = 0; i < t.size(); ++i) {
                st += t[i];
                sr += r[i];
                stt += t[i] * t[i];
                str += t[i] * r[i];
            }
            const double n = static_cast<double>(t.size());
            const double gain = (n * str - st * sr) / (n * stt - st * st), offset = (sr - gain * st) / n;
            std::printf("%s clip, %s: mean error %.2f degrees, correlation %.2f, offset %.1f degrees, gain %.2f\n",
                        motion.name, axisNames[axis], error, correlation(t, r), offset, gain);
            // An offset that differs with the side the head is turned to belongs to the rendered avatar: mirrored
            // clips turn it over.
            if (motion.amplitude[1] != 0) {
                double sum[2] = {}, count[2] = {};
                for (size_t i = 0; i < t.size(); ++i)
                    if (const double yaw = truth[1][i]; std::abs(yaw) > 2) {
                        sum[yaw > 0] += r[i] - t[i];
                        ++count[yaw > 0];
                    }
                std::printf("%s clip, %s: offset %.1f degrees with the yaw below zero, %.1f above\n", motion.name,
                            axisNames[axis], sum[0] / count[0], sum[1] / count[1]);
            }
            EXPECT_GT(correlation(t, r), 0.8);
            // The pitch's error is nearly all an offset at rest (2.9 to 3.1 degrees with each avatar's own head
            // shape; any change of the avatars' textures moves it by a few tenths): the landmark network reads the two
            // painted faces a few degrees apart in pitch against their meshes; docs/tracking.md has the
            // measurements. The gain shows that the nod itself comes through whole.
            EXPECT_LT(error, 4);
            if (axis == 0) {
                EXPECT_GT(gain, 0.9);
            }
            // The sign of the turn, against the tracked head at rest.
            const double rest = r.front();
            for (size_t i = 0; i < t.size(); ++i)
                if (std::abs(t[i]) >= 2.0 / 3 * motion.amplitude[axis]) {
                    EXPECT_EQ(r[i] > rest, t[i] > 0) << "frame " << i << ": " << r[i] << " for " << t[i];
                }
        }
    }
}

// The brows raised and lowered with the head still, a second each: inner and outer brows up (2, 3, 4) against brows
// down (0, 1).
TEST_F(Tracking, RaisedBrowsOfOneAvatarRaiseTheBrowWeightsOfAnother)
{
    AvatarClip clip(Avatars::astronaut());
    startTracker(Avatars::hopper());
    const auto browScore = [](const float* w) { return w[2] + w[3] + w[4] - w[0] - w[1]; };
    std::vector<float> scores;
    constexpr int segment = 30;
    for (int i = 0; i < 4 * segment; ++i) {
        HeadState state;
        const float up = (i / segment) % 2 == 1 ? 1.f : 0.f;
        state.weights[2] = state.weights[3] = state.weights[4] = up;
        cv::Mat drawn;
        ASSERT_TRUE(track(clip.render(state), &drawn)) << "frame " << i;
        if (i % segment == segment - 1) {
            keepFrame("avatar_brows" + std::to_string(i), drawn);
            scores.push_back(browScore(motionTrackerGetBlendshapesWeights(tracker)));
            std::printf("brows %s: score %.2f\n", up > 0 ? "raised" : "rest", scores.back());
        }
    }
    EXPECT_GT(scores[1], scores[0] + 0.1) << "raised";
    EXPECT_LT(scores[2], scores[1] - 0.1) << "lowered";
    EXPECT_GT(scores[3], scores[2] + 0.1) << "raised again";
}

// The head turned 30 degrees either way with the brows still, tracked with the avatar's own folder: the brows stay
// where they are. Placed on the skin, the folder's brow points read brows down 0.20 and 0.25 on average over the
// turn and up to 0.71, against 0.02 and 0.08 while it only nodded. Since the sides of the head take the skin's
// colour (before, the hair's down to the jaw) they read 0.22 and 0.17, at most 0.38 (before 0.11 to 0.15).
TEST_F(Tracking, StillBrowsStayStillWhileTheHeadTurns)
{
    AvatarClip clip(Avatars::astronaut());
    startTracker(Avatars::astronaut());
    constexpr int frames = 60;
    double mean[2] = {}, most = 0;
    for (int i = 0; i < frames; ++i) {
        HeadState state;
        state.angles[1] = 30 * degree * std::sin(2 * std::numbers::pi * i / frames);
        cv::Mat drawn;
        ASSERT_TRUE(track(clip.render(state), &drawn)) << "frame " << i;
        if (i % 15 == 0)
            keepFrame("avatar_still_brows" + std::to_string(i), drawn);
        const float* weights = motionTrackerGetBlendshapesWeights(tracker);
        for (int k = 0; k < 2; ++k) {
            mean[k] += weights[k] / frames;
            most = std::max(most, static_cast<double>(weights[k]));
        }
    }
    std::printf("brows down while turning: mean %.2f and %.2f, at most %.2f\n", mean[0], mean[1], most);
    RecordProperty("turn_brows_down_mean", std::to_string((mean[0] + mean[1]) / 2));
    EXPECT_LT(mean[0], 0.26);
    EXPECT_LT(mean[1], 0.26);
    EXPECT_LT(most, 0.55);
}

/// The frame a camera gives when `orientation` makes `upright` of it: the mirrors and the turn undone.
cv::Mat asTheCameraGaveIt(const cv::Mat& upright, const vendrill::FrameOrientation& orientation)
{
    cv::Mat frame = upright.clone();
    if (orientation.verticalMirror)
        cv::flip(frame, frame, 0);
    if (orientation.horizontalMirror)
        cv::flip(frame, frame, 1);
    if (orientation.rotationAngle == 90)
        cv::rotate(frame, frame, cv::ROTATE_90_COUNTERCLOCKWISE);
    else if (orientation.rotationAngle == 180)
        cv::rotate(frame, frame, cv::ROTATE_180);
    else if (orientation.rotationAngle == 270)
        cv::rotate(frame, frame, cv::ROTATE_90_CLOCKWISE);
    return frame;
}

cv::Point2d mean(const std::vector<cv::Point2f>& points)
{
    cv::Point2d sum(0, 0);
    for (const cv::Point2f& p : points)
        sum += cv::Point2d(p);
    return sum / static_cast<double>(points.size());
}

// The landmark overlay while the head nods, its pitch read with the folder's nod set, in every layout a camera may
// send: the dots lie on the face where the caller sees it. Drawn at the reported pose, which takes the nod fit's
// pitch about the model's origin, they lay 20 to 25 pixels off it here, below the face as the head is upright.
TEST_F(Tracking, TheDrawnLandmarksLieOnTheFaceInEveryLayout)
{
    AvatarClip clip(Avatars::astronaut());
    startTracker(Avatars::hopper());
    const vendrill::FrameOrientation layouts[] = {
        {0, false, false}, {90, false, false}, {180, true, false}, {270, false, true}, {90, true, true}};
    for (const vendrill::FrameOrientation& layout : layouts) {
        SCOPED_TRACE(testing::Message() << layout.rotationAngle << " degrees, mirrors " << layout.horizontalMirror
                                        << layout.verticalMirror);
        // A still head, then the first half second of a nod of 30 degrees.
        constexpr int still = 10, nodding = 10;
        cv::Mat given, before;
        for (int i = 0; i < still + nodding; ++i) {
            HeadState state;
            state.angles[0] = 30 * degree * std::sin(2 * std::numbers::pi * std::max(0, i - still) / 60);
            const cv::Mat upright = clip.render(state);
            given = asTheCameraGaveIt(upright, layout);
            ASSERT_EQ(cv::norm(vendrill::orientFrame(given, layout), upright, cv::NORM_INF), 0);
            before = given.clone();
            MotionTrackerImage image = imageOf(given);
            image.rotationAngle = layout.rotationAngle;
            image.isHorizontalMirrored = layout.horizontalMirror;
            image.isVerticallyMirrored = layout.verticalMirror;
            ASSERT_TRUE(motionTrackerProcessFrame(tracker, true, image)) << "frame " << i;
        }
        if (layout.isIdentity())
            keepFrame("avatar_overlay", given);
        // Where the network found the face, in the caller's frame, against the middle of the dots (the model's points,
        // which lack most of the jaw's; the two middles lie within about a pixel).
        std::vector<cv::Point2f> found;
        for (const cv::Point2f& p : tracker->landmarks())
            found.push_back(vendrill::toOriginalFrame(p, given.size(), layout));
        cv::Mat changed;
        cv::absdiff(given, before, changed);
        cv::cvtColor(changed, changed, cv::COLOR_BGR2GRAY);
        std::vector<cv::Point> dots;
        cv::findNonZero(changed, dots);
        ASSERT_FALSE(dots.empty());
        cv::Point2d dotsMiddle(0, 0);
        for (const cv::Point& p : dots)
            dotsMiddle += cv::Point2d(p) / static_cast<double>(dots.size());
        EXPECT_LT(cv::norm(dotsMiddle - mean(found)), 6) << dotsMiddle << " against " << mean(found);
    }
}

/// A real portrait in a 640 x 480 frame, moved and turned in the picture plane about the face.
class PortraitFrames {
public:
    explicit PortraitFrames(const char* path = test_support::hopperPortrait)
    {
        const cv::Mat portrait = cv::imread(path);
        cv::resize(portrait, scaled_, cv::Size(), 400.0 / portrait.rows, 400.0 / portrait.rows, cv::INTER_AREA);
    }

    /// `roll` in degrees, counter-clockwise as the picture is shown; `shift` in pixels.
    cv::Mat frame(double roll, cv::Point2d shift) const
    {
        cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar(96, 104, 112));
        const cv::Point2d faceCentre(scaled_.cols * 0.5, scaled_.rows * 0.4);
        cv::Mat turn = cv::getRotationMatrix2D(faceCentre, roll, 1);
        turn.at<double>(0, 2) += 320 - faceCentre.x + shift.x;
        turn.at<double>(1, 2) += 200 - faceCentre.y + shift.y;
        cv::warpAffine(scaled_, canvas, turn, canvas.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        return canvas;
    }

private:
    cv::Mat scaled_;
};

TEST_F(Tracking, RollOfARealPortraitFollowsWhileItMoves)
{
    startTracker(Avatars::astronaut());
    const PortraitFrames portrait;
    ASSERT_TRUE(track(portrait.frame(0, {0, 0})));
    const double rest = trackedAngles(tracker)[2];
    double error = 0;
    constexpr int frames = 100;
    for (int i = 0; i < frames; ++i) {
        const double phase = 2 * std::numbers::pi * i / frames;
        const double roll = 25 * std::sin(phase);
        cv::Mat drawn;
        ASSERT_TRUE(track(portrait.frame(roll, {60 * std::sin(2 * phase), 30 * std::cos(phase) - 30}), &drawn))
            << "frame " << i;
        if (i % 25 == 0)
            keepFrame("portrait_roll" + std::to_string(i), drawn);
        error += std::abs(trackedAngles(tracker)[2] - rest - roll) / frames;
    }
    std::printf("roll of the moving portrait: mean error %.1f degrees\n", error);
    RecordProperty("portrait_roll_mean_error_degrees", std::to_string(error));
    EXPECT_LT(error, 4);
}

/// Rotation vector to the clips' angles, in degrees.
cv::Vec3d rotationDegrees(const double* rvec)
{
    PoseRT pose;
    pose.setRvec(rvec[0], rvec[1], rvec[2]);
    const cv::Mat euler = pose.getEuler();
    return cv::Vec3d(euler.at<double>(0), euler.at<double>(1), euler.at<double>(2)) / degree;
}

// The mixer as the application runs it: after each tracked frame, on a clock of 30 frames a second, with a still idle
// animation, so that the mixed head angles are the filtered tracked ones.
TEST_F(Tracking, MixedHeadAnglesOfAStillPortraitShakeLessThanAThirdOfADegreeUnderNoise)
{
    startTracker(Avatars::astronaut());
    std::istringstream still(idleStream(30, {}, {{0, 0, 0}}, {{}}));
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    MotionCapturePostprocessor mixer(IdleAnimator(still, now, 7), [&now] { return now; });
    mixer.addFacialMotionTracker(tracker);

    const cv::Mat frame = PortraitFrames().frame(0, {0, 0});
    std::mt19937 random(5);
    std::vector<cv::Vec3d> mixed;
    for (int i = 0; i < 90; ++i) {
        cv::Mat noisy(frame.size(), CV_16SC3);
        cv::randn(noisy, 0, 3);
        cv::Mat shaken;
        cv::add(frame, noisy, shaken, cv::noArray(), CV_8UC3);
        ASSERT_TRUE(track(shaken)) << "frame " << i;
        mixer.pushFacialMotionCaptureFrame();
        now += std::chrono::milliseconds(33);
        std::vector<float> coeffs(66);
        MotionCapturePoses poses;
        mixer.getCurrentState(coeffs.data(), poses, true);
        // The face's weight has faded in after half a second; the filters settle over the second after.
        if (i >= 45)
            mixed.push_back(rotationDegrees(poses.head));
    }
    for (int axis = 0; axis < 3; ++axis) {
        double low = 1e9, high = -1e9;
        for (const cv::Vec3d& angles : mixed) {
            low = std::min(low, angles[axis]);
            high = std::max(high, angles[axis]);
        }
        std::printf("axis %d: mixed angle from %.3f to %.3f degrees\n", axis, low, high);
        EXPECT_LT(high - low, 0.3) << "axis " << axis;
    }
}

/// The middle of the face's inner points (brows, eyes, nose and mouth) that the tracker found in its last frame.
cv::Point2d innerMiddle(FaceTracker* tracker)
{
    const std::vector<cv::Point2f>& points = tracker->landmarks();
    cv::Point2d middle(0, 0);
    for (size_t k = 17; k < points.size(); ++k)
        middle += cv::Point2d(points[k]) / static_cast<double>(points.size() - 17);
    return middle;
}

// Each portrait held still, tracked with each avatar's folder: a head read tilted at rest tilts the avatar for the
// whole call. The face is put in the frame's middle, where a user sits before the camera: a still face above it is
// read turned down by the angle at which the camera sees it (4 and 8 degrees for the two faces placed as the other
// tests place them), as the avatar made from the photo, which takes the photo for a front view, is not. The pitch at
// rest depends on the avatar's own face as much as on the portrait's, so it is recorded; turn and roll must rest near
// level. Both portraits rest chin-up even with their own avatar's folder (12 and 17 degrees), whose points read the
// avatar's own front view level (within 2 degrees), because the photo does not look like its avatar seen from the
// front. The avatar's paint keeps the mean head's proportions, onto which the photo is stretched: from the eyes to the
// nose tip 0.61 of the eye distance (the crop's canonical face 0.51, the photos 0.50 and 0.55), from the eyes to the
// chin 1.83 (1.80; 1.54 and 1.67). A rigid face reads the shorter face as the chin raised: fitted rigidly to the
// photos' points, the nod points read 18 and 19 degrees chin-up, and 7 and 12 when they may also be stretched up and
// down, which they then are to 0.86 and 0.92 of their height. Much of the astronaut's is her smile, which her paint no
// longer has: with it taken out of the photo as the paint's was, she rests 7 degrees nearer level.
TEST_F(Tracking, RestingAnglesOfStillPortraits)
{
    for (const auto& [portraitName, portrait] :
         {std::pair{"hopper", test_support::hopperPortrait}, std::pair{"astronaut", test_support::astronautPortrait}})
        for (const auto& [folderName, folder] :
             {std::pair{"hopper", Avatars::hopper()}, std::pair{"astronaut", Avatars::astronaut()}}) {
            const PortraitFrames frames(portrait);
            deleteMotionTracker(tracker);
            startTracker(folder);
            ASSERT_TRUE(track(frames.frame(0, {0, 0}))) << portraitName << " with " << folderName;
            const cv::Point2d offCentre = innerMiddle(tracker) - cv::Point2d(320, 240);
            const cv::Mat frame = frames.frame(0, -offCentre);
            deleteMotionTracker(tracker);
            startTracker(folder);
            cv::Mat drawn;
            for (int i = 0; i < 10; ++i)
                ASSERT_TRUE(track(frame, &drawn)) << portraitName << " with " << folderName;
            keepFrame(std::string("rest_") + portraitName + "_" + folderName, drawn);
            EXPECT_LT(cv::norm(innerMiddle(tracker) - cv::Point2d(320, 240)), 2)
                << portraitName << " with " << folderName;
            const cv::Vec3d angles = trackedAngles(tracker);
            std::printf("%s portrait with the %s folder: pitch %.1f yaw %.1f roll %.1f degrees\n", portraitName,
                        folderName, angles[0], angles[1], angles[2]);
            RecordProperty(std::string(portraitName) + "_with_" + folderName + "_pitch_degrees",
                           std::to_string(angles[0]));
            EXPECT_LT(std::abs(angles[1]), 5) << portraitName << " with " << folderName;
            EXPECT_LT(std::abs(angles[2]), 5) << portraitName << " with " << folderName;
        }
}

// Where a still face rests must not depend on where the tracking started: from a fresh start, or after the tracker
// followed the avatar's own head pitched down or up. Grace Hopper's portrait with her own folder meets the nod fit's
// shallowest valley, where pitch trades with the vertical shift and the brows: a heavily damped first fit, whose
// small steps were held back, left it at -10 degrees from a fresh start, against -17 to -18 after a motion.
TEST_F(Tracking, AStillPortraitRestsAtOnePitchWhereverTheTrackingStarts)
{
    AvatarClip clip(Avatars::hopper());
    const cv::Mat still = PortraitFrames().frame(0, {0, 0});
    std::vector<double> rests;
    for (const double startPitch : {std::numeric_limits<double>::quiet_NaN(), -30.0, 25.0}) {
        deleteMotionTracker(tracker);
        startTracker(Avatars::hopper());
        if (!std::isnan(startPitch)) {
            HeadState state;
            state.angles[0] = startPitch * degree;
            const cv::Mat pitched = clip.render(state);
            for (int i = 0; i < 10; ++i)
                ASSERT_TRUE(track(pitched)) << "start " << startPitch << ", frame " << i;
        }
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(track(still)) << "start " << startPitch << ", frame " << i;
        rests.push_back(trackedAngles(tracker)[0]);
        std::printf("still portrait after a start at %.0f degrees: pitch %.1f degrees\n", startPitch, rests.back());
    }
    EXPECT_LT(*std::max_element(rests.begin(), rests.end()) - *std::min_element(rests.begin(), rests.end()), 2);
}

TEST_F(Tracking, AFaceThatLeavesIsFoundAgainSoonAfterItReturns)
{
    startTracker(Avatars::astronaut());
    const PortraitFrames portrait;
    const cv::Mat present = portrait.frame(0, {0, 0});
    const cv::Mat gone = portrait.frame(0, {700, 0});
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(track(present)) << "frame " << i;
    // Without a search the tracker fits its predicted box for a few frames, until the landmarks' motion or their
    // shrinking box sends it searching.
    int lostAfter = 0;
    while (lostAfter < 30 && track(gone))
        ++lostAfter;
    EXPECT_LE(lostAfter, 5) << "frames before the face counts as lost";
    for (int i = lostAfter + 1; i < 30; ++i)
        EXPECT_FALSE(track(gone)) << "frame " << i << " without the face";
    int waited = 0;
    while (waited < 30 && !track(present))
        ++waited;
    EXPECT_LT(waited, 15) << "frames from the return to the first tracked frame";
    std::printf("face lost after %d frames, found again %d frames after its return\n", lostAfter, waited);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(track(present)) << "frame " << i << " after the return";
}

/// The middle of a mask's set pixels, as a position (pixel j's centre at j + 0.5) in the frame that `offset` places it.
cv::Point2d maskMiddle(const cv::Mat& mask, cv::Point offset = {})
{
    const cv::Moments m = cv::moments(mask, true);
    return {offset.x + m.m10 / m.m00 + 0.5, offset.y + m.m01 / m.m00 + 0.5};
}

// The clip's renderer draws the head where the tracker's camera puts it, as the renderer that places a folder's points
// sees it through that camera: the silhouettes' middles lie within a twentieth of a pixel (0.003 at most measured).
// With the clip's principal point at (W - 1) / 2 they lay half a pixel apart across and down.
TEST(TrackingCamera, TheClipsRendererDrawsTheHeadWhereTheTrackersCameraSeesIt)
{
    AvatarClip clip(Avatars::astronaut());
    const cv::Size frame(640, 480);
    const PinholeCamera tracker(cv::Mat(vendrill::trackingCamera(fov2focal(45.f, frame.width), frame)), cv::Mat(),
                                PoseRT(), frame);
    vendrill::Mesh head;
    ASSERT_TRUE(quillet::loadModel(Avatars::astronaut() + "/model.ply", &head.vertices, nullptr, &head.faces, nullptr,
                                   nullptr, nullptr, nullptr));
    for (const cv::Vec3d& angles : {cv::Vec3d(0, 0, 0), cv::Vec3d(10, -25, 0), cv::Vec3d(-15, 20, 10)}) {
        HeadState state;
        state.angles = angles * degree;
        // A pixel is the head's where two backgrounds leave it alike: where the head covers its centre.
        clip.setBackground(0, 0, 0);
        const cv::Mat dark = clip.render(state);
        clip.setBackground(1, 1, 1);
        const cv::Mat light = clip.render(state);
        cv::Mat difference, drawn;
        cv::absdiff(dark, light, difference);
        cv::cvtColor(difference, difference, cv::COLOR_BGR2GRAY);
        cv::compare(difference, 128, drawn, cv::CMP_LT);
        cv::Rect rect(0, 0, 640, 480);
        cv::Mat placed;
        renderMesh(head, tracker, clip.pose(state), rect, &placed, nullptr, nullptr, nullptr);
        const cv::Point2d gap = maskMiddle(drawn) - maskMiddle(placed, rect.tl());
        std::printf("turned %.0f, %.0f, %.0f: the clip's head lies %.3f, %.3f pixels from the placing renderer's\n",
                    angles[0], angles[1], angles[2], gap.x, gap.y);
        EXPECT_LT(cv::norm(gap), 0.05) << angles;
        EXPECT_NEAR(cv::countNonZero(drawn), cv::countNonZero(placed), 0.01 * cv::countNonZero(placed)) << angles;
    }
}

/// CPU time of each thread of this process, in clock ticks.
std::map<int, long> threadTimes()
{
    std::map<int, long> times;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the name in parentheses: state is field 3, utime 14, stime 15.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long user = 0, system = 0;
        for (int k = 3; k <= 15 && fields >> field; ++k) {
            if (k == 14)
                user = std::stol(field);
            if (k == 15)
                system = std::stol(field);
        }
        times[std::atoi(entry->d_name)] = user + system;
    }
    closedir(tasks);
    return times;
}

/// The threads, other than `except`, that took at least 50 ms of processor time between the two readings.
int busyThreads(const std::map<int, long>& before, const std::map<int, long>& after, int except)
{
    const long ticks = std::max(1L, sysconf(_SC_CLK_TCK) / 20);
    int busy = 0;
    for (const auto& [thread, time] : after) {
        const auto earlier = before.find(thread);
        if (thread != except && time - (earlier == before.end() ? 0 : earlier->second) >= ticks)
            ++busy;
    }
    return busy;
}

/// Tracks a portrait on a thread of its own until told to stop; counts the frames and the tracked ones.
class TrackingThread {
public:
    explicit TrackingThread(const std::string& folder)
    {
        EXPECT_EQ(initializeFacialCaptureLib(resources.c_str()), 0);
        tracker_ = createMotionTrackerFromFolder(folder.c_str());
        EXPECT_NE(tracker_, nullptr);
        EXPECT_EQ(initializeMotionTracker(tracker_, 640, 480, false, nullptr), 0);
        thread_ = std::thread([this] {
            thread_id = static_cast<int>(gettid());
            const cv::Mat frame = PortraitFrames().frame(0, {0, 0});
            while (!stop_) {
                cv::Mat copy = frame.clone();
                tracked += motionTrackerProcessFrame(tracker_, false, imageOf(copy)) ? 1 : 0;
                ++frames;
            }
        });
        while (frames < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void stop()
    {
        stop_ = true;
        thread_.join();
        deleteMotionTracker(tracker_);
        deinitializeFacialCaptureLib();
    }

    std::atomic<int> frames = 0, tracked = 0, thread_id = 0;

private:
    FaceTracker* tracker_ = nullptr;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

int generate(const std::string& photo, const std::string& folder)
{
    TarnwickParams params{};
    params.type = HEAD_PIPELINE;
    params.photoPath = photo.c_str();
    params.outputDir = folder.c_str();
    return generateAvatar(&params, nullptr);
}

// A started tracker once made the whole process single-threaded; generation must keep the machine's cores, and each
// side must start and stop whatever the other does.
TEST(TrackingBesideGeneration, EitherStartsAndStopsFirstAndGenerationKeepsTheCores)
{
    const unsigned cores = std::thread::hardware_concurrency();
    test_support::TemporaryDirectory scratch;

    // Tracking starts first and stops while the generation runs.
    auto tracking = std::make_unique<TrackingThread>(Avatars::hopper());
    ASSERT_EQ(initTarnwick("tarnwick_tracking_tests", resources.c_str()), 0);
    auto before = threadTimes();
    auto generation =
        std::async(std::launch::async, [&] { return generate(test_support::astronautPortrait, scratch / "first"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const int framesBeside = tracking->frames;
    tracking->stop();
    EXPECT_EQ(generation.get(), 0) << lastError();
    auto after = threadTimes();
    EXPECT_EQ(tracking->tracked, tracking->frames);
    EXPECT_GT(framesBeside, 3);
    if (cores >= 4) {
        EXPECT_GE(busyThreads(before, after, tracking->thread_id), 3) << "threads that worked on the generation";
    }
    EXPECT_EQ(releaseTarnwick(), 0);

    // Generation starts first; tracking starts during it and stops after it has ended.
    ASSERT_EQ(initTarnwick("tarnwick_tracking_tests", resources.c_str()), 0);
    before = threadTimes();
    generation =
        std::async(std::launch::async, [&] { return generate(test_support::hopperPortrait, scratch / "second"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tracking = std::make_unique<TrackingThread>(Avatars::astronaut());
    EXPECT_EQ(generation.get(), 0) << lastError();
    after = threadTimes();
    EXPECT_EQ(releaseTarnwick(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tracking->stop();
    EXPECT_EQ(tracking->tracked, tracking->frames);
    if (cores >= 4) {
        EXPECT_GE(busyThreads(before, after, tracking->thread_id), 3) << "threads that worked on the generation";
    }
    for (const char* run : {"first", "second"})
        EXPECT_TRUE(std::filesystem::exists(scratch / (std::string(run) + "/model.gltf"))) << run;
}

} // namespace
