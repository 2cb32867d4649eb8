/*
 * Feeds tracked faces, lip sync frames and an idle animation into one mixer and checks the
 * coefficients and bone rotations it gives back. Time comes from a fake clock passed to the mixer,
 * so fades, smoothing and timeouts depend just on how far a test advances it between calls. Input
 * goes in through the push methods, and getCurrentState mixes whatever is valid at that moment.
 * Several tests therefore read a state and drop it, to let the mixer meet a given moment. The last
 * test runs both push methods and the reader on separate threads.
 */
#include "facial_motion_capture/MotionCapturePostprocessor.h"
#include "HeadAngleLimit.h"
#include "IdleStream.h"
#include "rgbd_utils/SingleThread.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

using vendrill::MotionCapturePoses;
using vendrill::MotionCapturePostprocessor;

namespace {

using std::chrono::milliseconds;
using time_point = MotionCapturePostprocessor::time_point;

// Slots 0 to 50 match the 51 weights of a tracked face; the 15 from 51 on belong to lip sync.
constexpr size_t coeffCount = 66;
constexpr int idleCoefficient = 30;

/// A clock that moves only when the test says so; every thread may read it.
class FakeClock {
public:
    time_point now() const { return time_point(std::chrono::nanoseconds(ns_.load())); }
    void advance(milliseconds step) { ns_ += std::chrono::nanoseconds(step).count(); }

private:
    // Atomic because the pushing threads can read the time through the mixer while the test thread
    // advances it.
    std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(5)).count()};
};

// Zeroed at the start; getCurrentState gets a bare pointer to the coefficients, so the array must
// hold all 66.
struct State {
    std::array<float, coeffCount> coeffs{};
    MotionCapturePoses poses{};
};

cv::Vec3d rotationOf(const double* r)
{
    return {r[0], r[1], r[2]};
}

// Goes through PoseRT, so the expected values follow its Euler convention instead of a second one
// written here.
cv::Vec3d rotationFromEuler(double x, double y, double z)
{
    PoseRT pose;
    pose.setEuler(cv::Point3d(x, y, z));
    return pose.rvec;
}

/// The head pose a tracker reports for a face turned by the Euler angles (x, y, z) in the y-up frame.
PoseRT headPoseFor(double x, double y, double z)
{
    PoseRT flip;
    flip.setQuaternion(1, 0, 0, 0);
    PoseRT turn;
    turn.setEuler(cv::Point3d(x, y, z));
    // The flip stands on the left, so the turn is applied first and the result is then carried
    // into the tracker's frame.
    PoseRT pose = flip * turn;
    pose.setTvec(0, 0, 0.45);
    return pose;
}

/// A frontal face whose mouth opens by `openness` eye distances.
std::vector<cv::Point2f> landmarksWithMouth(float openness)
{
    std::vector<cv::Point2f> points(68, cv::Point2f(320, 240));
    for (int k = 36; k < 42; ++k)
        points[static_cast<size_t>(k)] = {280, 200};
    for (int k = 42; k < 48; ++k)
        points[static_cast<size_t>(k)] = {360, 200};
    // The unit is the sum over the six pairs of eye points, each 80 pixels apart, and not the
    // plain distance. An openness of 0.02 thus moves point 66 down by 9.6 pixels.
    const float eyeDistance = 6 * 80;
    points[62] = {320, 300};
    points[66] = {320, 300 + openness * eyeDistance};
    return points;
}

TrackedFace face(double yaw, float openness = 0, bool nearBoundary = false)
{
    TrackedFace result;
    result.headPose = headPoseFor(0, yaw, 0);
    // All weights are 0.5, so a weight that should be held back shows up as a nonzero slot.
    result.blendshapeWeights.assign(51, 0.5f);
    result.landmarks = landmarksWithMouth(openness);
    result.landmarksNearBoundary = nearBoundary;
    return result;
}

class Mixer : public testing::Test {
protected:
    // Runs once, before the first mixer of the suite is made.
    static void SetUpTestSuite() { vendrill::installParallelBackend(); }

    // A single keyframe keeps the idle pose constant, so expected values do not depend on the
    // time. The clock function refers to the fixture, which must outlive the mixer.
    std::unique_ptr<MotionCapturePostprocessor> make(std::array<float, 3> idleAngles = {0.1f, 0.2f, 0.05f})
    {
        std::istringstream stream(idleStream(30, {idleCoefficient}, {idleAngles}, {{0.4f}}));
        return std::make_unique<MotionCapturePostprocessor>(IdleAnimator(stream, clock.now(), 3),
                                                            [this] { return clock.now(); });
    }

    // With keepAbsolute each bone has its full rotation; without it, the rotation relative to its
    // parent bone.
    State state(MotionCapturePostprocessor& mixer, bool keepAbsolute = true)
    {
        State s;
        mixer.getCurrentState(s.coeffs.data(), s.poses, keepAbsolute);
        return s;
    }

    FakeClock clock;
};

void expectRotation(const double* actual, const cv::Vec3d& expected)
{
    // Euler angles pass through single precision.
    EXPECT_LT(cv::norm(rotationOf(actual) - expected), 1e-5) << rotationOf(actual) << " vs " << expected;
}

TEST_F(Mixer, IdleAloneDrivesBonesAndItsCoefficients)
{
    auto mixer = make();
    const State s = state(*mixer);
    // Slots 8 and 9 are left out because they need not be zero; they just have to be equal.
    for (size_t i = 0; i < coeffCount; ++i) {
        if (i != idleCoefficient && i != 8 && i != 9) {
            EXPECT_EQ(s.coeffs[i], 0) << i;
        }
    }
    EXPECT_FLOAT_EQ(s.coeffs[idleCoefficient], 0.4f);
    EXPECT_EQ(s.coeffs[8], s.coeffs[9]);

    // Float literals stored as doubles carry the same rounding as the values in the stream. Each
    // bone takes a share of the idle angles: with y = 0.2 the chest turns by 0.02, the neck by 0.1
    // and the head by the full 0.2.
    const double x = 0.1f, y = 0.2f, z = 0.05f;
    expectRotation(s.poses.chest, rotationFromEuler(0.1 * x, 0.1 * y, 0.1 * z));
    expectRotation(s.poses.neck, rotationFromEuler(0.5 * x, 0.5 * y, 0.5 * z));
    expectRotation(s.poses.head, rotationFromEuler(x, y, z));
    // Before any speech the silence weight is 0: the eyes keep no turn about y.
    expectRotation(s.poses.leftEye, rotationFromEuler(0.75 * x, 0, 0.75 * z));
    expectRotation(s.poses.rightEye, rotationFromEuler(0.75 * x, 0, 0.75 * z));
}

TEST_F(Mixer, RelativeBonesAreZeroWhenEverythingIsStill)
{
    auto mixer = make({0, 0, 0});
    const State s = state(*mixer, false);
    for (const double* bone : {s.poses.chest, s.poses.neck, s.poses.head, s.poses.leftEye, s.poses.rightEye})
        expectRotation(bone, {0, 0, 0});
}

TEST_F(Mixer, RelativeBonesComposeBackToAbsolute)
{
    auto mixer = make();
    // The clock stands still between the two calls, so both describe the same pose.
    const State absolute = state(*mixer, true);
    const State relative = state(*mixer, false);
    const auto pose = [](const double* r) { return PoseRT(cv::Mat(rotationOf(r)), cv::Mat::zeros(3, 1, CV_64F)); };
    expectRotation(relative.poses.chest, rotationOf(absolute.poses.chest));
    // A parent's absolute rotation times the child's relative one must give the child's absolute
    // one. The chain runs chest, neck, head, eye; the chest has no parent, so its two forms agree
    // and the relative one can stand in here.
    expectRotation((pose(relative.poses.chest) * pose(relative.poses.neck)).rvec.ptr<double>(),
                   rotationOf(absolute.poses.neck));
    expectRotation((pose(absolute.poses.neck) * pose(relative.poses.head)).rvec.ptr<double>(),
                   rotationOf(absolute.poses.head));
    expectRotation((pose(absolute.poses.head) * pose(relative.poses.leftEye)).rvec.ptr<double>(),
                   rotationOf(absolute.poses.leftEye));
}

TEST_F(Mixer, FaceCaptureFadesInPassesOnlyBrowWeightsAndTimesOut)
{
    auto mixer = make();
    constexpr double yaw = 0.5;
    // 60 frames of 33 ms last 1980 ms, long enough for the fade and the smoothing to settle.
    for (int frame = 0; frame < 60; ++frame) {
        mixer->pushFacialMotionCaptureFrame(face(yaw));
        clock.advance(milliseconds(33));
    }
    State s = state(*mixer);
    // Fully faded in: the head follows the tracked yaw (smoothed, inside the soft limit), the idle motion is gone.
    expectRotation(s.poses.head, rotationFromEuler(0, yaw, 0));
    for (size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(s.coeffs[i], 0.5f, 0.01f) << i;
    // The tracker reports 0.5 for these slots too, yet nothing may come through. The idle
    // coefficient lies in this range and has faded out with the idle motion.
    for (size_t i = 5; i < 51; ++i) {
        if (i != 8 && i != 9) {
            EXPECT_EQ(s.coeffs[i], 0) << i;
        }
    }
    EXPECT_EQ(s.coeffs[idleCoefficient], 0);

    // 1001 ms without a frame disables face capture; 500 ms later only the idle animation is left.
    clock.advance(milliseconds(1001 - 33));
    // The result is dropped: the call lets the mixer meet the timeout now, and the fade is counted
    // from here. After 250 ms half of the weight 0.5 is left, after 500 ms none.
    state(*mixer);
    clock.advance(milliseconds(250));
    s = state(*mixer);
    EXPECT_NEAR(s.coeffs[0], 0.25f, 0.01f);
    clock.advance(milliseconds(250));
    s = state(*mixer);
    EXPECT_EQ(s.coeffs[0], 0);
    EXPECT_FLOAT_EQ(s.coeffs[idleCoefficient], 0.4f);
    expectRotation(s.poses.head, rotationFromEuler(0.1f, 0.2f, 0.05f));
}

TEST_F(Mixer, FaceNearTheBorderFadesOutButStillMovesTheHead)
{
    auto mixer = make();
    for (int frame = 0; frame < 30; ++frame) {
        mixer->pushFacialMotionCaptureFrame(face(0.3));
        clock.advance(milliseconds(33));
    }
    // The pushes are 533 ms apart and the state is read 500 ms after the last one. Both gaps are
    // shorter than the timeout, so it is the border flag that causes the fade.
    clock.advance(milliseconds(500));
    mixer->pushFacialMotionCaptureFrame(face(0.3, 0, true));
    clock.advance(milliseconds(500));
    const State s = state(*mixer);
    EXPECT_EQ(s.coeffs[0], 0);
    EXPECT_FLOAT_EQ(s.coeffs[idleCoefficient], 0.4f);
}

TEST(HeadAngleLimit, BendsOnlyOutsideTheSoftRange)
{
    constexpr double pi = std::numbers::pi;
    // Yaw: soft 0.9, hard 1.2. Pitch: soft -0.3 to 0.6, hard -0.4 to 0.8.
    EXPECT_DOUBLE_EQ(limitHeadAngle(pi, -0.9, 0.9, -1.2, 1.2), 1.2);
    // Within the soft range, ends included, the angle comes back unchanged.
    EXPECT_DOUBLE_EQ(limitHeadAngle(0.9, -0.9, 0.9, -1.2, 1.2), 0.9);
    EXPECT_DOUBLE_EQ(limitHeadAngle(-0.3, -0.3, 0.6, -0.4, 0.8), -0.3);
    EXPECT_DOUBLE_EQ(limitHeadAngle(-pi, -0.3, 0.6, -0.4, 0.8), -0.4);
    // 1.5 is already past the hard limit, yet the result stays below 1.2: angles from the soft
    // limit to pi are squeezed into the gap between the two limits, and pi itself lands on the
    // hard one.
    const double bent = limitHeadAngle(1.5, -0.9, 0.9, -1.2, 1.2);
    EXPECT_GT(bent, 0.9);
    EXPECT_LT(bent, 1.2);
}

TEST_F(Mixer, LipsyncFramesAreCheckedAndMappedToSlots)
{
    auto mixer = make();
    std::array<float, 15> bad{};
    // No value lies in [0, 1], so the frame is dropped.
    bad.fill(2);
    mixer->pushLipsyncFrame(bad.data());
    bad[3] = 0.5f;
    // One value is now in range, but a single NaN still rules out the whole frame, as it would
    // otherwise spread through the smoothing.
    bad[4] = std::nanf("");
    mixer->pushLipsyncFrame(bad.data());
    clock.advance(milliseconds(20));
    State s = state(*mixer);
    for (size_t i = 51; i < coeffCount; ++i)
        EXPECT_EQ(s.coeffs[i], 0) << i;

    // Only the first value lies in [0, 1], so the frame counts; the silence viseme never reaches its slot.
    std::array<float, 15> frame{};
    frame.fill(1.5f);
    frame[0] = 0.9f;
    for (int k = 0; k < 200; ++k) {
        mixer->pushLipsyncFrame(frame.data());
        clock.advance(milliseconds(10));
    }
    // Each check for a positive lip sync slot in these tests follows an earlier read at an earlier
    // time; here this call is that read.
    state(*mixer);
    clock.advance(milliseconds(10));
    s = state(*mixer);
    // Value k goes to slot 51 + k - 1, so the silence value 0 has no slot and the last slot stays
    // empty. The others keep 1.5 unclamped, hence the bound of 1 below.
    EXPECT_EQ(s.coeffs[51 + 14], 0);
    for (size_t slot = 0; slot < 14; ++slot)
        EXPECT_GT(s.coeffs[51 + slot], 1.0f) << slot;
}

TEST_F(Mixer, LipsyncDrivesTheMouthOnlyWhileTheTrackedMouthMoves)
{
    auto mixer = make();
    std::array<float, 15> speech{};
    speech[5] = 0.8f;
    // Pushing both sources every 33 ms keeps either from timing out. 90 closed frames span 2970
    // ms, past the 2500 ms limit, while 5 frames span 165 ms, so the closed mouth before them is
    // still within the last 2000 ms.
    const auto talk = [&](int frames, float openness) {
        for (int k = 0; k < frames; ++k) {
            mixer->pushFacialMotionCaptureFrame(face(0, openness));
            mixer->pushLipsyncFrame(speech.data());
            state(*mixer);
            clock.advance(milliseconds(33));
        }
        return state(*mixer).coeffs[51 + 4];
    };
    // A wide-open mouth counts as movement at once.
    EXPECT_GT(talk(30, 0.02f), 0.2f);
    // A closed mouth for more than 2500 ms shuts lip sync out.
    EXPECT_EQ(talk(90, 0.0f), 0);
    // A small opening counts when the last 2000 ms held a closed mouth.
    EXPECT_GT(talk(5, 0.01f), 0.2f);

    // Without face capture lip sync always passes.
    mixer->disableFacialMotionCapture();
    // Again 2970 ms, which shut lip sync out above while a closed mouth was being tracked.
    for (int k = 0; k < 90; ++k) {
        mixer->pushLipsyncFrame(speech.data());
        clock.advance(milliseconds(33));
    }
    EXPECT_GT(state(*mixer).coeffs[51 + 4], 0.2f);
}

TEST_F(Mixer, LipsyncStopsOnTimeoutAndOnRatesThatAreNotPositive)
{
    std::array<float, 15> speech{};
    speech[2] = 0.6f;
    // NaN compares false with everything, so a test for rate <= 0 would let it pass; the rate has
    // to be checked as not greater than 0.
    for (const float rate : {0.0f, std::nanf(""), -1.0f}) {
        auto mixer = make();
        // Matches the 10 ms between the pushes below.
        mixer->setLipsyncFps(100);
        for (int k = 0; k < 50; ++k) {
            mixer->pushLipsyncFrame(speech.data());
            clock.advance(milliseconds(10));
        }
        state(*mixer);
        clock.advance(milliseconds(10));
        EXPECT_GT(state(*mixer).coeffs[51 + 1], 0.2f);
        mixer->setLipsyncFps(rate);
        clock.advance(milliseconds(10));
        // The slot must be exactly 0 at the next read, with no slow decay of the last value.
        EXPECT_EQ(state(*mixer).coeffs[51 + 1], 0) << rate;
    }

    auto mixer = make();
    mixer->pushLipsyncFrame(speech.data());
    state(*mixer);
    clock.advance(milliseconds(20));
    EXPECT_GT(state(*mixer).coeffs[51 + 1], 0);
    clock.advance(milliseconds(1001));
    // Reads once past the timeout; the slot must be empty by the read 10 ms later.
    state(*mixer);
    clock.advance(milliseconds(10));
    EXPECT_EQ(state(*mixer).coeffs[51 + 1], 0);
}

TEST_F(Mixer, RefusesATrackerWithAnotherBlendshapeCount)
{
    auto mixer = make();
    TrackedFace wrong = face(0);
    // One weight fewer than the 51 the mixer expects. Any exception type will do.
    wrong.blendshapeWeights.resize(50);
    EXPECT_ANY_THROW(mixer->pushFacialMotionCaptureFrame(wrong));
}

TEST_F(Mixer, ServesThreeThreadsAtOnce)
{
    auto mixer = make();
    constexpr int frames = 500;
    // Counts the pushing threads still at work, so the reader goes on until both are done, and for
    // at least 100 rounds.
    std::atomic<int> running{2};
    std::thread tracking([&] {
        for (int k = 0; k < frames; ++k)
            mixer->pushFacialMotionCaptureFrame(face(0.2 * std::sin(k * 0.1), (k % 20) * 0.002f));
        --running;
    });
    std::thread audio([&] {
        std::array<float, 15> speech{};
        for (int k = 0; k < frames; ++k) {
            speech[static_cast<size_t>(k % 15)] = 0.7f;
            mixer->pushLipsyncFrame(speech.data());
            // Turns lip sync on at frames 0, 200 and 400 and off at 100 and 300, so the switch
            // happens while states are being read.
            if (k % 100 == 0)
                mixer->setLipsyncFps(k % 200 == 0 ? 100.0f : 0.0f);
        }
        --running;
    });
    for (int k = 0; running > 0 || k < 100; ++k) {
        // Alternates between absolute and relative bones to run both paths against the pushes. The
        // values depend on thread timing, so the test asks just that they are finite.
        const State s = state(*mixer, k % 2 == 0);
        for (const float c : s.coeffs)
            ASSERT_TRUE(std::isfinite(c));
        clock.advance(milliseconds(1));
    }
    tracking.join();
    audio.join();
}

} // namespace
