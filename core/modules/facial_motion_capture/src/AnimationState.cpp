/*
 * Holds the face model behind the landmark fit and scores poses and blendshape weights against a
 * frame. The constructor bakes landmarks and vertices into rows, each a neutral position followed
 * by one offset per blendshape, and repeats the contour mesh's vertices in blocks of eight lanes.
 * The silhouette search poses that mesh, finds edges between front and back faces and thins their
 * vertices. For the line search, a `LineGoal` is started with a step direction and then evaluated
 * at the lengths `opt_step_len` tries. `computeGoal` instead measures pixel error through the
 * state's own camera and overwrites the state's pose and weights, which the drawing methods read.
 */
#include "facial_motion_capture/AnimationState.h"

#include "fitting/LandmarksConverter.h"
#include "rgbd_utils/rotations.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

namespace vendrill {
namespace {

// Marks a face edge without a neighbour. A packed neighbour cannot equal it, because the slot in
// its top byte is at most 2.
constexpr std::uint32_t noNeighbour = 0xffffffffu;
constexpr float contourSpacingSquared = 0.014f * 0.014f;
/// Weight sets up to this size are converted on the stack.
constexpr size_t maxStackWeights = 64;
/// Rows summed side by side.
constexpr size_t rowLanes = 8;

/// The weights that move a row: their indices. A tracked face holds most of its weights at 0, and leaving those out
/// of a row's sum changes nothing in it, but saves most of the work.
class ActiveWeights {
public:
    // Up to 64 weights need no heap memory. Above that the heap list is sized for the case that
    // every weight is nonzero, so the loop can write without a bounds test. Only indices are
    // stored, so the sums must be given the same `w` again.
    ActiveWeights(const float* w, size_t nWeights) : heap(nWeights > stackCount ? nWeights : 0)
    {
        std::uint32_t* out = heap.empty() ? onStack : heap.data();
        for (size_t k = 0; k < nWeights; ++k)
            if (w[k] != 0.f)
                out[count++] = static_cast<std::uint32_t>(k);
        indices = out;
    }
    // `indices` may point into this object's own `onStack`, so a copy would refer to the source's
    // storage.
    ActiveWeights(const ActiveWeights&) = delete;
    ActiveWeights& operator=(const ActiveWeights&) = delete;

    const std::uint32_t* indices = nullptr;
    size_t count = 0;

private:
    static constexpr size_t stackCount = 64;
    std::uint32_t onStack[stackCount];
    std::vector<std::uint32_t> heap;
};

/// base + sum of w[k] offset[k] over one basis row, in single precision and in blendshape order.
/// Summed four floats at a time, the fourth always 0, so that the compiler can keep the sum in one vector register.
cv::Point3f evaluateRow(const float* row, const ActiveWeights& active, const float* w)
{
    float sum[4] = {row[0], row[1], row[2], 0};
    for (size_t n = 0; n < active.count; ++n) {
        const size_t k = active.indices[n];
        // The base takes the first four floats, so blendshape k starts at 4 (k + 1): the offsets
        // of blendshape 2 begin at float 12.
        const float* offset = row + 4 * (k + 1);
        for (int l = 0; l < 4; ++l)
            sum[l] += w[k] * offset[l];
    }
    return {sum[0], sum[1], sum[2]};
}

/// The model-space point of a row minus the camera position, as the objective forms it.
cv::Vec3d rowMinusCamera(const float* row, const ActiveWeights& active, const float* w, const double* c)
{
    // The camera position is subtracted in double and rounded once, before the float offsets are
    // added. `LineGoal` keeps the same order; changing one of them alone would make the two goals
    // round differently.
    float sum[4] = {static_cast<float>(row[0] - c[0]), static_cast<float>(row[1] - c[1]),
                    static_cast<float>(row[2] - c[2]), 0};
    for (size_t n = 0; n < active.count; ++n) {
        const size_t k = active.indices[n];
        const float* offset = row + 4 * (k + 1);
        for (int l = 0; l < 4; ++l)
            sum[l] += w[k] * offset[l];
    }
    return {sum[0], sum[1], sum[2]};
}

/// Adds to x, y and z the offsets of one block of `rowLanes` rows laid side by side, weighed by the weights in
/// `active`, in blendshape order: blendshape k's offsets follow the base at 3 (k + 1) lanes. Made inline and summed
/// in local arrays, so that the sums stay in registers: through the pointers they would be stored and loaded again
/// for each blendshape, since they might alias the offsets.
[[gnu::always_inline]] inline void addLaneOffsets(const float* block, const std::uint32_t* active, size_t activeCount,
                                                  const float* w, float* x, float* y, float* z)
{
    float sx[rowLanes], sy[rowLanes], sz[rowLanes];
    std::copy_n(x, rowLanes, sx);
    std::copy_n(y, rowLanes, sy);
    std::copy_n(z, rowLanes, sz);
    for (size_t n = 0; n < activeCount; ++n) {
        const size_t k = active[n];
        const float wk = w[k];
        const float* offset = block + 3 * (k + 1) * rowLanes;
        for (size_t l = 0; l < rowLanes; ++l)
            sx[l] += wk * offset[l];
        for (size_t l = 0; l < rowLanes; ++l)
            sy[l] += wk * offset[rowLanes + l];
        for (size_t l = 0; l < rowLanes; ++l)
            sz[l] += wk * offset[2 * rowLanes + l];
    }
    std::copy_n(sx, rowLanes, x);
    std::copy_n(sy, rowLanes, y);
    std::copy_n(sz, rowLanes, z);
}

} // namespace

// Converts a model-to-camera pose into the camera's centre in model space and the quaternion of
// the inverse rotation, hence the minus sign on the sine. A turn of 90 degrees about z, rvec (0,
// 0, 1.5708), gives qz = -0.7071 and qw = 0.7071.
cam_pos camPosFromPose(const PoseRT& headPose)
{
    const cv::Vec3d r(headPose.rvec);
    const double angle = cv::norm(r);
    cam_pos pos;
    // A zero rotation vector has no axis to divide by; the quaternion then keeps the defaults of
    // `cam_pos`.
    if (angle > 0) {
        const cv::Vec3d axis = -std::sin(angle / 2) / angle * r;
        pos.qx = axis[0];
        pos.qy = axis[1];
        pos.qz = axis[2];
        pos.qw = std::cos(angle / 2);
    }
    cv::Mat R;
    cv::Rodrigues(headPose.rvec, R);
    // Solves R c + t = 0 for c, the model point that lands on the camera's origin.
    const cv::Mat c = -R.t() * headPose.tvec;
    pos.cx = c.at<double>(0);
    pos.cy = c.at<double>(1);
    pos.cz = c.at<double>(2);
    return pos;
}

// The inverse of `camPosFromPose`. For qz = -0.7071 and qw = 0.7071 the half angle is 0.7854, m is
// -2.2214, and m qz gives back the angle 1.5708 about z.
PoseRT poseFromCamPos(const cam_pos& pos)
{
    constexpr double tinySine = 1e-15;
    // The clamp keeps rounding just past 1 or -1 from turning the arc cosine into NaN.
    const double halfAngle = std::acos(std::clamp(pos.qw, -1.0, 1.0));
    const double sine = std::sin(halfAngle);
    // Near a half angle of 0 or pi the sine vanishes and the division would blow up; both stand
    // for no rotation, so the vector becomes zero.
    const double m = std::abs(sine) < tinySine ? 0.0 : -2 * halfAngle / sine;
    PoseRT pose;
    pose.setRvec(m * pos.qx, m * pos.qy, m * pos.qz);
    // Since c = -R^T t, the translation is t = -R c.
    const cv::Vec3d t = -rotateToCamera(pos, cv::Vec3d(pos.cx, pos.cy, pos.cz));
    pose.setTvec(t[0], t[1], t[2]);
    return pose;
}

// Upper limit of weight k; `candidateWeights` supplies the lower limit, 0. The indices are
// positions in the blendshape list, so reordering that list requires changing them too.
double weightUpperBound(size_t k)
{
    return k == 0 || k == 1 || k == 8 || k == 9 ? 2.0 : 1.0;
}

// Applies the model-to-camera rotation to a direction or to an offset from the camera. The stored
// quaternion is the inverse rotation, so the cross term is subtracted. The formula holds only for
// a unit quaternion. With qz = -0.7071 and qw = 0.7071, (1, 0, 0) goes to (0, 1, 0).
cv::Vec3d rotateToCamera(const cam_pos& pos, const cv::Vec3d& v)
{
    // (2 qw^2 - 1) v + 2 (q . v) q - 2 qw (q x v), written out.
    const double a = 2 * pos.qw * pos.qw - 1;
    const double s = 2 * (pos.qx * v[0] + pos.qy * v[1] + pos.qz * v[2]);
    const double b = 2 * pos.qw;
    const double cross[3] = {pos.qy * v[2] - pos.qz * v[1], pos.qz * v[0] - pos.qx * v[2],
                             pos.qx * v[1] - pos.qy * v[0]};
    return {a * v[0] + s * pos.qx - b * cross[0], a * v[1] + s * pos.qy - b * cross[1],
            a * v[2] + s * pos.qz - b * cross[2]};
}

// Builds the matrix from the images of the three unit vectors, one per column, so it agrees with
// `rotateToCamera` by construction and spares loops from repeating the quaternion formula for each
// point.
cv::Matx33d cameraRotation(const cam_pos& pos)
{
    cv::Matx33d R;
    for (int i = 0; i < 3; ++i) {
        cv::Vec3d e(0, 0, 0);
        e[i] = 1;
        const cv::Vec3d column = rotateToCamera(pos, e);
        for (int r = 0; r < 3; ++r)
            R(r, i) = column[r];
    }
    return R;
}

// Checks the mesh, then builds the tables the other methods index without further checks. Offset
// lists must match the vertex count and contour faces must be triangles that name existing
// vertices, otherwise it throws.
AnimationState::AnimationState(std::vector<cv::Point3f> neutralVertices,
                               std::vector<std::vector<cv::Point3f>> blendshapeDeltas,
                               std::vector<std::vector<size_t>> faces, const LandmarksConverter& converter)
    : nBlendshapes(blendshapeDeltas.size()), nVertices(neutralVertices.size()), contourFaces(std::move(faces))
{
    for (const auto& deltas : blendshapeDeltas)
        if (deltas.size() != nVertices)
            throw std::runtime_error("a blendshape has " + std::to_string(deltas.size()) + " offsets for " +
                                     std::to_string(nVertices) + " vertices");
    // Only vertices named by a contour face are posed in the silhouette search, so they are
    // collected here in ascending order.
    std::vector<bool> used(nVertices, false);
    for (const auto& face : contourFaces) {
        if (face.size() != 3)
            throw std::runtime_error("the contour mesh must be made of triangles");
        for (const size_t v : face) {
            if (v >= nVertices)
                throw std::runtime_error("a contour face names vertex " + std::to_string(v) + " of " +
                                         std::to_string(nVertices));
            used[v] = true;
        }
    }
    for (size_t v = 0; v < nVertices; ++v)
        if (used[v])
            usedVertexIndices.push_back(static_cast<int>(v));

    std::vector<cv::Point3f> landmarks;
    converter.convertLandmarks(neutralVertices, landmarks);
    // A landmark the converter cannot place on this mesh comes back as NaN and is left out. The
    // kept indices ascend, which `computeGoal` relies on when it takes the last one as the
    // highest.
    for (size_t i = 0; i < landmarks.size(); ++i)
        if (!std::isnan(landmarks[i].x))
            validLandmarkIndices.push_back(static_cast<int>(i));
    if (validLandmarkIndices.empty())
        throw std::runtime_error("the landmark converter gives no landmark on the tracking mesh");

    const size_t rowSize = rowLength();
    const size_t L = validLandmarkIndices.size();
    // The landmark rows come first, one per valid landmark, and the rows of all vertices follow,
    // so vertex v is row L + v.
    basis = std::make_unique<float[]>((L + nVertices) * rowSize);
    const auto put = [](float* at, const cv::Point3f& p) {
        at[0] = p.x;
        at[1] = p.y;
        at[2] = p.z;
        at[3] = 0;
    };
    for (size_t i = 0; i < L; ++i)
        put(basis.get() + i * rowSize, landmarks[static_cast<size_t>(validLandmarkIndices[i])]);
    float* vertexRows = basis.get() + L * rowSize;
    for (size_t v = 0; v < nVertices; ++v) {
        put(vertexRows + v * rowSize, neutralVertices[v]);
        for (size_t k = 0; k < nBlendshapes; ++k)
            put(vertexRows + v * rowSize + 4 * (k + 1), blendshapeDeltas[k][v]);
    }
    // The converter is linear in the vertices, so converting offsets gives landmark offsets.
    for (size_t k = 0; k < nBlendshapes; ++k) {
        // The selection made on the neutral mesh is reused for the offsets, so column k of a
        // landmark row belongs to the same landmark as its base.
        converter.convertLandmarks(blendshapeDeltas[k], landmarks);
        for (size_t i = 0; i < L; ++i)
            put(basis.get() + i * rowSize + 4 * (k + 1), landmarks[static_cast<size_t>(validLandmarkIndices[i])]);
    }
    const size_t usedBlockSize = (nBlendshapes + 1) * 3 * rowLanes;
    // The block count is rounded up and the spare lanes stay 0: 17 used vertices take 3 blocks,
    // the last with one lane filled.
    usedVertexRows.assign((usedVertexIndices.size() + rowLanes - 1) / rowLanes * usedBlockSize, 0.f);
    for (size_t n = 0; n < usedVertexIndices.size(); ++n) {
        const float* row = vertexRows + static_cast<size_t>(usedVertexIndices[n]) * rowSize;
        // Used vertex n goes to block n / 8, lane n % 8; vertex 10 sits in block 1, lane 2.
        // Neighbouring lanes hold the same coordinate of different vertices, so one coordinate of
        // one vertex recurs every `rowLanes` floats.
        float* block = usedVertexRows.data() + n / rowLanes * usedBlockSize + n % rowLanes;
        for (size_t e = 0; e <= nBlendshapes; ++e)
            for (size_t axis = 0; axis < 3; ++axis)
                block[(3 * e + axis) * rowLanes] = row[4 * e + axis];
    }
    for (const auto& face : contourFaces)
        for (const size_t v : face)
            faceCorners.push_back(static_cast<std::uint32_t>(v));
    // `thinSilhouette` expects these marks to be 0 on entry and clears those it sets.
    vertexMarks.assign(nVertices, 0);
    blendshapeWeights.assign(nBlendshapes, 0.f);
}

// Returns model-space points in the order of the valid landmarks, not by their index in the full
// layout. `weights` must hold one value per blendshape.
std::vector<cv::Point3f> AnimationState::landmarksAt(const double* weights) const
{
    const std::vector<float> w(weights, weights + nBlendshapes);
    const ActiveWeights active(w.data(), nBlendshapes);
    std::vector<cv::Point3f> points(landmarkCount());
    for (size_t i = 0; i < points.size(); ++i)
        points[i] = evaluateRow(landmarkBasis() + i * rowLength(), active, w.data());
    return points;
}

// Finds, for each side of each triangle, the face across it. Edges are keyed by their sorted
// vertex pair, so the two faces match whichever way each runs along the edge. A side without a
// partner keeps `noNeighbour`.
void AnimationState::findMeshEdgeIndices()
{
    faceNeighbours.assign(3 * contourFaces.size(), noNeighbour);
    std::map<std::pair<size_t, size_t>, std::uint32_t> firstOwner;
    for (size_t f = 0; f < contourFaces.size(); ++f) {
        for (std::uint32_t slot = 0; slot < 3; ++slot) {
            const size_t a = contourFaces[f][slot];
            const size_t b = contourFaces[f][(slot + 1) % 3];
            const auto key = std::minmax(a, b);
            // Packs the face into the low 24 bits and the side into the top byte: side 2 of face 5
            // is 0x02000005. Face indices must therefore stay below 2^24.
            const auto self = static_cast<std::uint32_t>(f) | slot << 24;
            const auto [it, inserted] = firstOwner.emplace(key, self);
            if (!inserted) {
                const std::uint32_t other = it->second;
                faceNeighbours[3 * f + slot] = other;
                // The map keeps the first owner. Should a third face share the edge, the first
                // owner's entry is overwritten with it, while the second face still points to the
                // first.
                faceNeighbours[3 * (other & 0xffffffu) + (other >> 24)] = self;
            }
        }
    }
}

// Writes the silhouette edges as vertex pairs and the thinned contour vertices as indices into
// `vertices`. Only entries of vertices used by contour faces are written in `vertices`; others
// keep whatever the caller's vector held.
void AnimationState::findMeshEdges(std::vector<int>& edgeVertices, std::vector<int>& contourVertices,
                                   std::vector<cv::Point3f>& vertices, const cam_pos& pos, const double* weights)
{
    // Adjacency depends only on the faces, so it is built on the first call and then reused.
    if (faceNeighbours.size() != 3 * contourFaces.size())
        findMeshEdgeIndices();
    vertices.resize(nVertices);
    cameraVertices.resize(nVertices);
    const size_t faceCount = contourFaces.size();
    faceFrontFlags.assign(faceCount, 0);
    float w[maxStackWeights];
    std::vector<float> heapW(nBlendshapes > maxStackWeights ? nBlendshapes : 0);
    float* floatWeights = heapW.empty() ? w : heapW.data();
    for (size_t k = 0; k < nBlendshapes; ++k)
        floatWeights[k] = static_cast<float>(weights[k]);
    const ActiveWeights active(floatWeights, nBlendshapes);
    const cv::Vec3d c(pos.cx, pos.cy, pos.cz);
    const cv::Matx33d toCamera = cameraRotation(pos);
    // Each lane sums its vertex as `evaluateRow` does a row: the base, then the offsets of the weights that are not 0
    // in blendshape order.
    const size_t usedCount = usedVertexIndices.size();
    const size_t blockSize = (nBlendshapes + 1) * 3 * rowLanes;
    for (size_t first = 0; first < usedCount; first += rowLanes) {
        const float* block = usedVertexRows.data() + first / rowLanes * blockSize;
        float x[rowLanes], y[rowLanes], z[rowLanes];
        for (size_t l = 0; l < rowLanes; ++l) {
            x[l] = block[l];
            y[l] = block[rowLanes + l];
            z[l] = block[2 * rowLanes + l];
        }
        addLaneOffsets(block, active.indices, active.count, floatWeights, x, y, z);
        // The second condition leaves out the padding lanes of the last block, which belong to no
        // vertex.
        for (size_t l = 0; l < rowLanes && first + l < usedCount; ++l) {
            const auto v = static_cast<size_t>(usedVertexIndices[first + l]);
            vertices[v] = cv::Point3f(x[l], y[l], z[l]);
            const cv::Vec3d camera = toCamera * (cv::Vec3d(x[l], y[l], z[l]) - c);
            cameraVertices[v] = cv::Point3f(cv::Vec3f(camera));
        }
    }
    const std::uint32_t* corners = faceCorners.data();
    for (size_t f = 0; f < faceCount; ++f) {
        const cv::Point3f& A = cameraVertices[corners[3 * f]];
        const cv::Point3f& B = cameraVertices[corners[3 * f + 1]];
        const cv::Point3f& C = cameraVertices[corners[3 * f + 2]];
        // In camera space the eye is the origin, so a face is in front when its normal points
        // against the direction to A. For A (0, 0, 1), B (0, 1, 1), C (1, 0, 1) the normal is (0,
        // 0, -1) and the product -1, a front face; swapping B and C makes it a back face. An
        // edge-on face, product 0, counts as back.
        faceFrontFlags[f] = (B - A).cross(C - A).dot(A) < 0 ? 1 : 0;
    }
    edgeVertices.clear();
    // Runs after every flag is set, because it compares a face with neighbours of higher index
    // too. Open borders are skipped. Where two faces share an edge, both report it, so its
    // vertices appear repeatedly in `edgeVertices`.
    for (size_t f = 0; f < faceCount; ++f) {
        for (size_t slot = 0; slot < 3; ++slot) {
            const std::uint32_t other = faceNeighbours[3 * f + slot];
            if (other == noNeighbour || faceFrontFlags[other & 0xffffffu] == faceFrontFlags[f])
                continue;
            edgeVertices.push_back(static_cast<int>(corners[3 * f + slot]));
            edgeVertices.push_back(static_cast<int>(corners[3 * f + (slot + 1) % 3]));
        }
    }
    thinSilhouette(edgeVertices, contourVertices);
}

// Greedily picks contour vertices that lie at least the spacing apart in camera space. It reads
// `cameraVertices`, so the current pose must have been written there first.
void AnimationState::thinSilhouette(const std::vector<int>& edgeVertices, std::vector<int>& contourVertices)
{
    // Each vertex once, in order of first appearance: a repeat has the position of its first entry, so it is taken
    // with it, and leaving it out changes nothing.
    silhouetteVertices.clear();
    silhouettePoints.clear();
    for (const int v : edgeVertices) {
        if (vertexMarks[static_cast<size_t>(v)])
            continue;
        vertexMarks[static_cast<size_t>(v)] = 1;
        silhouetteVertices.push_back(v);
        silhouettePoints.push_back(cameraVertices[static_cast<size_t>(v)]);
    }
    // Clears only the marks set above, which costs less than wiping the array for the whole mesh
    // and leaves it 0 for the next call.
    for (const int v : silhouetteVertices)
        vertexMarks[static_cast<size_t>(v)] = 0;

    // Every vertex before a candidate is taken already (by an earlier candidate, or as one), so a candidate marks
    // only those after it.
    const size_t count = silhouetteVertices.size();
    silhouetteTaken.assign(count, 0);
    contourVertices.clear();
    for (size_t i = 0; i < count; ++i) {
        if (silhouetteTaken[i])
            continue;
        contourVertices.push_back(silhouetteVertices[i]);
        const cv::Point3f at = silhouettePoints[i];
        // Starting at i lets a kept vertex mark itself. Dropped vertices suppress nothing: with
        // points at 0, 0.010 and 0.020 on a line, the first drops the second, and the third is
        // kept although it is only 0.010 from the dropped one.
        for (size_t j = i; j < count; ++j) {
            const cv::Point3f d = silhouettePoints[j] - at;
            if (d.dot(d) < contourSpacingSquared)
                silhouetteTaken[j] = 1;
        }
    }
}

namespace {

/// The candidate pose at pos + t direction.
cam_pos candidatePose(const cam_pos& pos, double t, const double* direction)
{
    // A step is laid out as three rotation values, three for the camera position, then one per
    // weight. The rotation goes through `quat_corr`, while the position is simply added.
    cam_pos candidate = pos;
    const double q[4] = {pos.qx, pos.qy, pos.qz, pos.qw};
    const double d[3] = {t * direction[0], t * direction[1], t * direction[2]};
    double corrected[4];
    quat_corr(corrected, q, d);
    candidate.qx = corrected[0];
    candidate.qy = corrected[1];
    candidate.qz = corrected[2];
    candidate.qw = corrected[3];
    candidate.cx += t * direction[3];
    candidate.cy += t * direction[4];
    candidate.cz += t * direction[5];
    return candidate;
}

/// The candidate weights at t, rounded to float and clamped to their bounds.
void candidateWeights(size_t nWeights, const double* weights, double t, const double* direction, float* w)
{
    // Clamping inside the goal makes the search score weights that are within bounds. A weight of
    // 0.9 with direction 0.2 at t = 1 becomes 1.1, which is cut to 1 for blendshape 2 but kept for
    // blendshape 0.
    for (size_t k = 0; k < nWeights; ++k)
        w[k] = std::clamp(static_cast<float>(weights[k] + t * direction[6 + k]), 0.0f,
                          static_cast<float>(weightUpperBound(k)));
}

/// Adds the priors of a candidate to `goal`, term by term.
void addPriors(double& goal, const reg_data* reg, const cam_pos& candidate, size_t nWeights, const float* w)
{
    const cam_pos& ref = *reg->reference;
    const auto square = [](double x) { return x * x; };
    goal += reg->positionWeight *
            (square(candidate.cx - ref.cx) + square(candidate.cy - ref.cy) + square(candidate.cz - ref.cz));
    // Only the vector part of the quaternion is compared with the reference; qw does not enter.
    goal += reg->rotationWeight *
            (square(candidate.qx - ref.qx) + square(candidate.qy - ref.qy) + square(candidate.qz - ref.qz));
    for (size_t k = 0; k < nWeights; ++k)
        goal += reg->weightPriors[k] * square(w[k] - reg->referenceWeights[k]);
}

} // namespace

// Scores the estimate moved by t along `direction`: weighted squared landmark errors, squared
// contour line residuals, and the priors. Points are compared after division by depth, so
// `observed` and the contour lines must be in those normalised coordinates, not pixels. `edges`
// may be null.
double compute_goal(const cam_pos* pos, size_t nWeights, size_t nLandmarks, const reg_data* reg, const edge_data* edges,
                    const float* landmarkBasis, const double* observed, const double* weights, double t,
                    const double* direction)
{
    const cam_pos candidate = candidatePose(*pos, t, direction);
    const double c[3] = {candidate.cx, candidate.cy, candidate.cz};

    // The candidate weights live on the stack: the line search evaluates the goal about ten times a step.
    float stackW[maxStackWeights];
    std::vector<float> heapW(nWeights > maxStackWeights ? nWeights : 0);
    float* w = nWeights > maxStackWeights ? heapW.data() : stackW;
    candidateWeights(nWeights, weights, t, direction, w);
    const ActiveWeights active(w, nWeights);

    const size_t rowSize = 4 * (nWeights + 1);
    const cv::Matx33d toCamera = cameraRotation(candidate);
    const auto project = [&](const float* row, double& u, double& v) {
        const cv::Vec3d P = toCamera * rowMinusCamera(row, active, w, c);
        u = P[0] / P[2];
        v = P[1] / P[2];
    };
    double goal = 0;
    for (size_t i = 0; i < nLandmarks; ++i) {
        double u, v;
        project(landmarkBasis + i * rowSize, u, v);
        const double du = u - observed[2 * i], dv = v - observed[2 * i + 1];
        goal += reg->landmarkWeights[i] * (du * du + dv * dv);
    }
    if (edges && edges->weight > 0) {
        for (size_t j = 0; j < edges->count; ++j) {
            double u, v;
            project(edges->vertexBasis + static_cast<size_t>(edges->vertexIndices[j]) * rowSize, u, v);
            const double* line = edges->lines + 3 * j;
            // Evaluates the line a u + b v + c at the projected point, so a contour point may
            // slide along its line at no cost.
            const double r = line[0] * u + line[1] * v + line[2];
            goal += edges->weight * r * r;
        }
    }
    addPriors(goal, reg, candidate, nWeights, w);
    return goal;
}

// Lays out the landmark rows once, so that one object can serve many searches; only contour rows
// are replaced by `start`. The rows are copied, so `landmarkBasis` is not needed afterwards.
LineGoal::LineGoal(size_t nWeights_, size_t nLandmarks_, const float* landmarkBasis)
    : nWeights(nWeights_), nLandmarks(nLandmarks_), landmarkBlocks((nLandmarks_ + lanes - 1) / lanes), w(nWeights_)
{
    active.reserve(nWeights);
    blocks.assign(landmarkBlocks * blockSize(), 0.f);
    for (size_t i = 0; i < nLandmarks; ++i)
        layOut(landmarkBasis + i * 4 * (nWeights + 1), i);
    u.resize(landmarkBlocks * lanes);
    v.resize(u.size());
}

// Copies one basis row into its lane and drops the padding float. `addLaneOffsets` depends on
// exactly this arrangement.
void LineGoal::layOut(const float* row, size_t slot)
{
    float* block = blocks.data() + slot / lanes * blockSize() + slot % lanes;
    for (size_t e = 0; e <= nWeights; ++e)
        for (size_t axis = 0; axis < 3; ++axis)
            block[(3 * e + axis) * lanes] = row[4 * e + axis];
}

// Prepares a search along one direction. The pointers are kept, not their contents, so everything
// passed in must outlive the evaluations that follow.
void LineGoal::start(const cam_pos* pos_, const reg_data* reg_, const edge_data* edges_, const double* observed_,
                     const double* weights_, const double* direction_)
{
    pos = pos_;
    reg = reg_;
    edges = edges_ && edges_->weight > 0 ? edges_ : nullptr;
    observed = observed_;
    weights = weights_;
    direction = direction_;
    const size_t contourCount = edges ? edges->count : 0;
    // Contour rows begin on a fresh block after the landmarks. With 68 landmarks and 10 contour
    // points there are 9 + 2 blocks: landmarks fill slots 0 to 67, and the contour starts at slot
    // 72.
    const size_t slots = (landmarkBlocks + (contourCount + lanes - 1) / lanes) * lanes;
    // Resizing keeps the landmark blocks at the front intact, which is why they need no second
    // layout.
    blocks.resize(slots / lanes * blockSize());
    u.resize(slots);
    v.resize(slots);
    const size_t rowSize = 4 * (nWeights + 1);
    for (size_t j = 0; j < contourCount; ++j)
        layOut(edges->vertexBasis + static_cast<size_t>(edges->vertexIndices[j]) * rowSize, landmarkBlocks * lanes + j);
}

double LineGoal::operator()(double t)
{
    static_assert(lanes == rowLanes, "the line search's blocks are summed as the fit's vertex blocks are");
    const cam_pos candidate = candidatePose(*pos, t, direction);
    candidateWeights(nWeights, weights, t, direction, w.data());
    active.clear();
    for (size_t k = 0; k < nWeights; ++k)
        if (w[k] != 0.f)
            active.push_back(static_cast<std::uint32_t>(k));
    const cv::Matx33d toCamera = cameraRotation(candidate);

    // Each lane sums its row as `compute_goal` does: the base minus the camera position, rounded to float, then
    // the offsets of the weights that are not 0 in blendshape order. Lanes past the rows hold leftovers.
    for (size_t b = 0; b < u.size() / lanes; ++b) {
        const float* block = blocks.data() + b * blockSize();
        float x[lanes], y[lanes], z[lanes];
        for (size_t l = 0; l < lanes; ++l) {
            x[l] = static_cast<float>(block[l] - candidate.cx);
            y[l] = static_cast<float>(block[lanes + l] - candidate.cy);
            z[l] = static_cast<float>(block[2 * lanes + l] - candidate.cz);
        }
        addLaneOffsets(block, active.data(), active.size(), w.data(), x, y, z);
        const size_t first = b * lanes;
        // Counts the lanes of this block that hold real rows. With 68 landmarks, block 8 starts at
        // 64 and uses 4. With 10 contour points, block 10 starts at 80, which is contour point 8,
        // and uses 2. The inner minimum keeps the unsigned subtraction from wrapping.
        const size_t used = b < landmarkBlocks
                                ? std::min(lanes, nLandmarks - std::min(nLandmarks, first))
                                : std::min(lanes, (edges ? edges->count : 0) - (first - landmarkBlocks * lanes));
        for (size_t l = 0; l < used; ++l) {
            const cv::Vec3d P = toCamera * cv::Vec3d(x[l], y[l], z[l]);
            u[first + l] = P[0] / P[2];
            v[first + l] = P[1] / P[2];
        }
    }

    double goal = 0;
    // The terms are added in the same order as in `compute_goal`, landmarks, contour, then priors,
    // since the order affects the rounding of the sum.
    for (size_t i = 0; i < nLandmarks; ++i) {
        const double du = u[i] - observed[2 * i], dv = v[i] - observed[2 * i + 1];
        goal += reg->landmarkWeights[i] * (du * du + dv * dv);
    }
    for (size_t j = 0; edges && j < edges->count; ++j) {
        const double* line = edges->lines + 3 * j;
        const size_t slot = landmarkBlocks * lanes + j;
        const double r = line[0] * u[slot] + line[1] * v[slot] + line[2];
        goal += edges->weight * r * r;
    }
    addPriors(goal, reg, candidate, nWeights, w.data());
    return goal;
}

// One-off form that lays out the landmark rows for this call alone. A caller with many steps can
// keep a `LineGoal` and use the other overload.
double opt_step_len(const cam_pos* pos, size_t nWeights, size_t nLandmarks, const reg_data* reg, const edge_data* edges,
                    const float* landmarkBasis, const double* observed, const double* weights, const double* direction,
                    double& t)
{
    LineGoal goal(nWeights, nLandmarks, landmarkBasis);
    goal.start(pos, reg, edges, observed, weights, direction);
    return opt_step_len(goal, t);
}

// Searches step lengths from 0 to 2 by halving the interval, without derivatives. For a goal of (t
// - 0.5)^2 the interval shrinks to [0, 1], then [0, 0.5], after which only the lower end moves,
// and t ends at 0.5.
double opt_step_len(LineGoal& goal, double& t)
{
    const double f0 = goal(0);
    double lo = 0, flo = f0, hi = 2, fhi = goal(2);
    // Eight halvings bring the width from 2 to 0.0078 and end the search. While neither end beats
    // the starting goal it goes on to 0.00098, eleven halvings, to look for a very short step that
    // helps.
    while (hi - lo > 0.01 || (hi - lo > 0.001 && !(flo < f0) && !(fhi < f0))) {
        const double mid = (lo + hi) / 2;
        const double fmid = goal(mid);
        // A midpoint worse than the lower end sends the search to shorter steps. Otherwise it goes
        // towards the end with the smaller goal, and equal ends favour the shorter step.
        const bool keepLower = fmid > flo || (fmid <= flo && fmid <= fhi && flo <= fhi) || (fmid > fhi && flo == fmid);
        if (keepLower) {
            hi = mid;
            fhi = fmid;
        } else {
            lo = mid;
            flo = fmid;
        }
    }
    // The upper end is above 0 even when no tried length lowered the goal.
    t = hi;
    return flo;
}

// Poses the landmarks in model space and lets `viewer` project them, giving one point per valid
// landmark in that order. `weights` must hold one value per blendshape.
void AnimationState::projectLandmarks(const PinholeCamera& viewer, const PoseRT& pose, const float* weights,
                                      std::vector<cv::Point2f>& points) const
{
    const ActiveWeights active(weights, nBlendshapes);
    std::vector<cv::Point3f> model(landmarkCount());
    for (size_t i = 0; i < model.size(); ++i)
        model[i] = evaluateRow(landmarkBasis() + i * rowLength(), active, weights);
    viewer.projectPoints(model, pose, points);
}

void AnimationState::projectValidLandmarks(std::vector<cv::Point2f>& points, bool) const
{
    // `projectLandmarks` receives a bare pointer and would read past the end of a shorter list, so
    // a mismatch throws here.
    if (blendshapeWeights.size() != nBlendshapes)
        throw std::invalid_argument("the state holds " + std::to_string(blendshapeWeights.size()) + " weights for " +
                                    std::to_string(nBlendshapes) + " blendshapes");
    projectLandmarks(camera, headPose, blendshapeWeights.data(), points);
}

namespace {

void drawPoint(cv::Mat& image, cv::Point2f p, const cv::Scalar& colour)
{
    cv::circle(image, cv::Point(static_cast<int>(p.x), static_cast<int>(p.y)), 3, colour, 1, cv::LINE_8);
}

} // namespace

// Detected points are drawn first, so a projected circle covers a detected one where they
// coincide. Drawing throws if the state's weight count does not match the blendshapes.
void AnimationState::drawLandmarks(cv::Mat& image) const
{
    // Opaque on a frame with alpha, as the rest of the overlay is: callers composite such frames.
    for (const cv::Point2f& p : detectedLandmarks)
        drawPoint(image, p, cv::Scalar(0, 255, 0, 255));
    std::vector<cv::Point2f> projected;
    projectValidLandmarks(projected);
    for (const cv::Point2f& p : projected)
        drawPoint(image, p, cv::Scalar(255, 0, 0, 255));
}

void AnimationState::drawProjectedLandmarks(cv::Mat& image, const FrameOrientation& orientation) const
{
    std::vector<cv::Point2f> projected;
    projectValidLandmarks(projected);
    for (const cv::Point2f& p : projected) {
        // Whole pixels of the upright frame first, so that the dots are those of the upright drawing turned and
        // mirrored back pixel for pixel.
        const cv::Point2f pixel(static_cast<float>(static_cast<int>(p.x)), static_cast<float>(static_cast<int>(p.y)));
        // The projection is in the upright frame, but `image` is the unturned original, so its own
        // size is what undoes the turn and mirrors.
        drawPoint(image, toOriginalFrame(pixel, image.size(), orientation), cv::Scalar(0, 255, 0, 200));
    }
}

void AnimationState::drawProjectedLandmarks(cv::Mat& image, bool flipVertical, bool flipHorizontal) const
{
    // `FrameOrientation` takes the horizontal mirror first, the reverse of this method's parameter
    // order.
    drawProjectedLandmarks(image, FrameOrientation{0, flipHorizontal, flipVertical});
}

// Returns the mean squared pixel distance between projected and detected landmarks. The given pose
// and weights stay in the state afterwards. Errors of (3, 4) and (0, 0) pixels over two landmarks
// give 25 / 2 = 12.5.
double AnimationState::computeGoal(const PoseRT& pose, const float* weights)
{
    const size_t L = landmarkCount();
    // The valid indices ascend, so checking the last one covers them all.
    const auto highest = static_cast<size_t>(validLandmarkIndices.back());
    if (detectedLandmarks.size() <= highest)
        throw std::invalid_argument("the goal needs detected landmark " + std::to_string(highest) + " but " +
                                    std::to_string(detectedLandmarks.size()) + " are given");
    blendshapeWeights.assign(weights, weights + nBlendshapes);
    headPose = pose;
    std::vector<cv::Point2f> projected;
    projectValidLandmarks(projected);
    ++evaluationCount;
    double sum = 0;
    for (size_t i = 0; i < L; ++i) {
        // `projected` is numbered by valid landmark, while the detected list uses the full layout;
        // the index list links the two.
        const cv::Point2f d = projected[i] - detectedLandmarks[static_cast<size_t>(validLandmarkIndices[i])];
        sum += double(d.x) * d.x + double(d.y) * d.y;
    }
    return sum / static_cast<double>(L);
}

double AnimationState::computeGoal(const PoseRT& pose, const double* weights)
{
    // The double overload narrows a copy to float and forwards it, so both forms score the same
    // values.
    const std::vector<float> w(weights, weights + nBlendshapes);
    return computeGoal(pose, w.data());
}

// Displays the present estimate over a copy of `image` and blocks until a key is pressed. It
// passes through `computeGoal`, so it also raises the evaluation count and throws when too few
// landmarks were detected.
void AnimationState::showLandmarks(const cv::Mat& image)
{
    cv::Mat shown = image.clone();
    // A copy is needed because `computeGoal` assigns into `blendshapeWeights`, and a vector may
    // not be assigned from its own elements.
    const std::vector<float> current = blendshapeWeights;
    computeGoal(PoseRT(headPose), current.data());
    drawLandmarks(shown);
    cv::imshow("landmarks", shown);
    cv::waitKey(0);
}

cv::Scalar AnimationState::multiColour(int k)
{
    static constexpr double red[] = {0, 64, 128, 160};
    // Bit 0 chooses the first channel, bit 1 the second, and the next two bits the third, which
    // makes 16 distinct colours before they repeat. For k = 6 the result is (255, 128, 64, 0).
    return cv::Scalar((k & 1) ? 128 : 255, (k & 2) ? 128 : 255, red[(k / 4) & 3], 0);
}

void AnimationState::drawLandmarksMulti(cv::Mat& image, const std::vector<std::vector<cv::Point2f>>& lists)
{
    // Lists past the sixteenth are not drawn, since their colours would repeat earlier ones.
    const size_t count = std::min<size_t>(lists.size(), 16);
    for (size_t k = 0; k < count; ++k)
        for (const cv::Point2f& p : lists[k])
            drawPoint(image, p, multiColour(static_cast<int>(k)));
}

// Builds the 4 x 4 model-to-camera transform. The matrix written out first is the camera-to-model
// one, from the stored inverse rotation and the camera centre, and assumes a unit quaternion.
void qp2mat(cv::Matx44f& matrix, const cam_pos* pos)
{
    const double x = pos->qx, y = pos->qy, z = pos->qz, w = pos->qw;
    const cv::Matx44d transform(1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w), pos->cx,
                                2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w), pos->cy,
                                2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y), pos->cz, 0, 0, 0, 1);
    matrix = cv::Matx44f(transform);
    // Inverting turns the pair (R^T, c) into (R, -R c), the same rotation and translation that
    // `poseFromCamPos` expresses.
    matrix = matrix.inv();
}

// Adapts `computeGoal` to an optimiser's callback. `x` holds the rotation vector, the translation,
// then one weight per blendshape, and `data` must point to an `AnimationState`. The gradient
// argument is ignored, so nothing is written there. Each call leaves its trial pose and weights in
// the state.
double my_f(unsigned, const double* x, double*, void* data)
{
    auto& state = *static_cast<AnimationState*>(data);
    const cv::Mat rvec = (cv::Mat_<double>(3, 1) << x[0], x[1], x[2]);
    const cv::Mat tvec = (cv::Mat_<double>(3, 1) << x[3], x[4], x[5]);
    return state.computeGoal(PoseRT(rvec, tvec), x + 6);
}

} // namespace vendrill
