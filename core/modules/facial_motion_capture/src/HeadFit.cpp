/*
 * Fits a head pose and 51 blendshape weights to one frame's landmarks by damped Gauss-Newton
 * steps. Each iteration of fit writes residual and Jacobian rows at the current estimate, scales
 * the priors by the squared error, builds the normal equations, searches along their solution and
 * applies the step. Parameters keep one order throughout: three for rotation, three for camera
 * position, then the weights. The methods hand data on through shared member buffers, so they
 * depend on that call order and one HeadFit can't run two fits at once.
 */
#include "facial_motion_capture/HeadFit.h"

#include "rgbd_utils/cholesky.h"
#include "rgbd_utils/matrix_mul.h"
#include "rgbd_utils/rotations.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace vendrill {
namespace {

constexpr size_t blendshapesExpected = 51;
constexpr size_t poseParameters = 6;
constexpr size_t jawPoints = 17;
constexpr size_t alignment = 64;
constexpr double choleskyTolerance = 1e-11;
constexpr double levenbergDamping = 0.001;
constexpr double diagonalFloor = 1e-10;
constexpr double convergenceShare = 0.0003;
constexpr double smallStep = 0.003;
constexpr double retryDampingFactor = 100;
/// A contour vertex farther from the jaw line than this share of the line's span is not on the outline.
constexpr double maxContourShare = 0.15;

template <typename T>
T* alignedArray(size_t count)
{
    // aligned_alloc wants a size that is a multiple of the alignment, so 57 four-byte pivots, 228
    // bytes, are rounded up to 256.
    const size_t bytes = (count * sizeof(T) + alignment - 1) / alignment * alignment;
    void* memory = std::aligned_alloc(alignment, bytes);
    if (!memory)
        throw std::bad_alloc();
    std::memset(memory, 0, bytes);
    return static_cast<T*>(memory);
}

/// Strength of the prior that holds weight k near its value at the start of the frame, per unit of error.
double weightPriorShare(size_t k)
{
    // setPriors multiplies these shares by the squared error. A larger share holds harder: 100
    // ties a weight down over 3000 times as strongly as the 0.03 of weights 8 and 9.
    switch (k) {
    case 0:
    case 1: return 0.12;
    case 2:
    case 3:
    case 4:
    case 24: return 0.3;
    case 8:
    case 9: return 0.03;
    case 5:
    case 6:
    case 7:
    case 22:
    case 31:
    case 33:
    case 34:
    case 41:
    case 42:
    case 47:
    case 48:
    case 49:
    case 50: return 100;
    default: return k >= 10 && k <= 17 ? 100 : 3;
    }
}

/// Model-space point of one basis row at float weights; only the weights in `active` (those that are not 0) take
/// part, in blendshape order, since a weight of 0 adds nothing.
cv::Vec3d rowPoint(const float* row, const float* w, const std::vector<std::uint32_t>& active)
{
    float sum[4] = {row[0], row[1], row[2], 0};
    for (const std::uint32_t k : active) {
        // Offsets come in groups of four floats after the neutral point, so weight 2 reads floats
        // 12 to 15 of the row.
        const float* offset = row + 4 * (k + 1);
        for (int l = 0; l < 4; ++l)
            sum[l] += w[k] * offset[l];
    }
    return {sum[0], sum[1], sum[2]};
}

/// A basis row seen from the camera: the point minus the camera position (model axes), and its projection
/// (u, v) = (X / Z, Y / Z) at depth Z.
struct Projection {
    cv::Vec3d d;
    double u = 0, v = 0, z = 0;
    bool inFront = false;
};

Projection projectRow(const float* row, const float* w, const std::vector<std::uint32_t>& active, const cam_pos& pose,
                      const cv::Matx33d& toCamera)
{
    Projection p;
    p.d = rowPoint(row, w, active) - cv::Vec3d(pose.cx, pose.cy, pose.cz);
    const cv::Vec3d X = toCamera * p.d;
    // A point at or behind the camera plane has no usable projection: u, v and z stay 0, and
    // callers must test inFront before they divide by z.
    p.inFront = X[2] > 0;
    if (!p.inFront)
        return p;
    p.u = X[0] / X[2];
    p.v = X[1] / X[2];
    p.z = X[2];
    return p;
}

/// The model-space gradients of u and of v at a projection: u moves by du . m for a small model-space move m.
void projectionGradients(const Projection& p, const cv::Matx33d& toCamera, cv::Vec3d& du, cv::Vec3d& dv)
{
    for (int i = 0; i < 3; ++i) {
        du[i] = (toCamera(0, i) - p.u * toCamera(2, i)) / p.z;
        dv[i] = (toCamera(1, i) - p.v * toCamera(2, i)) / p.z;
    }
}

/// One Jacobian row of a quantity whose model-space gradient at the row's point is g: a rotation increment e moves
/// the point by d x e in model axes, a camera position increment by its negative, and weight k by offset k.
void writeRow(const float* row, size_t nWeights, const cv::Vec3d& g, const cv::Vec3d& d, double* J)
{
    const cv::Vec3d turn = g.cross(d);
    for (int i = 0; i < 3; ++i) {
        J[i] = turn[i];
        J[3 + i] = -g[i];
    }
    for (size_t k = 0; k < nWeights; ++k) {
        const float* offset = row + 4 * (k + 1);
        J[poseParameters + k] = g[0] * offset[0] + g[1] * offset[1] + g[2] * offset[2];
    }
}

} // namespace

void HeadFit::AlignedFree::operator()(void* p) const
{
    std::free(p);
}

HeadFit::HeadFit(AnimationState& state_, const std::vector<double>& weights68)
    : state(state_), nBlendshapes(state_.blendshapeCount()), nLandmarks(state_.landmarkCount()),
      lineGoal(nBlendshapes, nLandmarks, state_.landmarkBasis())
{
    if (nBlendshapes != blendshapesExpected)
        throw std::runtime_error("the tracker needs " + std::to_string(blendshapesExpected) + " blendshapes, not " +
                                 std::to_string(nBlendshapes));
    nParameters = nBlendshapes + poseParameters;
    // Rows are padded to a multiple of eight doubles, or 64 bytes: 57 parameters give a stride of
    // 64.
    rowStride = (nParameters + 7) / 8 * 8;
    nRows = 2 * nLandmarks + maxContourPoints;
    // One block holds, in order, the Jacobian, the residuals, the normal matrix, its saved copy,
    // the saved gradient, the gradient and the step. The pointers below must follow the same
    // arithmetic, or two buffers overlap.
    const size_t total = nRows * rowStride + nRows + 2 * nParameters * rowStride + 3 * nParameters;
    solverBlock.reset(alignedArray<double>(total));
    pivots.reset(alignedArray<std::uint32_t>(nParameters));
    jacobian = solverBlock.get();
    residuals = jacobian + nRows * rowStride;
    normalMatrix = residuals + nRows;
    savedNormalMatrix = normalMatrix + nParameters * rowStride;
    savedGradient = savedNormalMatrix + nParameters * rowStride;
    gradient = savedGradient + nParameters;
    step = gradient + nParameters;

    for (const int index : state.validLandmarkIndices) {
        if (static_cast<size_t>(index) >= weights68.size())
            throw std::runtime_error("no weight for landmark " + std::to_string(index));
        landmarkWeights.push_back(weights68[static_cast<size_t>(index)]);
    }
    landmarkTargets.resize(2 * nLandmarks);
    weightRegularization.resize(nBlendshapes);
    floatWeights.resize(nBlendshapes);
    activeWeights.reserve(nBlendshapes);
}

HeadFit::~HeadFit() = default;

void HeadFit::setTargets(const std::vector<cv::Point2f>& landmarks, const FitCamera& camera)
{
    if (landmarks.size() != 68)
        throw std::invalid_argument("the fit needs the 68 landmarks of a face");
    const auto normalise = [&](const cv::Point2f& p, double* out) {
        // Dividing out the camera puts targets in the units of Projection's u and v: with focal
        // length 500 and cx 320, x = 420 becomes 0.2.
        out[0] = (p.x - camera.cx) / camera.focalLength;
        out[1] = (p.y - camera.cy) / camera.focalLength;
    };
    for (size_t j = 0; j < nLandmarks; ++j)
        normalise(landmarks[static_cast<size_t>(state.validLandmarkIndices[j])], &landmarkTargets[2 * j]);
    for (size_t i = 0; i < jawPoints; ++i)
        normalise(landmarks[i], contourPointsNormalized[i]);
}

// Fills residuals and jacobian at one estimate: two rows per landmark, then at most one per
// contour vertex. It returns false at the first point not in front of the camera, with the buffers
// partly written. Kept vertices are appended to contourIndices, so callers clear it first and must
// not pass that same vector as contour.
bool HeadFit::writeRows(const cam_pos& pose, const double* weights, const std::vector<int>& contour,
                        double contourWeight, size_t& rowCount)
{
    // Every column of a written row is set, and the columns past the parameters stay 0 from the start.
    const size_t rowLength = state.rowLength();
    const cv::Matx33d toCamera = cameraRotation(pose);
    activeWeights.clear();
    for (size_t k = 0; k < nBlendshapes; ++k) {
        floatWeights[k] = static_cast<float>(weights[k]);
        if (floatWeights[k] != 0.f)
            activeWeights.push_back(static_cast<std::uint32_t>(k));
    }
    for (size_t j = 0; j < nLandmarks; ++j) {
        const float* row = state.landmarkBasis() + j * rowLength;
        const Projection p = projectRow(row, floatWeights.data(), activeWeights, pose, toCamera);
        if (!p.inFront)
            return false;
        // The square root goes on both the residual and its row, so that squaring them weighs the
        // landmark by landmarkWeights[j].
        const double scale = std::sqrt(landmarkWeights[j]);
        cv::Vec3d du, dv;
        projectionGradients(p, toCamera, du, dv);
        writeRow(row, nBlendshapes, scale * du, p.d, jacobian + 2 * j * rowStride);
        writeRow(row, nBlendshapes, scale * dv, p.d, jacobian + (2 * j + 1) * rowStride);
        residuals[2 * j] = scale * (landmarkTargets[2 * j] - p.u);
        residuals[2 * j + 1] = scale * (landmarkTargets[2 * j + 1] - p.v);
    }
    rowCount = 2 * nLandmarks;
    contourLines.clear();
    if (contourWeight <= 0)
        return true;

    const double scale = std::sqrt(contourWeight);
    // How far from the jaw line a silhouette vertex may lie and still belong to the outline: a share of the line's
    // span, from its first point to its last.
    const double contourReach =
        maxContourShare * std::hypot(contourPointsNormalized[jawPoints - 1][0] - contourPointsNormalized[0][0],
                                     contourPointsNormalized[jawPoints - 1][1] - contourPointsNormalized[0][1]);
    // The row buffer holds `maxContourPoints` contour rows; vertices off the outline take none.
    for (size_t n = 0; n < contour.size() && rowCount < nRows; ++n) {
        const float* row = state.vertexBasis() + static_cast<size_t>(contour[n]) * rowLength;
        const Projection p = projectRow(row, floatWeights.data(), activeWeights, pose, toCamera);
        if (!p.inFront)
            return false;
        // The jaw piece nearest the vertex gives its line. A silhouette vertex far from every piece (the nose's
        // side, a lid, a lip) is no part of the outline and is left out.
        double best = std::numeric_limits<double>::infinity();
        double a = 0, b = 0, c = 0;
        for (size_t i = 0; i + 1 < jawPoints; ++i) {
            const double* p0 = contourPointsNormalized[i];
            const double* p1 = contourPointsNormalized[i + 1];
            const double dx = p1[0] - p0[0], dy = p1[1] - p0[1];
            const double length = std::sqrt(dx * dx + dy * dy);
            if (!(length > 0))
                continue;
            const double along = std::clamp(((p.u - p0[0]) * dx + (p.v - p0[1]) * dy) / (length * length), 0.0, 1.0);
            const double distance = std::hypot(p.u - p0[0] - along * dx, p.v - p0[1] - along * dy);
            if (distance < best) {
                best = distance;
                // Unit normal form of the piece's line, where a * u + b * v + c is a signed
                // distance. From (0, 0) to (0.1, 0) it is a = 0, b = -1, c = 0, and a vertex at
                // (0.05, 0.02) lies at -0.02.
                a = dy / length;
                b = -dx / length;
                c = -(a * p0[0] + b * p0[1]);
            }
        }
        // When all pieces have zero length, best is still infinite and the vertex is dropped here;
        // the negated test also drops it if the reach is NaN.
        if (!(best <= contourReach))
            continue;
        cv::Vec3d du, dv;
        projectionGradients(p, toCamera, du, dv);
        writeRow(row, nBlendshapes, scale * (a * du + b * dv), p.d, jacobian + rowCount * rowStride);
        residuals[rowCount] = -scale * (a * p.u + b * p.v + c);
        // Lines and indices grow together, one entry per contour row, because searchStep passes
        // them on as parallel arrays with a single count.
        contourLines.insert(contourLines.end(), {a, b, c});
        contourIndices.push_back(contour[n]);
        ++rowCount;
    }
    return true;
}

// Runs the row writing without solving and copies the result out with the stride padding removed,
// so each Jacobian row has nParameters values. weights must hold nBlendshapes values, and the
// outputs are untouched when it returns false.
bool HeadFit::linearize(const std::vector<cv::Point2f>& landmarks, const FitCamera& camera, const cam_pos& pose,
                        const std::vector<double>& weights, const std::vector<int>& contour, double contourWeight,
                        std::vector<double>& residualsOut, std::vector<double>& jacobianOut)
{
    setTargets(landmarks, camera);
    contourIndices.clear();
    size_t rowCount = 0;
    if (!writeRows(pose, weights.data(), contour, contourWeight, rowCount))
        return false;
    residualsOut.assign(residuals, residuals + rowCount);
    jacobianOut.clear();
    for (size_t r = 0; r < rowCount; ++r)
        jacobianOut.insert(jacobianOut.end(), jacobian + r * rowStride, jacobian + r * rowStride + nParameters);
    return true;
}

// Adds the pose damping to normalMatrix and factors it in place, so each call needs a freshly
// built or restored matrix. It returns false when the factorization finds less than full rank, and
// step then holds no solution.
bool HeadFit::solve(double rotationWeight, double positionWeight, const cam_pos& pose)
{
    // The pose damping needs no gradient term because it is centred on the pose the step starts
    // from, where its pull is zero.
    for (size_t i = 3; i < poseParameters; ++i)
        normalMatrix[i * rowStride + i] += positionWeight;
    // lambda Q Q^T on the rotation block, Q mapping a rotation increment to the quaternion's change.
    const double Q[3][3] = {{0.5 * pose.qw, -0.5 * pose.qz, 0.5 * pose.qy},
                            {0.5 * pose.qz, 0.5 * pose.qw, -0.5 * pose.qx},
                            {-0.5 * pose.qy, 0.5 * pose.qx, 0.5 * pose.qw}};
    // At the identity quaternion Q is half the unit matrix, so this adds rotationWeight / 4 to
    // each diagonal entry of the block.
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            normalMatrix[i * rowStride + j] +=
                rotationWeight * (Q[i][0] * Q[j][0] + Q[i][1] * Q[j][1] + Q[i][2] * Q[j][2]);
    if (chol_piv_basic(normalMatrix, pivots.get(), nParameters, rowStride, choleskyTolerance) < nParameters)
        return false;
    chol_solve(normalMatrix, gradient, nParameters, rowStride, step, pivots.get());
    return true;
}

bool HeadFit::writeFrameRows(const cam_pos& pose, const std::vector<double>& weights, double contourWeight,
                             size_t& rowCount)
{
    contourIndices.clear();
    if (contourWeight > 0)
        state.findMeshEdges(contourEdges, contourIndices, contourPoints, pose, weights.data());
    // The copy is needed because writeRows appends the kept vertices to contourIndices while it
    // reads the full silhouette.
    const std::vector<int> contour = contourIndices;
    contourIndices.clear();
    rowCount = 0;
    return writeRows(pose, weights.data(), contour, contourWeight, rowCount);
}

double HeadFit::squaredResidual(size_t rowCount) const
{
    double E = 0;
    for (size_t r = 0; r < rowCount; ++r)
        E += residuals[r] * residuals[r];
    return E;
}

// Prior strengths follow the squared error, so they fade as the fit closes in. With E = 0.01 and
// faceDistance = 50, rotation gets 1 and position 0.0004, while lightDamping sets both to 0.0001.
// faceDistance must not be 0 unless lightDamping is set.
HeadFit::PoseDamping HeadFit::setPriors(const FitRegime& regime, double squaredError)
{
    const double E = squaredError;
    PoseDamping damping{100 * E, 100 * E / (regime.faceDistance * regime.faceDistance)};
    if (regime.lightDamping)
        damping.rotation = damping.position = 0.01 * E;
    for (size_t k = 0; k < nBlendshapes; ++k)
        weightRegularization[k] = weightPriorShare(k) * E;
    return damping;
}

void HeadFit::buildNormalEquations(size_t rowCount, const std::vector<double>& weights,
                                   const std::vector<double>& previousWeights)
{
    std::fill(normalMatrix, normalMatrix + nParameters * rowStride, 0.0);
    std::fill(gradient, gradient + nParameters, 0.0);
    std::fill(step, step + nParameters, 0.0);
    // J^T J of the rows written; J is stored row by row, so both operands are the transposed form.
    gemm(normalMatrix, jacobian, jacobian, nParameters, nParameters, rowCount, rowStride, rowStride, rowStride,
         GEMM_TRANS_A | GEMM_TRANS_B | GEMM_SYMMETRIC, 0.0);
    for (size_t r = 0; r < rowCount; ++r)
        for (size_t c = 0; c < nParameters; ++c)
            gradient[c] += jacobian[r * rowStride + c] * residuals[r];
    double largestDiagonal = 0;
    for (size_t i = 0; i < nParameters; ++i)
        largestDiagonal = std::max(largestDiagonal, normalMatrix[i * rowStride + i]);
    // The first part scales with each parameter's own curvature; the floor gives a parameter that
    // no row depends on a nonzero diagonal, provided some other diagonal entry is positive.
    for (size_t i = 0; i < nParameters; ++i)
        normalMatrix[i * rowStride + i] =
            normalMatrix[i * rowStride + i] * (1 + levenbergDamping) + diagonalFloor * largestDiagonal;
    for (size_t k = 0; k < nBlendshapes; ++k) {
        normalMatrix[(poseParameters + k) * rowStride + poseParameters + k] += weightRegularization[k];
        // Pulls the weight back to its value at the start of the frame. With weight 0.5, start 0.3
        // and strength 2, the matrix gains 2 and the gradient -0.4, which alone would give a step
        // of -0.2.
        gradient[poseParameters + k] -= (weights[k] - previousWeights[k]) * weightRegularization[k];
    }
    // Saved before any pose damping goes in, so searchStep can solve the same system again with
    // stronger damping.
    std::copy(normalMatrix, normalMatrix + nParameters * rowStride, savedNormalMatrix);
    std::copy(gradient, gradient + nParameters, savedGradient);
}

// Leaves in step the scaled increment that takeStep applies. With holdSmallSteps on and
// lightDamping off, a tiny head movement is solved a second time with 100 times the pose damping,
// so a nearly still head is held harder and the weights have to take up more of the error.
bool HeadFit::searchStep(const FitRegime& regime, PoseDamping damping, const cam_pos& pose,
                         const std::vector<double>& weights, const std::vector<double>& previousWeights)
{
    const cam_pos start = pose;
    const edge_data edges{state.vertexBasis(), contourIndices.data(), contourIndices.size(), contourLines.data(),
                          regime.contourWeight};
    for (int pass = 0; pass < 2; ++pass) {
        if (!solve(damping.rotation, damping.position, start))
            return false;
        const reg_data priors{damping.rotation, damping.position,       weightRegularization.data(),
                              &start,           previousWeights.data(), landmarkWeights.data()};
        double t = 0;
        lineGoal.start(&pose, &priors, &edges, landmarkTargets.data(), weights.data(), step);
        opt_step_len(lineGoal, t);
        for (size_t i = 0; i < nParameters; ++i)
            step[i] *= t;
        if (regime.lightDamping || pass == 1 || !regime.holdSmallSteps)
            break;
        const double positionStep = std::sqrt(step[3] * step[3] + step[4] * step[4] + step[5] * step[5]);
        const double rotationStep = std::sqrt(step[0] * step[0] + step[1] * step[1] + step[2] * step[2]);
        // Half the rotation step is about the size of the quaternion's change, so the limits are
        // 0.003 in position and 0.006 radians in rotation.
        if (!(positionStep < smallStep && rotationStep / 2 < smallStep))
            break;
        std::copy(savedNormalMatrix, savedNormalMatrix + nParameters * rowStride, normalMatrix);
        std::copy(savedGradient, savedGradient + nParameters, gradient);
        damping.rotation *= retryDampingFactor;
        damping.position *= retryDampingFactor;
    }
    return true;
}

void HeadFit::takeStep(cam_pos& pose, std::vector<double>& weights) const
{
    double q[4] = {pose.qx, pose.qy, pose.qz, pose.qw};
    quat_corr(q, q, step);
    pose.qx = q[0];
    pose.qy = q[1];
    pose.qz = q[2];
    pose.qw = q[3];
    pose.cx += step[3];
    pose.cy += step[4];
    pose.cz += step[5];
    // The linear solve knows no bounds, so they are enforced here: a weight of 0.1 with a step of
    // -0.3 becomes 0, not -0.2.
    for (size_t k = 0; k < nBlendshapes; ++k)
        weights[k] = std::clamp(weights[k] + step[poseParameters + k], 0.0, weightUpperBound(k));
}

// Works on copies and writes pose and weights only on success, so a false return leaves the
// caller's estimate as it was. Running out of iterations counts as success.
bool HeadFit::fit(const std::vector<cv::Point2f>& landmarks, const FitCamera& camera, const FitRegime& regime,
                  cam_pos& pose, std::vector<double>& weights)
{
    if (weights.size() != nBlendshapes)
        throw std::invalid_argument("the fit needs one weight per blendshape");
    setTargets(landmarks, camera);
    cam_pos p = pose;
    std::vector<double> fitWeights = weights;
    // A reference is enough: weights stays untouched until the end, so it keeps the starting
    // values that the weight priors pull towards.
    const std::vector<double>& previousFitWeights = weights;
    double previousError = 0;
    double threshold = 0;

    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        size_t rowCount = 0;
        if (!writeFrameRows(p, fitWeights, regime.contourWeight, rowCount))
            return false;
        const double E = squaredResidual(rowCount);
        // Root mean square in pixels: E = 0.0002 over 50 landmarks at focal length 500 gives 1.
        // Contour rows add to E but not to the count.
        const double error = std::sqrt(E / static_cast<double>(nLandmarks)) * camera.focalLength;
        const PoseDamping damping = setPriors(regime, E);
        // Iterations before settledFrom have no stop test and keep renewing the threshold, which
        // then stays fixed. If the last of them had an error of 2, the threshold is 0.0006, so a
        // later change from 1.5 to 1.4995 gains too little and ends the loop.
        if (iteration < regime.settledFrom)
            threshold = convergenceShare * error;
        else if (error > previousError - threshold)
            break;
        buildNormalEquations(rowCount, fitWeights, previousFitWeights);
        if (!searchStep(regime, damping, p, fitWeights, previousFitWeights))
            return false;
        takeStep(p, fitWeights);
        previousError = error;
    }
    pose = p;
    weights = fitWeights;
    return true;
}

} // namespace vendrill
