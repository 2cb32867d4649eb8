/*
 * Checks a face model's projection, fitting error and drawing on a synthetic head for which the
 * right answers can be worked out by hand. The fixture puts the head 0.5 in front of a 640 x 480
 * camera with one brow and the jaw moved. Its helper turns the model's own projection into
 * detections, so the error is zero until a known shift is added. The drawing tests set pose and
 * weights directly, then read single pixels or compare whole images.
 */
#include "facial_motion_capture/AnimationState.h"
#include "SyntheticHead.h"

#include <gmock/gmock.h>
#include <opencv2/imgproc.hpp>

#include <array>

namespace {

using vendrill::AnimationState;

constexpr int width = 640;
constexpr int height = 480;

class State : public testing::Test {
protected:
    State()
    {
        const cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
        state.camera = PinholeCamera(K, cv::Mat(), PoseRT(), cv::Size(width, height));
        pose.setQuaternion(1, 0, 0, 0);
        pose.setTvec(0.01, -0.02, 0.5);
        weights[SyntheticHead::browLeft] = 0.6;
        weights[SyntheticHead::jawOpen] = 0.4;
    }

    /// The detected landmarks where the model's land at `pose` and `weights`, moved by `shift`.
    void detectModelLandmarks(cv::Point2f shift)
    {
        std::vector<cv::Point2f> projected;
        state.projectLandmarks(state.camera, pose, std::vector<float>(weights.begin(), weights.end()).data(),
                               projected);
        // Landmarks without a counterpart in the model stay far outside the picture. If the goal
        // read one of them, its mean would jump by thousands instead of staying near 0.
        state.detectedLandmarks.assign(68, cv::Point2f(-1000, -1000));
        for (size_t i = 0; i < projected.size(); ++i)
            state.detectedLandmarks[static_cast<size_t>(state.validLandmarkIndices[i])] = projected[i] + shift;
    }

    SyntheticHead head;
    // Declared after `head`, which it is built from, because members are initialised in
    // declaration order.
    AnimationState state{head.vertices, head.blendshapes, head.faces, head.converter()};
    PoseRT pose;
    std::vector<double> weights = std::vector<double>(51, 0.0);
};

TEST_F(State, GoalIsTheMeanSquaredPixelErrorAndCountsEvaluations)
{
    detectModelLandmarks({0, 0});
    EXPECT_NEAR(state.computeGoal(pose, weights.data()), 0, 1e-8);
    // The state is left at the pose and weights it was asked about.
    EXPECT_NEAR(cv::norm(state.headPose.tvec, pose.tvec), 0, 1e-12);
    EXPECT_FLOAT_EQ(state.blendshapeWeights[SyntheticHead::jawOpen], 0.4f);

    // Each landmark is off by (3, -4) and contributes 9 + 16 = 25. The mean runs over landmarks;
    // over coordinates it would be 12.5.
    detectModelLandmarks({3, -4});
    const std::vector<float> floats(weights.begin(), weights.end());
    EXPECT_NEAR(state.computeGoal(pose, floats.data()), 25, 1e-3);

    // A different pose moves the model landmarks away from the detections.
    PoseRT moved = pose;
    // Moving 0.02 sideways at a depth of 0.5 shifts the model by about 500 * 0.02 / 0.5 = 20
    // pixels. The detections still carry (3, -4), so the error is near 17 * 17 + 4 * 4 = 305.
    moved.setTvec(0.03, -0.02, 0.5);
    EXPECT_GT(state.computeGoal(moved, weights.data()), 100);
    // Only the three computeGoal calls count; the helper's projections do not.
    EXPECT_EQ(state.evaluationCount, 3);
}

TEST_F(State, OptimiserObjectiveIsTheGoalAtItsPoseAndWeights)
{
    detectModelLandmarks({1.5f, 0.5f});
    // The optimiser's vector holds the rotation vector, the translation and then the 51 weights,
    // 57 values in all, so weight k sits at 6 + k.
    std::vector<double> x = {
        pose.rvec.at<double>(0), pose.rvec.at<double>(1), pose.rvec.at<double>(2), 0.012, -0.018, 0.49};
    x.insert(x.end(), weights.begin(), weights.end());
    x[6 + SyntheticHead::browRight] = 0.3;

    const double viaOptimiser = vendrill::my_f(static_cast<unsigned>(x.size()), x.data(), nullptr, &state);
    const cv::Mat rvec = (cv::Mat_<double>(3, 1) << x[0], x[1], x[2]);
    const cv::Mat tvec = (cv::Mat_<double>(3, 1) << x[3], x[4], x[5]);
    EXPECT_DOUBLE_EQ(viaOptimiser, state.computeGoal(PoseRT(rvec, tvec), x.data() + 6));
    // The shift alone gives 1.5 * 1.5 + 0.5 * 0.5 = 2.5; the changed pose and brow must show on
    // top of that.
    EXPECT_GT(viaOptimiser, 2.5);
    EXPECT_EQ(state.evaluationCount, 2);
}

TEST(CamPosMatrix, IsTheInverseOfTheCameraTransform)
{
    PoseRT pose;
    pose.setEuler(cv::Point3d(0.3, -0.5, 0.2));
    pose.setTvec(0.05, -0.1, 0.6);
    // cam_pos describes the camera as seen from the model, and qp2mat turns that back into the
    // model-to-camera matrix. The result is in single precision, hence the tolerance of 1e-5.
    const vendrill::cam_pos pos = vendrill::camPosFromPose(pose);
    cv::Matx44f matrix;
    vendrill::qp2mat(matrix, &pos);
    const cv::Matx44d expected(pose.getProjectiveMatrix());
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(matrix(r, c), expected(r, c), 1e-5) << r << ", " << c;
}

TEST_F(State, ProjectedLandmarksLandOnTheFaceOfTheFrameAsTheCameraGaveIt)
{
    state.headPose = pose;
    state.blendshapeWeights.assign(weights.begin(), weights.end());
    std::vector<cv::Point2f> projected;
    state.projectValidLandmarks(projected);
    ASSERT_FALSE(projected.empty());
    cv::Mat upright(height, width, CV_8UC4, cv::Scalar::all(0));
    state.drawProjectedLandmarks(upright, vendrill::FrameOrientation{});
    // The rightmost pixel of the first landmark's ring, read back.
    const cv::Point2f first = projected.front();
    EXPECT_EQ(upright.at<cv::Vec4b>(static_cast<int>(first.y), static_cast<int>(first.x) + 3),
              cv::Vec4b(0, 255, 0, 200));

    // Drawn into the frame before it was turned and mirrored, then made upright as the tracker makes it, the dots
    // are the upright drawing's own. The face sits off the centre, so a wrong turn or mirror shows.
    using vendrill::FrameOrientation;
    for (const FrameOrientation& o :
         {FrameOrientation{90}, FrameOrientation{180}, FrameOrientation{270}, FrameOrientation{0, true},
          FrameOrientation{0, false, true}, FrameOrientation{90, true}, FrameOrientation{270, true, true}}) {
        SCOPED_TRACE(testing::Message() << o.rotationAngle << " " << o.horizontalMirror << o.verticalMirror);
        // A quarter turn swaps the sides, so for 90 and 270 the untouched frame is 480 wide and
        // 640 high; 180 % 180 is 0 and keeps the size.
        const cv::Size original = o.rotationAngle % 180 ? cv::Size(height, width) : cv::Size(width, height);
        cv::Mat drawn(original, CV_8UC4, cv::Scalar::all(0));
        state.drawProjectedLandmarks(drawn, o);
        EXPECT_EQ(cv::norm(vendrill::orientFrame(drawn, o), upright, cv::NORM_INF), 0);
    }
    // The flags are the mirrors without a turn.
    cv::Mat flagged(height, width, CV_8UC4, cv::Scalar::all(0));
    cv::Mat oriented = flagged.clone();
    // The first flag is the vertical mirror, which is the last member of FrameOrientation, so the
    // two orders must not be confused.
    state.drawProjectedLandmarks(flagged, true, false);
    state.drawProjectedLandmarks(oriented, FrameOrientation{0, false, true});
    EXPECT_EQ(cv::norm(flagged, oriented, cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(flagged, upright, cv::NORM_INF), 0);
}

TEST_F(State, DebugLandmarksAreOpaqueOnAFrameWithAlpha)
{
    state.headPose = pose;
    state.blendshapeWeights.assign(weights.begin(), weights.end());
    std::vector<cv::Point2f> projected;
    state.projectValidLandmarks(projected);
    ASSERT_FALSE(projected.empty());
    // Coordinates are truncated: the centre becomes (40, 30), and a ring of radius 3 reaches
    // column 43 of row 30.
    state.detectedLandmarks = {cv::Point2f(40.5f, 30.5f)};
    for (const int type : {CV_8UC4, CV_8UC3}) {
        cv::Mat frame(height, width, type, cv::Scalar::all(0));
        state.drawLandmarks(frame);
        // For three channels the conversion allocates a new image and fills alpha with 255, so one
        // four-channel expectation serves both types.
        cv::Mat bgra = frame;
        if (type == CV_8UC3)
            cv::cvtColor(frame, bgra, cv::COLOR_BGR2BGRA);
        // The rightmost pixel of each ring: the detected point's in green, the fitted one's in blue.
        EXPECT_EQ(bgra.at<cv::Vec4b>(30, 43), cv::Vec4b(0, 255, 0, 255));
        const cv::Point2f first = projected.front();
        EXPECT_EQ(bgra.at<cv::Vec4b>(static_cast<int>(first.y), static_cast<int>(first.x) + 3),
                  cv::Vec4b(255, 0, 0, 255));
    }
}

TEST(MultiListDrawing, DrawsListKInColourK)
{
    cv::Mat image(100, 100, CV_8UC4, cv::Scalar::all(9));
    // The colour goes by a list's place among all 16, so the empty lists before 5 and 14 still
    // count.
    std::vector<std::vector<cv::Point2f>> lists(16);
    lists[5] = {cv::Point2f(20.7f, 20.2f)};
    lists[14] = {cv::Point2f(60, 60)};
    AnimationState::drawLandmarksMulti(image, lists);
    EXPECT_EQ(image.at<cv::Vec4b>(20, 23), cv::Vec4b(128, 255, 64, 0));
    EXPECT_EQ(image.at<cv::Vec4b>(60, 63), cv::Vec4b(255, 128, 160, 0));
    EXPECT_EQ(image.at<cv::Vec4b>(40, 40), cv::Vec4b(9, 9, 9, 9));
}

} // namespace
