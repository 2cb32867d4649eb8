#include "facial_motion_capture/HeadFit.h"
#include "SyntheticHead.h"
#include "rgbd_utils/SingleThread.h"
#include "rgbd_utils/rotations.h"

#include <gmock/gmock.h>
#include <opencv2/calib3d.hpp>

#include <numbers>
#include <random>

namespace {

using vendrill::AnimationState;
using vendrill::cam_pos;
using vendrill::FitCamera;
using vendrill::HeadFit;

constexpr double degree = std::numbers::pi / 180;
const FitCamera camera{639 / (2 * std::tan(22.5 * degree)), 320, 240};

/// Model to camera for a head turned by (pitch, yaw, roll) in the y-up frame, at `distance` in front of the camera.
PoseRT headPose(double pitch, double yaw, double roll, double distance = 0.5)
{
    PoseRT flip;
    flip.setQuaternion(1, 0, 0, 0);
    PoseRT turn;
    turn.setEuler(cv::Point3d(pitch, yaw, roll));
    PoseRT pose = flip * turn;
    pose.setTvec(0.01, -0.02, distance);
    return pose;
}

std::vector<double> landmarkWeights()
{
    std::vector<double> weights(68, 1.0);
    for (size_t k = 60; k < 68; ++k)
        weights[k] = 8;
    for (const size_t k : {37, 38, 40, 41, 43, 44, 46, 47})
        weights[k] = 10;
    return weights;
}

/// The 68 landmarks of the head seen at `pose` with `weights`, in pixels, with Gaussian noise.
std::vector<cv::Point2f> observe(const SyntheticHead& head, const PoseRT& pose, const std::vector<double>& weights,
                                 double noisePixels, std::mt19937& random)
{
    std::vector<cv::Point3f> shaped = head.vertices;
    for (size_t k = 0; k < weights.size(); ++k)
        for (size_t v = 0; v < shaped.size(); ++v)
            shaped[v] += static_cast<float>(weights[k]) * head.blendshapes[k][v];
    std::vector<cv::Point3f> landmarks;
    head.converter().convertLandmarks(shaped, landmarks);
    std::normal_distribution<double> noise(0, noisePixels);
    std::vector<cv::Point2f> pixels;
    const cv::Matx33d R = cv::Matx33d(pose.getRotationMatrix());
    const cv::Vec3d t(pose.tvec);
    for (const cv::Point3f& p : landmarks) {
        const cv::Vec3d X = R * cv::Vec3d(p.x, p.y, p.z) + t;
        pixels.emplace_back(static_cast<float>(camera.focalLength * X[0] / X[2] + camera.cx + noise(random)),
                            static_cast<float>(camera.focalLength * X[1] / X[2] + camera.cy + noise(random)));
    }
    return pixels;
}

/// The start pose of a frame after a lost face: a perspective-n-point solve on the neutral landmarks.
PoseRT solvePose(const AnimationState& state, const std::vector<cv::Point2f>& pixels)
{
    const std::vector<double> zeros(state.blendshapeCount(), 0.0);
    const std::vector<cv::Point3f> model = state.landmarksAt(zeros.data());
    std::vector<cv::Point2f> image;
    for (const int index : state.validLandmarkIndices)
        image.push_back(pixels[static_cast<size_t>(index)]);
    const cv::Matx33d K(camera.focalLength, 0, camera.cx, 0, camera.focalLength, camera.cy, 0, 0, 1);
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << std::numbers::pi + 0.1, 0, 0);
    cv::Mat tvec = (cv::Mat_<double>(3, 1) << 0, 0, 0.45);
    cv::solvePnP(model, image, K, cv::Mat::zeros(4, 1, CV_64F), rvec, tvec, true);
    return PoseRT(rvec, tvec);
}

class Fit : public testing::Test {
protected:
    static void SetUpTestSuite() { vendrill::installParallelBackend(); }

    SyntheticHead head;
    AnimationState state{head.vertices, head.blendshapes, head.faces, head.converter()};
    HeadFit fit{state, landmarkWeights()};
};

TEST_F(Fit, FindsPoseBrowsAndJawUnderPixelNoise)
{
    std::mt19937 random(5);
    for (const double yaw : {-30.0, -15.0, 0.0, 20.0, 30.0}) {
        const PoseRT truth = headPose(8 * degree, yaw * degree, -4 * degree);
        std::vector<double> trueWeights(51, 0.0);
        trueWeights[SyntheticHead::browLeft] = 0.7;
        trueWeights[SyntheticHead::browRight] = 0.4;
        trueWeights[SyntheticHead::jawOpen] = 0.5;

        // One frame after a lost face, then tracked frames with the contour term, each with fresh noise.
        std::vector<cv::Point2f> pixels = observe(head, truth, trueWeights, 0.5, random);
        cam_pos pose = vendrill::camPosFromPose(solvePose(state, pixels));
        std::vector<double> weights(51, 0.0);
        ASSERT_TRUE(fit.fit(pixels, camera, {true, 0, 0.5}, pose, weights)) << yaw;
        for (int frame = 0; frame < 4; ++frame) {
            pixels = observe(head, truth, trueWeights, 0.5, random);
            ASSERT_TRUE(fit.fit(pixels, camera, {false, 0.01, 0.5}, pose, weights)) << yaw;
        }

        const PoseRT found = vendrill::poseFromCamPos(pose);
        double rotationError = 0, translationError = 0;
        PoseRT::computeDistance(found, truth, rotationError, translationError);
        EXPECT_LT(rotationError, 2 * degree) << yaw;
        EXPECT_LT(translationError, 0.01) << yaw;
        for (const size_t k : {SyntheticHead::browLeft, SyntheticHead::browRight, SyntheticHead::jawOpen})
            EXPECT_NEAR(weights[k], trueWeights[k], 0.1) << "yaw " << yaw << " weight " << k;
        if (std::abs(yaw) >= 20) {
            EXPECT_GT(fit.contourCount(), 0u) << yaw;
        }
    }
}

// A heavily damped fit solves a small pose step again with a hundred times the damping, which holds a still head
// still, but also stalls a slow nod short of where the landmarks put it; asked not to, it follows the nod. The
// landmarks carry a few pixels of error that no pose explains, as the landmark network's do, so that the damping,
// which grows with the error, keeps each step small.
TEST_F(Fit, HoldsASmallNodBackOnlyWhenAskedTo)
{
    std::mt19937 random(3);
    const PoseRT start = headPose(0, 10 * degree, 0);
    const std::vector<cv::Point2f> pixels =
        observe(head, headPose(1 * degree, 10 * degree, 0), std::vector<double>(51, 0.0), 3, random);
    // Frames of the same nod, each fit starting where the last one ended.
    const auto follow = [&](vendrill::FitRegime regime) {
        cam_pos pose = vendrill::camPosFromPose(start);
        std::vector<double> weights(51, 0.0);
        for (int frame = 0; frame < 10; ++frame)
            EXPECT_TRUE(fit.fit(pixels, camera, regime, pose, weights));
        return vendrill::poseFromCamPos(pose);
    };
    const PoseRT settled = follow({true, 0, 0.5, 7});
    for (const bool hold : {true, false}) {
        vendrill::FitRegime regime{false, 0, 0.5, 1};
        regime.holdSmallSteps = hold;
        double rotation = 0, translation = 0;
        PoseRT::computeDistance(follow(regime), settled, rotation, translation);
        if (hold) {
            EXPECT_GT(rotation, 0.5 * degree) << "held: " << rotation / degree;
        } else {
            EXPECT_LT(rotation, 0.25 * degree) << "not held";
        }
    }
}

TEST_F(Fit, JacobianMatchesFiniteDifferences)
{
    std::mt19937 random(9);
    std::vector<double> weights(51, 0.0);
    for (size_t k = 0; k < weights.size(); ++k)
        weights[k] = 0.2 + 0.5 * std::sin(double(k));
    const PoseRT truth = headPose(5 * degree, 25 * degree, 3 * degree);
    const std::vector<cv::Point2f> pixels = observe(head, truth, weights, 2.0, random);
    const cam_pos pose = vendrill::camPosFromPose(headPose(3 * degree, 22 * degree, 1 * degree));

    std::vector<int> edges, contour;
    std::vector<cv::Point3f> points;
    state.findMeshEdges(edges, contour, points, pose, weights.data());
    ASSERT_FALSE(contour.empty());

    std::vector<double> residuals, jacobian;
    ASSERT_TRUE(fit.linearize(pixels, camera, pose, weights, contour, 0.01, residuals, jacobian));
    const size_t rowCount = residuals.size();
    const size_t n = fit.parameterCount();
    ASSERT_GT(rowCount, 2 * state.landmarkCount());

    // The model sums its weights in single precision, so a weight's step moves the shape by about 0.1 mm: enough
    // to rise above rounding, too little to make a contour point change its jaw line.
    const auto stepFor = [&](size_t column) {
        if (column < 6)
            return 1e-6;
        double largest = 0;
        for (const cv::Point3f& offset : head.blendshapes[column - 6])
            largest = std::max(largest, cv::norm(offset));
        return 1e-4 / largest;
    };
    const auto perturbed = [&](size_t column, double by, std::vector<double>& out) {
        cam_pos p = pose;
        std::vector<double> w = weights;
        if (column < 3) {
            double d[3] = {0, 0, 0};
            d[column] = by;
            double q[4] = {p.qx, p.qy, p.qz, p.qw};
            quat_corr(q, q, d);
            p.qx = q[0], p.qy = q[1], p.qz = q[2], p.qw = q[3];
        } else if (column < 6) {
            (column == 3 ? p.cx : column == 4 ? p.cy : p.cz) += by;
        } else {
            w[column - 6] += by;
        }
        std::vector<double> unusedJacobian;
        ASSERT_TRUE(fit.linearize(pixels, camera, p, w, contour, 0.01, out, unusedJacobian));
        ASSERT_EQ(out.size(), rowCount);
    };
    for (size_t column = 0; column < n; ++column) {
        std::vector<double> plus, minus;
        const double h = stepFor(column);
        perturbed(column, h, plus);
        perturbed(column, -h, minus);
        // The residuals are target minus model, so the model's derivative is minus theirs.
        double difference = 0, size = 0;
        for (size_t r = 0; r < rowCount; ++r) {
            const double numeric = -(plus[r] - minus[r]) / (2 * h);
            const double analytic = jacobian[r * n + column];
            // A contour point on the corner between two jaw lines has no derivative there: skip such kinks.
            const double forward = -(plus[r] - residuals[r]) / h, backward = -(residuals[r] - minus[r]) / h;
            if (std::abs(forward - backward) > 0.1 * std::max(std::abs(forward), std::abs(backward)) + 1e-6) {
                ASSERT_GE(r, 2 * state.landmarkCount()) << "landmark rows are smooth";
                continue;
            }
            difference += (numeric - analytic) * (numeric - analytic);
            size += numeric * numeric;
        }
        // Single-precision sums leave about 1e-3 of noise in the differences of the weakest shapes.
        EXPECT_LT(std::sqrt(difference / size), column < 6 ? 1e-4 : 1e-2) << "column " << column;
    }
}

TEST_F(Fit, ContourFollowsTheSilhouette)
{
    const std::vector<double> zeros(51, 0.0);
    std::vector<int> edges, contour;
    std::vector<cv::Point3f> points;
    state.findMeshEdges(edges, contour, points, vendrill::camPosFromPose(headPose(0, 30 * degree, 0)), zeros.data());
    ASSERT_FALSE(contour.empty());
    EXPECT_EQ(edges.size() % 4, 0u) << "each silhouette edge comes once from each of its faces";
    for (size_t i = 0; i < contour.size(); ++i)
        for (size_t j = i + 1; j < contour.size(); ++j)
            EXPECT_GE(cv::norm(points[static_cast<size_t>(contour[i])] - points[static_cast<size_t>(contour[j])]),
                      0.005);

    // Seen from behind every face turns away: no silhouette inside the mesh, only its border.
    state.findMeshEdges(edges, contour, points, vendrill::camPosFromPose(headPose(0, 180 * degree, 0)), zeros.data());
    EXPECT_TRUE(contour.empty());
}

// The contour is the edge list thinned greedily in list order: each vertex not yet within 0.014 (camera space) of a
// kept one is kept. Searched again and again, as the fit does, at other poses and weights.
TEST_F(Fit, ContourIsTheEdgeListThinnedInOrder)
{
    std::vector<double> weights(51, 0.0);
    std::vector<int> edges, contour;
    std::vector<cv::Point3f> points;
    for (const double yaw : {-35.0, 25.0, 40.0, 25.0}) {
        weights[SyntheticHead::jawOpen] = yaw > 30 ? 0.6 : 0.0;
        const cam_pos pose = vendrill::camPosFromPose(headPose(4 * degree, yaw * degree, 2 * degree));
        state.findMeshEdges(edges, contour, points, pose, weights.data());
        ASSERT_FALSE(edges.empty()) << yaw;

        const cv::Matx33d toCamera = vendrill::cameraRotation(pose);
        const auto cameraPoint = [&](int v) {
            const cv::Point3f& p = points[static_cast<size_t>(v)];
            return cv::Point3f(cv::Vec3f(toCamera * (cv::Vec3d(p.x, p.y, p.z) - cv::Vec3d(pose.cx, pose.cy, pose.cz))));
        };
        std::vector<int> expected;
        for (const int v : edges) {
            bool near = false;
            for (const int kept : expected) {
                const cv::Point3f d = cameraPoint(v) - cameraPoint(kept);
                near = near || d.dot(d) < 0.014f * 0.014f;
            }
            if (!near)
                expected.push_back(v);
        }
        EXPECT_EQ(contour, expected) << yaw;
    }
}

// The line search's goal, its rows laid out side by side, is the goal itself bit for bit: with and without the
// contour, at steps that push weights past their bounds (index 8 may reach 2, index 10 only 1) and below 0.
TEST_F(Fit, LineGoalIsTheGoalBitForBit)
{
    std::mt19937 random(4);
    std::uniform_real_distribution<double> uniform(-1, 1);
    const cam_pos pose = vendrill::camPosFromPose(headPose(3 * degree, 25 * degree, 2 * degree));
    std::vector<double> weights(51, 0.0), direction(57), priors(51);
    for (size_t k = 0; k < 51; ++k) {
        weights[k] = k % 3 == 0 ? 0.0 : 0.5 + 0.4 * uniform(random);
        priors[k] = 0.1 + std::abs(uniform(random));
    }
    weights[8] = 1.4;
    weights[10] = 0.9;
    for (size_t i = 0; i < direction.size(); ++i)
        direction[i] = (i < 6 ? 0.02 : 0.6) * uniform(random);
    direction[6 + 8] = 0.2;
    direction[6 + 10] = 0.4;

    std::vector<int> edges, contour;
    std::vector<cv::Point3f> points;
    state.findMeshEdges(edges, contour, points, pose, weights.data());
    ASSERT_FALSE(contour.empty());
    std::vector<double> lines;
    for (size_t j = 0; j < contour.size(); ++j) {
        const double angle = uniform(random) * std::numbers::pi;
        lines.insert(lines.end(), {std::cos(angle), std::sin(angle), 0.1 * uniform(random)});
    }
    std::vector<double> observed(2 * state.landmarkCount()), landmarkWeights(state.landmarkCount());
    for (size_t i = 0; i < state.landmarkCount(); ++i) {
        observed[2 * i] = 0.3 * uniform(random);
        observed[2 * i + 1] = 0.3 * uniform(random);
        landmarkWeights[i] = i % 5 == 0 ? 8 : 1;
    }
    const vendrill::reg_data reg{0.3, 2, priors.data(), &pose, weights.data(), landmarkWeights.data()};
    const vendrill::edge_data withContour{state.vertexBasis(), contour.data(), contour.size(), lines.data(), 0.01};

    // One goal for every line, as the fit keeps it: a start with fewer contour rows than the last leaves no trace.
    vendrill::LineGoal goal(51, state.landmarkCount(), state.landmarkBasis());
    const vendrill::edge_data shorter{state.vertexBasis(), contour.data(), contour.size() / 2, lines.data(), 0.01};
    for (const vendrill::edge_data* contourTerm :
         {&withContour, static_cast<const vendrill::edge_data*>(nullptr), &shorter}) {
        goal.start(&pose, &reg, contourTerm, observed.data(), weights.data(), direction.data());
        for (const double t : {0.0, 0.001, 0.37, 1.0, 2.0}) {
            const double expected =
                vendrill::compute_goal(&pose, 51, state.landmarkCount(), &reg, contourTerm, state.landmarkBasis(),
                                       observed.data(), weights.data(), t, direction.data());
            EXPECT_EQ(goal(t), expected) << "t " << t << ", contour rows " << (contourTerm ? contourTerm->count : 0);
        }
    }
}

// Only silhouette vertices along the jaw line get a contour row: one beside the nose, which a line through two jaw
// points can pass close to, gets none. A row's residual is the vertex's distance to the line of its nearest piece.
TEST_F(Fit, ContourRowsOnlyForVerticesNearTheJawLine)
{
    std::mt19937 random(3);
    const std::vector<double> zeros(51, 0.0);
    const PoseRT truth = headPose(0, 30 * degree, 0);
    const std::vector<cv::Point2f> pixels = observe(head, truth, zeros, 0, random);
    const cam_pos pose = vendrill::camPosFromPose(truth);
    std::vector<int> edges, silhouette;
    std::vector<cv::Point3f> points;
    state.findMeshEdges(edges, silhouette, points, pose, zeros.data());

    const cv::Matx33d R(truth.getRotationMatrix());
    const cv::Vec3d t(truth.tvec);
    const auto project = [&](int v) {
        const cv::Point3f& p = head.vertices[static_cast<size_t>(v)];
        const cv::Vec3d X = R * cv::Vec3d(p.x, p.y, p.z) + t;
        return cv::Point2d(camera.focalLength * X[0] / X[2] + camera.cx, camera.focalLength * X[1] / X[2] + camera.cy);
    };
    const auto jawDistance = [&](cv::Point2d p) {
        double best = 1e9;
        for (size_t i = 0; i < 16; ++i) {
            const cv::Point2d a(pixels[i]), d = cv::Point2d(pixels[i + 1]) - a;
            const double along = std::clamp((p - a).dot(d) / d.dot(d), 0.0, 1.0);
            best = std::min(best, cv::norm(p - a - along * d));
        }
        return best;
    };
    const double span = cv::norm(pixels[16] - pixels[0]);
    std::vector<int> contour, near;
    for (const int v : silhouette)
        if (jawDistance(project(v)) < 0.1 * span) {
            contour.push_back(v);
            near.push_back(v);
        }
    ASSERT_FALSE(near.empty());
    int beside = -1;
    for (size_t v = 0; v < head.vertices.size(); ++v)
        if (beside < 0 ||
            cv::norm(project(int(v)) - cv::Point2d(pixels[31])) < cv::norm(project(beside) - cv::Point2d(pixels[31])))
            beside = int(v);
    ASSERT_GT(jawDistance(project(beside)), 0.2 * span);
    contour.insert(contour.begin(), beside);

    std::vector<double> residuals, jacobian;
    ASSERT_TRUE(fit.linearize(pixels, camera, pose, zeros, contour, 0.01, residuals, jacobian));
    const size_t landmarkRows = 2 * state.landmarkCount();
    ASSERT_EQ(residuals.size(), landmarkRows + near.size());
    for (size_t n = 0; n < near.size(); ++n) {
        const double pixelsOff = std::abs(residuals[landmarkRows + n]) / 0.1 * camera.focalLength;
        EXPECT_LE(pixelsOff, jawDistance(project(near[n])) + 1e-3) << "vertex " << near[n];
    }
}

TEST_F(Fit, RefusesAModelWithoutTheExpectedBlendshapes)
{
    std::vector<std::vector<cv::Point3f>> fifty(head.blendshapes.begin(), head.blendshapes.end() - 1);
    AnimationState small(head.vertices, fifty, head.faces, head.converter());
    EXPECT_THROW(HeadFit(small, landmarkWeights()), std::runtime_error);

    std::vector<std::vector<cv::Point3f>> shortShape = head.blendshapes;
    shortShape[3].pop_back();
    EXPECT_THROW(AnimationState(head.vertices, shortShape, head.faces, head.converter()), std::runtime_error);
    std::vector<std::vector<size_t>> badFaces = head.faces;
    badFaces[0][1] = head.vertices.size();
    EXPECT_THROW(AnimationState(head.vertices, head.blendshapes, badFaces, head.converter()), std::runtime_error);
}

TEST(CamPos, RoundTripsHeadPosesAndTheIdentity)
{
    for (const PoseRT& pose : {headPose(0.2, -0.4, 0.1), PoseRT()}) {
        const cam_pos pos = vendrill::camPosFromPose(pose);
        EXPECT_TRUE(std::isfinite(pos.qw));
        const PoseRT back = vendrill::poseFromCamPos(pos);
        EXPECT_LT(cv::norm(back.rvec - pose.rvec), 1e-9);
        EXPECT_LT(cv::norm(back.tvec - pose.tvec), 1e-9);
    }
}

} // namespace
