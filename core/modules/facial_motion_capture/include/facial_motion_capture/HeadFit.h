#pragma once

#include "base/Export.h"
#include "facial_motion_capture/AnimationState.h"

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace vendrill {

/// How one frame is fitted.
struct FitRegime {
    /// Light damping lets the pose move freely (after a lost face or in fast motion); heavy damping holds it near
    /// the pose the frame starts from.
    bool lightDamping = false;
    /// Weight of the jaw contour term; 0 leaves it out.
    double contourWeight = 0;
    /// Distance of the face from the camera, which scales the heavy position damping.
    double faceDistance = 0.45;
    /// The first iteration after which the fit stops once an iteration no longer lowers the error enough.
    int settledFrom = 7;
    /// Under heavy damping, a small pose step is solved again with a hundred times the damping, so that a head held
    /// still stays still.
    bool holdSmallSteps = true;
};

/// Pixel frame of the fitted landmarks: focal length and principal point in pixels.
struct FitCamera {
    double focalLength = 1;
    double cx = 0;
    double cy = 0;
};

/// Fits head pose and blendshape weights jointly to the 68 landmarks of a frame by damped Gauss-Newton steps with a
/// line search. Every buffer is made once, here.
class VENDRILL_EXPORT HeadFit {
public:
    /// The blendshape set must hold 51 shapes. `landmarkWeights` holds one weight per landmark of the 68-point
    /// layout; only the valid landmarks' entries are used.
    HeadFit(AnimationState& state, const std::vector<double>& landmarkWeights);
    ~HeadFit();
    HeadFit(const HeadFit&) = delete;
    HeadFit& operator=(const HeadFit&) = delete;

    static constexpr size_t maxContourPoints = 40;
    static constexpr int maxIterations = 20;

    /// Refines `pose` and `weights` (B values, the previous frame's weights on entry). False when a point falls
    /// behind the camera or the normal equations lose rank; the inputs are then unchanged.
    bool fit(const std::vector<cv::Point2f>& landmarks, const FitCamera& camera, const FitRegime& regime, cam_pos& pose,
             std::vector<double>& weights);

    /// Contour points of the last iteration of the last fit.
    size_t contourCount() const { return contourIndices.size(); }

    /// The rows of one linearisation, for inspection: residuals (target - model, scaled) and the Jacobian of the
    /// model (scaled), `nParameters` columns per row, two rows per valid landmark then one per contour vertex in
    /// `contour`, against the jaw line of `landmarks`. False when a point lies behind the camera.
    bool linearize(const std::vector<cv::Point2f>& landmarks, const FitCamera& camera, const cam_pos& pose,
                   const std::vector<double>& weights, const std::vector<int>& contour, double contourWeight,
                   std::vector<double>& residuals, std::vector<double>& jacobian);

    size_t parameterCount() const { return nParameters; }

private:
    void setTargets(const std::vector<cv::Point2f>& landmarks, const FitCamera& camera);
    bool writeRows(const cam_pos& pose, const double* weights, const std::vector<int>& contour, double contourWeight,
                   size_t& rowCount);
    bool solve(double rotationWeight, double positionWeight, const cam_pos& pose);

    /// How hard an iteration holds the rotation and the camera position near the pose it starts from.
    struct PoseDamping {
        double rotation = 0;
        double position = 0;
    };
    /// The rows at an estimate: the silhouette is found on the mesh when the contour term is on. False when a point
    /// lies behind the camera.
    bool writeFrameRows(const cam_pos& pose, const std::vector<double>& weights, double contourWeight,
                        size_t& rowCount);
    double squaredResidual(size_t rowCount) const;
    /// The pose damping and the weights' priors of an iteration, both in proportion to its squared error.
    PoseDamping setPriors(const FitRegime& regime, double squaredError);
    /// The damped normal equations of the rows written, with the priors that hold the weights near
    /// `previousWeights`; a copy is kept for a second solve.
    void buildNormalEquations(size_t rowCount, const std::vector<double>& weights,
                              const std::vector<double>& previousWeights);
    /// Solves for the step and scales it by a line search from `pose`; under heavy damping a small pose step is
    /// solved again, damped harder. False when the normal equations lose rank.
    bool searchStep(const FitRegime& regime, PoseDamping damping, const cam_pos& pose,
                    const std::vector<double>& weights, const std::vector<double>& previousWeights);
    /// Moves the estimate by the step; weights stay within their bounds.
    void takeStep(cam_pos& pose, std::vector<double>& weights) const;

    AnimationState& state;
    size_t nBlendshapes;
    size_t nLandmarks;
    LineGoal lineGoal;
    size_t nParameters;
    size_t rowStride;
    size_t nRows;
    struct AlignedFree {
        void operator()(void* p) const;
    };
    std::unique_ptr<double, AlignedFree> solverBlock;
    std::unique_ptr<std::uint32_t, AlignedFree> pivots;
    double* jacobian;
    double* residuals;
    double* normalMatrix;
    double* savedNormalMatrix;
    double* savedGradient;
    double* gradient;
    double* step;
    std::vector<double> landmarkWeights;
    std::vector<double> landmarkTargets;
    std::vector<double> weightRegularization;
    /// The weights of the rows being written, in single precision as the basis sums them, and those not 0.
    std::vector<float> floatWeights;
    std::vector<std::uint32_t> activeWeights;
    std::vector<double> contourLines;
    double contourPointsNormalized[17][2];
    std::vector<int> contourEdges;
    std::vector<int> contourIndices;
    std::vector<cv::Point3f> contourPoints;
};

} // namespace vendrill
