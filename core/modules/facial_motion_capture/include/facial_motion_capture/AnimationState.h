#pragma once

#include "base/Export.h"
#include "facial_motion_capture/FrameOrientation.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <opencv2/core/types.hpp>

#include <cstdint>
#include <memory>
#include <vector>

class LandmarksConverter;

namespace vendrill {

/// A camera seen from the model: the unit quaternion (qx, qy, qz, qw) of the camera's rotation in model coordinates
/// and the camera position (cx, cy, cz) in model coordinates. A model point p has camera coordinates
/// R(q)^T (p - c), so this is the inverse of a model-to-camera head pose.
struct cam_pos {
    double qx = 0, qy = 0, qz = 0, qw = 1;
    double cx = 0, cy = 0, cz = 0;
};

/// The temporal priors of the fit.
struct reg_data {
    double rotationWeight = 0;
    double positionWeight = 0;
    const double* weightPriors = nullptr;     // one per blendshape
    const cam_pos* reference = nullptr;       // the pose the priors pull towards
    const double* referenceWeights = nullptr; // one per blendshape
    const double* landmarkWeights = nullptr;  // one per valid landmark
};

/// The contour term: each contour vertex should lie on its line a u + b v + c = 0 in normalised image coordinates.
struct edge_data {
    const float* vertexBasis = nullptr;
    const int* vertexIndices = nullptr;
    std::uint64_t count = 0;
    const double* lines = nullptr; // a, b, c per contour point
    double weight = 0;             // the term is off unless positive
};

/// The camera seen from a model-to-camera head pose, and back. A zero rotation gives the identity quaternion.
cam_pos camPosFromPose(const PoseRT& headPose);
PoseRT poseFromCamPos(const cam_pos& pos);

/// The upper bound of blendshape weight k: brows (0, 1) and blinks (8, 9) may reach 2, every other weight 1.
double weightUpperBound(size_t k);

/// The tracking head model and its linear bases: the position of every valid landmark and every vertex for any
/// weights is one row of 4 (B + 1) floats, the base (x, y, z, 0) then B offsets (x, y, z, 0).
class VENDRILL_EXPORT AnimationState {
public:
    /// `neutralVertices`: the model in its neutral shape; `blendshapeDeltas`: B offset sets of the same size;
    /// `contourFaces`: the triangles (vertex indices) whose silhouette is the face contour. Throws when the sizes
    /// disagree, an index is out of range or the converter yields no landmark.
    AnimationState(std::vector<cv::Point3f> neutralVertices, std::vector<std::vector<cv::Point3f>> blendshapeDeltas,
                   std::vector<std::vector<size_t>> contourFaces, const LandmarksConverter& converter);

    size_t blendshapeCount() const { return nBlendshapes; }
    size_t landmarkCount() const { return validLandmarkIndices.size(); }
    size_t rowLength() const { return 4 * (nBlendshapes + 1); }
    const float* landmarkBasis() const { return basis.get(); }
    const float* vertexBasis() const { return basis.get() + validLandmarkIndices.size() * rowLength(); }

    /// The landmarks of the 68-point layout the model has, ascending.
    std::vector<int> validLandmarkIndices;
    /// Ascending vertices that a contour face uses.
    std::vector<int> usedVertexIndices;

    /// Model-space positions of the valid landmarks at `weights`.
    std::vector<cv::Point3f> landmarksAt(const double* weights) const;

    /// The face on the other side of each edge slot (0: corners 0-1, 1: 1-2, 2: 2-0): face index in the low 24 bits,
    /// its slot in the high 8; all bits set without a neighbour.
    void findMeshEdgeIndices();
    /// The silhouette at `pos` and `weights`: every edge between a front and a back face (twice, once from each
    /// side) into `edgeVertices`, thinned to vertices at least 0.014 apart in camera space into `contourVertices`;
    /// `vertices` receives the model-space positions of the used vertices.
    void findMeshEdges(std::vector<int>& edgeVertices, std::vector<int>& contourVertices,
                       std::vector<cv::Point3f>& vertices, const cam_pos& pos, const double* weights);

    const std::vector<std::uint32_t>& neighbours() const { return faceNeighbours; }

    /// The number of `computeGoal` evaluations so far.
    int evaluationCount = 0;
    /// The camera of the frames; empty intrinsics and an image size of (-1, -1) until the owner sets it.
    PinholeCamera camera{cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1)};
    /// Model to camera.
    PoseRT headPose;
    /// One per blendshape, all 0 at construction.
    std::vector<float> blendshapeWeights;
    /// The 68 landmarks of the current frame, in pixels.
    std::vector<cv::Point2f> detectedLandmarks;

    /// Pixel positions of the valid landmarks at `blendshapeWeights` and `headPose`. The flag changes nothing.
    void projectValidLandmarks(std::vector<cv::Point2f>& points, bool unused = false) const;
    /// The same for any camera, pose and B weights.
    void projectLandmarks(const PinholeCamera& viewer, const PoseRT& pose, const float* weights,
                          std::vector<cv::Point2f>& points) const;

    /// The detected landmarks in green (0, 255, 0) and the projected model landmarks in (255, 0, 0), in the image's
    /// own channel order.
    void drawLandmarks(cv::Mat& image) const;
    /// The projected model landmarks in (0, 255, 0, 200), drawn into `image`, the frame as it was before
    /// `orientation` turned and mirrored it upright: each point goes back to where it lies in that frame.
    void drawProjectedLandmarks(cv::Mat& image, const FrameOrientation& orientation) const;
    /// The same for a frame that was only mirrored: left-right by `flipHorizontal`, top-bottom by `flipVertical`.
    void drawProjectedLandmarks(cv::Mat& image, bool flipVertical, bool flipHorizontal) const;
    /// Sets `headPose` and `blendshapeWeights` (B values) and returns the mean squared pixel distance between the
    /// projected valid landmarks and their detected counterparts; counts the evaluation.
    double computeGoal(const PoseRT& pose, const float* weights);
    double computeGoal(const PoseRT& pose, const double* weights);
    /// Draws the landmarks at the current pose and weights on a copy of `image` and shows it in the window
    /// "landmarks" until a key is pressed.
    void showLandmarks(const cv::Mat& image);
    /// The points of list k (up to 16 lists) in colour k: blue and green 128 or 255 by bits 0 and 1 of k, red 0,
    /// 64, 128 or 160 by k / 4.
    static void drawLandmarksMulti(cv::Mat& image, const std::vector<std::vector<cv::Point2f>>& lists);
    static cv::Scalar multiColour(int k);

private:
    /// Thins the silhouette edges' vertices to `contourVertices`, as `findMeshEdges` describes.
    void thinSilhouette(const std::vector<int>& edgeVertices, std::vector<int>& contourVertices);

    size_t nBlendshapes = 0;
    size_t nVertices = 0;
    std::vector<std::vector<size_t>> contourFaces;
    /// The corners of the contour faces, three a face, for the silhouette search.
    std::vector<std::uint32_t> faceCorners;
    std::vector<std::uint32_t> faceNeighbours;
    std::vector<std::uint8_t> faceFrontFlags;
    std::vector<cv::Point3f> cameraVertices;
    std::unique_ptr<float[]> basis;
    /// The vertex rows of the used vertices in `usedVertexIndices` order, which the silhouette search sums at every
    /// pose: per block of eight, per entry (the base, then each offset), eight x, eight y, eight z.
    std::vector<float> usedVertexRows;
    /// Scratch of the silhouette search: its vertices once each, in order of first appearance, their camera
    /// positions, and one mark per model vertex (all clear between calls).
    std::vector<int> silhouetteVertices;
    std::vector<cv::Point3f> silhouettePoints;
    std::vector<std::uint8_t> silhouetteTaken;
    std::vector<std::uint8_t> vertexMarks;
};

/// The model-to-camera transform of a camera pose: the rigid transform of `pos` (rotation from its quaternion,
/// translation its position) inverted.
void qp2mat(cv::Matx44f& matrix, const cam_pos* pos);

/// `computeGoal` of the `AnimationState` behind `data` at the pose of rotation vector x[0..2] and translation
/// x[3..5] with the weights from x[6], in the form general-purpose optimisers call; no gradient is written.
double my_f(unsigned n, const double* x, double* gradient, void* data);

/// R(q)^T v, the camera-frame direction of a model-frame vector.
cv::Vec3d rotateToCamera(const cam_pos& pos, const cv::Vec3d& v);
/// R(q)^T as a matrix, for turning many vectors by one pose.
cv::Matx33d cameraRotation(const cam_pos& pos);

/// The objective at pos + t direction: weighted squared landmark errors in normalised image coordinates, the
/// contour term (edges may be null) and the priors. `direction` holds a rotation increment (as `quat_corr` applies
/// it), a camera position increment and B weight increments; candidate weights are clamped to their bounds.
double compute_goal(const cam_pos* pos, size_t nWeights, size_t nLandmarks, const reg_data* reg, const edge_data* edges,
                    const float* landmarkBasis, const double* observed, const double* weights, double t,
                    const double* direction);

/// `compute_goal` along one direction, for the many step lengths of a line search. The rows are laid out eight side
/// by side, axis by axis, so that each evaluation sums eight rows at a time: the landmark rows once, the contour rows
/// at each start. Every value equals `compute_goal`'s bit for bit.
class VENDRILL_EXPORT LineGoal {
public:
    /// `landmarkBasis` holds the nLandmarks rows of nWeights weights and is read here only.
    LineGoal(size_t nWeights, size_t nLandmarks, const float* landmarkBasis);

    /// Sets the line of the next evaluations: the arguments of `compute_goal`, which must stay valid until the
    /// next start.
    void start(const cam_pos* pos, const reg_data* reg, const edge_data* edges, const double* observed,
               const double* weights, const double* direction);

    /// The goal at pos + t direction.
    double operator()(double t);

private:
    static constexpr size_t lanes = 8;

    size_t blockSize() const { return (nWeights + 1) * 3 * lanes; }
    /// Writes a basis row into lane `slot` % 8 of block `slot` / 8.
    void layOut(const float* row, size_t slot);

    size_t nWeights;
    size_t nLandmarks;
    /// Blocks of landmark rows; the contour rows take the blocks after them.
    size_t landmarkBlocks;
    const cam_pos* pos = nullptr;
    const reg_data* reg = nullptr;
    const edge_data* edges = nullptr; // null when the contour term is off
    const double* observed = nullptr;
    const double* weights = nullptr;
    const double* direction = nullptr;
    /// Per block of eight rows, per entry (the base, then each offset): eight x, eight y, eight z.
    std::vector<float> blocks;
    std::vector<float> w;
    std::vector<std::uint32_t> active;
    /// The projection of each slot at the last evaluation.
    std::vector<double> u, v;
};

/// A bracketing search for the step length on [0, 2]; `t` receives it, the result is the goal at its lower end.
double opt_step_len(const cam_pos* pos, size_t nWeights, size_t nLandmarks, const reg_data* reg, const edge_data* edges,
                    const float* landmarkBasis, const double* observed, const double* weights, const double* direction,
                    double& t);
/// The same search on a started line.
double opt_step_len(LineGoal& goal, double& t);

} // namespace vendrill
