/*
 * Deforms a template mesh until it lies on a target mesh, alternating closest-point matching with
 * a sparse linear solve while the match distance shrinks and the smoothness between neighbours
 * fades. The fast fit solves for one displacement per vertex; the classic fit solves for an affine
 * transform per point and adds the preset sources as extra points. Both share one matching body,
 * which sees the current positions and distance through references and pointers and writes the
 * matches that the system builders then read. The first round of either fit skips matching, so
 * preset matches act before closest points do.
 */
#include "fitting/Nicp.h"

#include "base/Check.h"
#include "core/ClosestPointFinder.h"
#include "core/MeshAdjacency.h"
#include "deformation_transfer/PointSetAlignment.h"
#include "deformation_transfer/SparseSolve.h"
#include "deformation_transfer/VertexNeighborhoods.h"
#include "utils/geometry.h"
#include "utils/meshLists.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

// Lifts the agreement of two normals to the scale that the smoothness terms are balanced against.
// A vertex at distance 0 with agreement 1 and preset weight 1 is matched with weight 10000.
constexpr float normalAgreementScale = 10000.0f;
// Floor for a length before it is squared and inverted. Coincident points then give a finite
// stiffness: 1 / (0.0001 * 0.0001) is 1e8, before any further factor.
constexpr float shortestEdge = 0.0001f;
// Applies to a link when either end has a preset weight of 0 or less. Such a vertex gets no
// closest-point match, so it has to be carried along by its neighbours.
constexpr float frozenLinkFactor = 30.0f;

ClosestPointFinderParams finderParams()
{
    return {1, std::numeric_limits<float>::max(), 100000, true};
}

/// Unit face normals; a degenerate face gets NaN, is logged, and never yields a match.
std::vector<cv::Point3f> unitFaceNormals(const std::vector<cv::Point3f>& vertices,
                                         const std::vector<std::vector<size_t>>& faces)
{
    std::vector<cv::Point3f> normals(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        for (size_t v : faces[f])
            CHECK_LT(v, vertices.size()) << "a target face names a vertex that does not exist";
        const cv::Point3f n = vendrill::computeFaceNormal(vertices, faces[f]);
        // The squares are summed in double so that a tiny normal survives: a length of 1e-30
        // squares to 1e-60, which a float would round to 0. A zero normal gives an infinite
        // inverse, and 0 times infinity is the NaN tested below.
        const float inverse =
            static_cast<float>(1.0 / std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z));
        normals[f] = n * inverse;
        if (hasNaN(normals[f]))
            LOG(WARNING) << "[" << normals[f].x << ", " << normals[f].y << ", " << normals[f].z << "]";
    }
    return normals;
}

/// Matches every template vertex of the range to its closest target point, weighted by how near it is and how
/// well the normals agree. A weight product that is not positive is flagged for the caller.
class NicpMatchingBody : public cv::ParallelLoopBody {
public:
    // Keeps references and pointers, so the arguments must outlive the body. That is also how one
    // body serves all rounds: the callers change the positions and the distance in place between
    // runs.
    NicpMatchingBody(std::vector<cv::Point3f>& matchedPoints, std::vector<float>& matchWeights,
                     std::vector<char>& failed, const std::vector<float>& presetWeights,
                     const std::vector<cv::Point3f>& positions, const ClosestPointFinder& finder,
                     const std::vector<cv::Point3f>& vertexNormals, const std::vector<cv::Point3f>& faceNormals,
                     const float* maxDistance, const float* normalScale)
        : matchedPoints_(matchedPoints), matchWeights_(matchWeights), failed_(failed), presetWeights_(presetWeights),
          positions_(positions), finder_(finder), vertexNormals_(vertexNormals), faceNormals_(faceNormals),
          maxDistance_(maxDistance), normalScale_(normalScale)
    {}

    // Ranges may run on several threads at once. Each index writes only its own elements of the
    // three output vectors, so no lock is taken.
    void operator()(const cv::Range& range) const override
    {
        for (int i = range.start; i < range.end; ++i)
            match(static_cast<size_t>(i));
    }

private:
    void match(size_t v) const
    {
        // A frozen vertex keeps the weight 0 its caller initialised, so the system builders leave
        // its matched point out.
        if (presetWeights_[v] <= 0)
            return;
        // Starts one past the last face, so that a search which reports no face fails the range
        // test below instead of reading a wrong normal.
        size_t face = faceNormals_.size();
        const cv::Point3f closest = finder_.getClosestPoint(positions_[v], &face);
        const float distance = pointDistance(positions_[v], closest);
        float weight = 0.0f;
        // Written so that a NaN distance compares false and leaves the weight at 0. The comparison
        // is strict, which keeps the distance term of the weight above 0.
        if (*maxDistance_ > distance && face < faceNormals_.size()) {
            const cv::Point3f& a = vertexNormals_[v];
            const cv::Point3f& b = faceNormals_[face];
            const float agreement = (a.x * b.x + a.y * b.y) + a.z * b.z;
            // Rejects surfaces facing away from each other or at right angles, and also the NaN
            // normal of a degenerate face, since NaN > 0 is false.
            if (agreement > 0) {
                // Falls linearly to 0 at the match distance. With distance 0.02, limit 0.1,
                // agreement 0.5 and preset weight 1 this is 0.8 * 5000 = 4000.
                weight = (1.0f - distance / *maxDistance_) * (agreement * *normalScale_) * presetWeights_[v];
                // The factors are positive by now, so this catches a product that underflowed to 0
                // or became NaN. The negated test is what makes NaN count as a failure.
                failed_[v] = !(weight > 0.0f);
            }
        }
        matchedPoints_[v] = closest;
        matchWeights_[v] = weight;
    }

    std::vector<cv::Point3f>& matchedPoints_;
    std::vector<float>& matchWeights_;
    // Uses char rather than bool because std::vector<bool> packs its elements into shared words,
    // which threads writing neighbouring indices would corrupt.
    std::vector<char>& failed_;
    const std::vector<float>& presetWeights_;
    const std::vector<cv::Point3f>& positions_;
    const ClosestPointFinder& finder_;
    const std::vector<cv::Point3f>& vertexNormals_;
    const std::vector<cv::Point3f>& faceNormals_;
    const float* maxDistance_;
    const float* normalScale_;
};

// Runs the body over the whole template, then checks the flags on the calling thread, so a bad
// weight stops the fit before it can enter the system. `failed` and `weights` must be the vectors
// the body writes to.
void runMatching(const NicpMatchingBody& body, const std::vector<char>& failed, const std::vector<float>& weights)
{
    cv::parallel_for_(cv::Range(0, static_cast<int>(weights.size())), body);
    for (size_t v = 0; v < weights.size(); ++v)
        if (failed[v]) {
            const float weight = weights[v];
            CHECK(weight > 0.0f);
        }
}

/// The template vertices each preset match pulls: those nearer than 1 cm to its source point.
std::vector<std::vector<size_t>> linkPresetMatches(const std::vector<cv::Point3f>& templateVertices,
                                                   const PresetMatches& presetMatches)
{
    // The test below is strict and tries each preset against each vertex. A vertex may collect
    // several presets, listed in ascending order, and a source with no vertex this near pulls
    // nothing in the fast fit.
    constexpr float presetRadius = 0.01f;
    std::vector<std::vector<size_t>> links(templateVertices.size());
    for (size_t p = 0; p < presetMatches.size(); ++p)
        for (size_t v = 0; v < templateVertices.size(); ++v) {
            const cv::Point3f d = templateVertices[v] - presetMatches[p].first;
            if (std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z) < presetRadius)
                links[v].push_back(p);
        }
    return links;
}

// Factorises once and solves for x, y and z separately, as the three components share one matrix.
// The caller must have run analyzePattern on a matrix with the same non-zero positions. A singular
// matrix is an error here, while the classic fit retries with a stiffer system.
std::array<Eigen::VectorXf, 3> solveFactorised(VertexSolver& solver, const VertexMatrix& matrix,
                                               const std::array<Eigen::VectorXf, 3>& rightHandSides, bool verbose)
{
    solver.factorize(matrix);
    CHECK(solver.info() == Eigen::Success);
    if (verbose)
        LOG(INFO) << "done.";
    std::array<Eigen::VectorXf, 3> solutions;
    for (size_t c = 0; c < 3; ++c) {
        solutions[c] = solver.solve(rightHandSides[c]);
        CHECK(solver.info() == Eigen::Success);
        CHECK(solutions[c].allFinite()) << "the solution is not finite";
    }
    return solutions;
}

/// Throws when a template face names a vertex past the end.
void checkTemplateFaces(const std::vector<std::vector<size_t>>& templateFaces, size_t verticesCount)
{
    for (const std::vector<size_t>& face : templateFaces)
        for (size_t v : face)
            CHECK_LT(v, verticesCount) << "a template face names a vertex that does not exist";
}

/// The smoothness links on the rest shape, before the decaying weight; links to a frozen vertex are stiffer.
std::vector<std::vector<float>> restLinkStiffness(const std::vector<cv::Point3f>& templateVertices,
                                                  const VertexNeighborhoods& neighborhoods,
                                                  const std::vector<float>& presetWeights)
{
    // Entry j of a vertex's list belongs to entry j of its neighbour list, and
    // fillDisplacementSystem relies on that order. The rest shape does not change, so this is
    // computed once per fit.
    std::vector<std::vector<float>> linkStiffness(templateVertices.size());
    for (size_t vertexIndex = 0; vertexIndex < templateVertices.size(); ++vertexIndex)
        for (size_t neighborIndex : neighborhoods[vertexIndex]) {
            CHECK(vertexIndex != neighborIndex);
            const float e =
                std::max(pointDistance(templateVertices[vertexIndex], templateVertices[neighborIndex]), shortestEdge);
            // An edge of 0.002 gives 1 / 0.000004 = 250000, or 7500000 when one end is frozen. The
            // value is the same seen from either end, which keeps mutual links symmetric in the
            // matrix.
            float c = 1.0f / (e * e);
            if (presetWeights[vertexIndex] <= 0 || presetWeights[neighborIndex] <= 0)
                c *= frozenLinkFactor;
            linkStiffness[vertexIndex].push_back(c);
        }
    return linkStiffness;
}

/// What pulls each template vertex's displacement in one round of the fast fit.
struct DisplacementTerms {
    // The members are references, so one instance serves all rounds: the matching rewrites the
    // matched points and weights in place, and the next fill reads the new values. The referenced
    // vectors must outlive it.
    const std::vector<cv::Point3f>& templateVertices;
    const std::vector<cv::Point3f>& matchedPoints;
    const std::vector<float>& matchWeights;
    const PresetMatches& presetMatches;
    const std::vector<std::vector<size_t>>& presetLinks;
    const VertexNeighborhoods& neighborhoods;
    const std::vector<std::vector<float>>& linkStiffness;
};

/// The displacement system: matches, preset pulls and smoothness links weighted by `smoothness`.
VertexSystem fillDisplacementSystem(const DisplacementTerms& terms, float smoothness)
{
    constexpr float presetFactor = 5.0f;
    const size_t verticesCount = terms.templateVertices.size();
    // A vertex counts as held if a match or a preset pulls on it. A connected piece with no held
    // vertex has rows that sum to 0, which would make the matrix singular.
    std::vector<bool> held(verticesCount);
    for (size_t v = 0; v < verticesCount; ++v)
        held[v] = terms.matchWeights[v] > 0 || !terms.presetLinks[v].empty();
    // A piece that nothing pulls gets a unit pull towards no displacement; the pattern stays the same.
    const std::vector<bool> unheld = findPiecesWithoutTerm(terms.neighborhoods, held);
    VertexSystem system(verticesCount);
    // Only a capacity guess, one diagonal entry and seven links per vertex; more links than that
    // merely cause a reallocation.
    system.triplets.reserve(verticesCount * 8);
    for (size_t v = 0; v < verticesCount; ++v) {
        float diagonal = unheld[v] ? 1.0f : 0.0f;
        cv::Point3f right(0, 0, 0);
        // A matched point with weight 0 must not be used. Multiplying by 0 would not be enough,
        // since a NaN coordinate would stay NaN.
        if (terms.matchWeights[v] > 0) {
            diagonal += terms.matchWeights[v];
            // The unknown is the displacement from the rest shape, not from the previous round, so
            // the goal is measured from the template vertex.
            right += (terms.matchedPoints[v] - terms.templateVertices[v]) * terms.matchWeights[v];
        }
        for (size_t p : terms.presetLinks[v]) {
            const auto& [source, target] = terms.presetMatches[p];
            const float e = std::max(pointDistance(terms.templateVertices[v], source), shortestEdge);
            // The preset pull shares the decaying smoothness, so presets steer the early rounds
            // and closest points take over later. A source 0.005 away gives 5 * 10 / 0.000025 =
            // 2000000 in the first round.
            const float c = presetFactor * smoothness / (e * e);
            diagonal += c;
            // Asks the vertex to move as far as the source has to move, which keeps its own offset
            // from the source instead of collapsing it onto the target.
            right += (target - source) * c;
        }
        for (size_t j = 0; j < terms.neighborhoods[v].size(); ++j) {
            // With a stiffness of 250000 the link weighs 2500000 at smoothness 10 but 125 at
            // 0.0005. Against a match weight of 4000 the mesh thus moves almost rigidly at first
            // and follows the target in detail at the end.
            const float c = smoothness * terms.linkStiffness[v][j];
            system.add(v, terms.neighborhoods[v][j], -c);
            diagonal += c;
        }
        // Added even when the diagonal is 0, and exactly once per vertex, so the non-zero
        // positions do not depend on which vertices are matched.
        system.add(v, v, diagonal);
        system.rightHandSides[0][Eigen::Index(v)] = right.x;
        system.rightHandSides[1][Eigen::Index(v)] = right.y;
        system.rightHandSides[2][Eigen::Index(v)] = right.z;
    }
    return system;
}

/// Moves every template vertex by its solved displacement.
void applyDisplacements(const std::vector<cv::Point3f>& templateVertices, const std::array<Eigen::VectorXf, 3>& d,
                        std::vector<cv::Point3f>& resultVertices)
{
    // Starts from the rest shape each round, so displacements replace one another and do not
    // accumulate. The result must already have one element per template vertex.
    for (size_t v = 0; v < templateVertices.size(); ++v) {
        const auto r = Eigen::Index(v);
        resultVertices[v] = templateVertices[v] + cv::Point3f(d[0][r], d[1][r], d[2][r]);
    }
}

/// The points whose transforms the classic fit solves for: the template vertices, then the preset sources.
struct AffineFitPoints {
    // Template vertices keep their indices and preset i sits at index n + i: with 1000 vertices
    // and 3 presets, the sources are points 1000 to 1002.
    std::vector<cv::Point3f> points;
    std::vector<cv::Point3f> sources;
    std::vector<cv::Point3f> targets;
};

AffineFitPoints gatherAffineFitPoints(const std::vector<cv::Point3f>& templateVertices,
                                      const PresetMatches& presetMatches)
{
    AffineFitPoints fit{templateVertices, {}, {}};
    for (const auto& [source, target] : presetMatches) {
        fit.points.push_back(source);
        fit.sources.push_back(source);
        fit.targets.push_back(target);
    }
    return fit;
}

/// The similarity taking the preset sources onto their targets (identity without presets), written as a
/// transform of the offset: its linear part less the identity, then its translation.
cv::Matx<double, 3, 4> initialOffsetTransform(const std::vector<cv::Point3f>& sources,
                                              const std::vector<cv::Point3f>& targets, PoseRT& pose)
{
    double scale = 1;
    if (!sources.empty()) {
        computePoseAndScale(sources, targets, scale, pose);
        LOG(INFO) << scale << " " << 1.0 / scale << " " << pose;
    }
    const cv::Matx33d rotation(pose.getRotationMatrix(CV_64F));
    // The identity is taken off because applyTransforms adds the point itself back. A scale of 1.1
    // without rotation leaves 0.1 on the diagonal, so x = 2 gets the offset 0.2 and lands on 2.2.
    const cv::Matx33d linear = rotation * scale - cv::Matx33d::eye();
    cv::Matx<double, 3, 4> initial;
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < 3; ++k)
            initial(c, k) = linear(c, k);
        initial(c, 3) = pose.getTvec().at<double>(c);
    }
    return initial;
}

/// The template's vertex normals turned by the rotation of `pose`.
std::vector<cv::Point3f> rotatedVertexNormals(const std::vector<cv::Point3f>& templateVertices,
                                              const std::vector<std::vector<size_t>>& templateFaces, const PoseRT& pose)
{
    // Normals are directions, so the translation and scale of the placement are left out. They
    // come from the rest shape and are not recomputed as the fit bends the mesh.
    std::vector<cv::Point3f> restNormals;
    vendrill::computeVerticesNormals(templateVertices, templateFaces, restNormals);
    PoseRT rotationOnly;
    rotationOnly.setRvec(pose.getRvec());
    std::vector<cv::Point3f> vertexNormals;
    project3dPoints(restNormals, rotationOnly, vertexNormals);
    return vertexNormals;
}

/// What pulls each point's affine transform in one round of the classic fit.
struct AffineTerms {
    // The points, neighbourhoods and match vectors cover template vertices and preset sources
    // alike, but `presetWeights` covers just the first `templateCount` points, so an index must be
    // tested before it is used there.
    const std::vector<cv::Point3f>& points;
    size_t templateCount;
    const std::vector<float>& presetWeights;
    const VertexNeighborhoods& neighborhoods;
    const std::vector<cv::Point3f>& matchedPoints;
    const std::vector<float>& matchWeights;
    const cv::Matx<double, 3, 4>& initial;
};

/// The 4 x 4 block system of the per-point transforms: smoothness links (shortened to the current edges once
/// `current` holds a fit), matches, and a pull of strength `regularizationCoeff` towards the initial transform.
VertexSystem fillAffineSystem(const AffineTerms& terms, const std::vector<bool>& unheld,
                              const std::vector<cv::Point3f>* current, float smoothness, float regularizationCoeff)
{
    constexpr float presetLinkFactor = 5.0f;
    const std::vector<cv::Point3f>& points = terms.points;
    const size_t n = terms.templateCount;
    const size_t pointsCount = points.size();
    VertexSystem system(4 * pointsCount);
    for (size_t vertexIndex = 0; vertexIndex < pointsCount; ++vertexIndex) {
        const size_t base = 4 * vertexIndex;
        if (unheld[vertexIndex]) {
            // Nothing holds this piece: no displacement.
            for (size_t k = 0; k < 4; ++k)
                system.add(base + k, base + k, 1.0f);
            // Leaving the links out is consistent because neighbours belong to the same piece and
            // are skipped too. The unit diagonal with a right-hand side of 0 makes the transform
            // 0, which means no movement.
            continue;
        }
        const cv::Point3f& p = points[vertexIndex];
        // A point's displacement is the product of (x, y, z, 1) with its four unknowns, once per
        // output component. Links and matches constrain that displacement, not the individual
        // coefficients.
        const float h[4] = {p.x, p.y, p.z, 1.0f};
        cv::Matx44f block = cv::Matx44f::zeros();
        // A link or match fixes just one combination of a point's four unknowns. This term settles
        // the linear part; the translation gets no pull of its own and follows from the links and
        // matches.
        for (int k = 0; k < 3; ++k)
            block(k, k) = regularizationCoeff;
        for (size_t neighborIndex : terms.neighborhoods[vertexIndex]) {
            CHECK(vertexIndex != neighborIndex);
            float e = pointDistance(p, points[neighborIndex]);
            // Takes the shorter of the rest and current lengths, so a compressed edge stiffens
            // while a stretched one keeps its rest stiffness. Shrinking from 0.002 to 0.001 makes
            // the link four times as strong.
            if (current)
                e = std::min(e, pointDistance((*current)[vertexIndex], (*current)[neighborIndex]));
            e = std::max(e, shortestEdge);
            float c = smoothness / (e * e);
            // The frozen case is tested first and the factors do not combine: a link between a
            // frozen vertex and a preset source gets 30, not 150. The comparison with n guards the
            // lookup, as preset sources have no preset weight.
            if ((vertexIndex < n && terms.presetWeights[vertexIndex] <= 0) ||
                (neighborIndex < n && terms.presetWeights[neighborIndex] <= 0))
                c *= frozenLinkFactor;
            else if (vertexIndex >= n || neighborIndex >= n)
                c *= presetLinkFactor;
            const cv::Point3f& o = points[neighborIndex];
            const float g[4] = {o.x, o.y, o.z, 1.0f};
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 4; ++j) {
                    // The diagonal block is gathered over all links and added to the system once,
                    // further down. The entries towards the neighbour are written at once, using
                    // the neighbour's own coordinates for the columns.
                    block(k, j) += c * h[k] * h[j];
                    system.add(base + size_t(k), 4 * neighborIndex + size_t(j), -c * h[k] * g[j]);
                }
        }
        const float w = terms.matchWeights[vertexIndex];
        const cv::Point3f d = terms.matchedPoints[vertexIndex] - p;
        const float dc[3] = {d.x, d.y, d.z};
        for (int k = 0; k < 4; ++k) {
            const auto row = Eigen::Index(base) + k;
            if (w > 0) {
                for (int j = 0; j < 4; ++j)
                    block(k, j) += w * h[k] * h[j];
                for (int c = 0; c < 3; ++c)
                    system.rightHandSides[size_t(c)][row] += w * h[k] * dc[c];
            }
            for (int j = 0; j < 4; ++j)
                system.add(base + size_t(k), base + size_t(j), block(k, j));
            // Row 3 belongs to the translation, which has no regularisation on its diagonal and
            // therefore none on the right either.
            if (k < 3)
                for (int c = 0; c < 3; ++c)
                    system.rightHandSides[size_t(c)][row] += regularizationCoeff * float(terms.initial(c, k));
        }
    }
    return system;
}

/// Solves the affine system for its three columns of transforms; false when the factorisation fails.
bool solveAffineSystem(const VertexSystem& system, bool verbose, std::vector<cv::Mat>& solutions)
{
    const auto size = static_cast<int>(system.size);
    VertexMatrix matrix(size, size);
    matrix.setFromTriplets(system.triplets.begin(), system.triplets.end());
    if (verbose)
        LOG(INFO) << "Solving...";
    VertexSolver solver;
    // Analyses and factorises anew on each call, unlike the fast fit, which reuses its analysis.
    solver.compute(matrix);
    if (verbose)
        LOG(INFO) << "done.";
    if (solver.info() != Eigen::Success)
        return false;
    solutions.clear();
    for (size_t c = 0; c < 3; ++c) {
        const Eigen::VectorXf x = solver.solve(system.rightHandSides[c]);
        CHECK(solver.info() == Eigen::Success);
        CHECK(x.allFinite()) << "the solution is not finite";
        // The matrix header only borrows the memory of `x`, which dies at the end of this pass, so
        // the clone is what keeps the values. It yields the continuous float column that
        // applyTransforms demands.
        solutions.emplace_back(cv::Mat(int(x.size()), 1, CV_32F, const_cast<float*>(x.data())).clone());
    }
    return true;
}

/// One round of the classic fit: solves for every point's transform and moves the points by it into
/// `resultVertices`, which holds the previous round's fit from round 1 on. While the system is singular the pull
/// towards the initial transform is doubled, and stays so for the later rounds.
void solveAffineRound(const AffineTerms& terms, int round, float smoothness, float& regularizationCoeff, bool verbose,
                      std::vector<cv::Point3f>& resultVertices)
{
    constexpr int maxStiffenings = 30;
    const size_t pointsCount = terms.points.size();
    std::vector<bool> held(pointsCount);
    for (size_t v = 0; v < pointsCount; ++v)
        held[v] = terms.matchWeights[v] > 0;
    const std::vector<bool> unheld = findPiecesWithoutTerm(terms.neighborhoods, held);
    for (int attempt = 0;; ++attempt) {
        CHECK_LT(attempt, maxStiffenings) << "the system stays singular however stiff it is made";
        if (verbose)
            LOG(INFO) << "Filling system...";
        // Round 0 has no earlier fit to measure edges on. On a retry `resultVertices` still holds
        // the previous round's fit, because it is written only after a successful solve.
        const VertexSystem system =
            fillAffineSystem(terms, unheld, round > 0 ? &resultVertices : nullptr, smoothness, regularizationCoeff);
        std::vector<cv::Mat> solutions;
        if (solveAffineSystem(system, verbose, solutions)) {
            applyTransforms(terms.points, solutions, resultVertices);
            return;
        }
        LOG(WARNING) << "Wrong matrix with regularizationCoeff: " << regularizationCoeff << " on iteration #" << round;
        // Changes the caller's variable. Three failures in a row take 10000 to 80000, and the next
        // round starts from there.
        regularizationCoeff *= 2;
    }
}

} // namespace

// Runs iterationsCount + 1 rounds: round 0 uses presets and smoothness alone, the others match
// first. Without presets, round 0 leaves the template where it is. `resultVertices` must not be
// the template vector, which is read in each round.
void transformTemplateToTargetFast(const std::vector<cv::Point3f>& templateVertices,
                                   const std::vector<float>& templateVerticesPresetMatchesWeights,
                                   const std::vector<std::vector<size_t>>& templateFaces,
                                   const PresetMatches& presetMatches, const std::vector<cv::Point3f>& targetVertices,
                                   const std::vector<std::vector<size_t>>& targetFaces,
                                   std::vector<cv::Point3f>& resultVertices, size_t iterationsCount, float maxDistance,
                                   bool verbose)
{
    constexpr float neighbourhoodRadius = 0.001f;
    constexpr float finalDistance = 0.005f;
    constexpr float finalSmoothness = 0.00005f;
    const size_t verticesCount = templateVertices.size();
    CHECK(templateVerticesPresetMatchesWeights.size() == verticesCount);
    const std::vector<float>& presetWeights = templateVerticesPresetMatchesWeights;
    checkTemplateFaces(templateFaces, verticesCount);

    // Chosen so that the last round matches within 0.005. From 0.1 over 40 iterations the factor
    // is about 0.928, and since round 0 already applies it, the first matching uses about 0.093.
    const float distanceFactor = std::pow(finalDistance / maxDistance, 1.0f / static_cast<float>(iterationsCount));
    // `finalSmoothness` is a ratio to the start value: the last round uses 10 * 0.00005 = 0.0005.
    const float smoothnessFactor = std::pow(finalSmoothness, 1.0f / static_cast<float>(iterationsCount));
    float matchDistance = maxDistance;
    float smoothness = 10.0f;

    VertexNeighborhoods neighborhoods;
    computeVerticesNeighborhoods(templateVertices, templateFaces, neighborhoods, neighbourhoodRadius);
    const std::vector<std::vector<size_t>> presetLinks = linkPresetMatches(templateVertices, presetMatches);

    const ClosestPointFinder finder(targetVertices, targetFaces, finderParams());
    std::vector<cv::Point3f> vertexNormals;
    vendrill::computeVerticesNormals(templateVertices, templateFaces, vertexNormals);
    const std::vector<cv::Point3f> faceNormals = unitFaceNormals(targetVertices, targetFaces);
    std::vector<cv::Point3f> matchedPoints(verticesCount, cv::Point3f(0, 0, 0));
    std::vector<float> matchWeights(verticesCount, 0.0f);
    std::vector<char> failed(verticesCount, 0);
    // Needed before the first round, as applyDisplacements writes into existing elements and the
    // matching body reads its positions from this vector.
    resultVertices = templateVertices;
    const float normalScale = normalAgreementScale;
    const NicpMatchingBody matching(matchedPoints, matchWeights, failed, presetWeights, resultVertices, finder,
                                    vertexNormals, faceNormals, &matchDistance, &normalScale);
    const std::vector<std::vector<float>> linkStiffness =
        restLinkStiffness(templateVertices, neighborhoods, presetWeights);
    const DisplacementTerms terms{templateVertices, matchedPoints, matchWeights, presetMatches,
                                  presetLinks,      neighborhoods, linkStiffness};

    VertexSolver solver;
    bool analysed = false;
    for (size_t k = 0; k <= iterationsCount; ++k) {
        if (k > 0) {
            if (verbose)
                LOG(INFO) << "Matching...";
            runMatching(matching, failed, matchWeights);
        }
        if (verbose)
            LOG(INFO) << "Filling system...";
        const VertexSystem system = fillDisplacementSystem(terms, smoothness);
        const auto size = static_cast<int>(verticesCount);
        VertexMatrix matrix(size, size);
        matrix.setFromTriplets(system.triplets.begin(), system.triplets.end());
        if (verbose)
            LOG(INFO) << "Solving...";
        // The links are fixed and the diagonal is complete, so the non-zero positions found in
        // round 0 hold for the later rounds and only the numbers are factorised again.
        if (!analysed) {
            solver.analyzePattern(matrix);
            analysed = true;
        }
        applyDisplacements(templateVertices, solveFactorised(solver, matrix, system.rightHandSides, verbose),
                           resultVertices);
        matchDistance *= distanceFactor;
        smoothness *= smoothnessFactor;
    }
}

// Adds to each point the displacement its four coefficients give per component. Components without
// a matrix stay at 0, so fewer than three transforms are accepted.
void applyTransforms(const std::vector<cv::Point3f>& vertices, const std::vector<cv::Mat>& transforms,
                     std::vector<cv::Point3f>& resultVertices)
{
    CHECK_LE(transforms.size(), 3u) << "a point has only three displacement components";
    for (const cv::Mat& m : transforms)
        CHECK(m.type() == CV_32F && m.isContinuous() && m.total() >= 4 * vertices.size());
    // Built aside and swapped in at the end, so `vertices` and `resultVertices` may be the same
    // vector.
    std::vector<cv::Point3f> result(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i) {
        const cv::Point3f& p = vertices[i];
        float t[3] = {0, 0, 0};
        for (size_t j = 0; j < transforms.size(); ++j) {
            const float* m = transforms[j].ptr<float>() + 4 * i;
            // With m = (0.1, 0, 0, 0.5) and p.x = 2 the displacement is 0.2 + 0.5 = 0.7, and x
            // becomes 2.7.
            t[j] = m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3];
        }
        result[i] = cv::Point3f(p.x + t[0], p.y + t[1], p.z + t[2]);
    }
    resultVertices.swap(result);
}

void transformTemplateToTarget(const std::vector<cv::Point3f>& templateVertices,
                               const std::vector<float>& templateVerticesPresetMatchesWeights,
                               const std::vector<std::vector<size_t>>& templateFaces,
                               const PresetMatches& presetMatches, const std::vector<cv::Point3f>& targetVertices,
                               const std::vector<std::vector<size_t>>& targetFaces,
                               std::vector<cv::Point3f>& resultVertices, bool verbose)
{
    constexpr int iterations = 41;
    constexpr float neighbourhoodRadius = 0.005f;
    // So far above the other weights that a preset source is practically nailed to its target; the
    // template follows through the links to that source.
    constexpr float presetMatchWeight = 1e10f;
    constexpr float distanceFactor = 0.9260624f;
    constexpr float smoothnessFactor = 0.78068215f;
    const size_t n = templateVertices.size();
    const size_t q = presetMatches.size();
    const size_t pointsCount = n + q;
    CHECK(templateVerticesPresetMatchesWeights.size() == templateVertices.size());
    const std::vector<float>& presetWeights = templateVerticesPresetMatchesWeights;
    checkTemplateFaces(templateFaces, n);

    const AffineFitPoints fit = gatherAffineFitPoints(templateVertices, presetMatches);
    VertexNeighborhoods neighborhoods;
    // The faces name template vertices only, so a preset source can get links through the radius
    // alone. A source without any is a piece of its own and moves nothing else, hence the warning
    // below.
    computeVerticesNeighborhoods(fit.points, templateFaces, neighborhoods, neighbourhoodRadius);
    const ClosestPointFinder finder(targetVertices, targetFaces, finderParams());
    std::vector<cv::Point3f> matchedPoints(pointsCount, cv::Point3f(0, 0, 0));
    std::vector<float> matchWeights(pointsCount, 0.0f);
    for (size_t i = 0; i < q; ++i) {
        matchedPoints[n + i] = fit.targets[i];
        matchWeights[n + i] = presetMatchWeight;
        if (neighborhoods[n + i].empty())
            LOG(WARNING) << "[" << fit.sources[i].x << ", " << fit.sources[i].y << ", " << fit.sources[i].z << "]";
    }

    PoseRT pose;
    const cv::Matx<double, 3, 4> initial = initialOffsetTransform(fit.sources, fit.targets, pose);
    const std::vector<cv::Point3f> vertexNormals = rotatedVertexNormals(templateVertices, templateFaces, pose);
    const std::vector<cv::Point3f> faceNormals = unitFaceNormals(targetVertices, targetFaces);

    float regularizationCoeff = 10000.0f;
    float smoothness = 10.0f;
    float matchDistance = 0.1f;
    const float normalScale = normalAgreementScale;
    resultVertices.clear();
    // The matching body works on exactly n elements, while the fit also holds the preset sources,
    // so it gets its own vectors and the values are copied in and out each round.
    std::vector<cv::Point3f> templatePositions(templateVertices);
    std::vector<float> templateWeights(presetWeights);
    std::vector<cv::Point3f> templateMatches(n);
    std::vector<float> templateMatchWeights(n, 0.0f);
    std::vector<char> failed(n, 0);
    const NicpMatchingBody matching(templateMatches, templateMatchWeights, failed, templateWeights, templatePositions,
                                    finder, vertexNormals, faceNormals, &matchDistance, &normalScale);
    const AffineTerms terms{fit.points, n, presetWeights, neighborhoods, matchedPoints, matchWeights, initial};

    for (int it = 0; it < iterations; ++it) {
        if (it > 0) {
            if (verbose)
                LOG(INFO) << "Matching...";
            std::copy(resultVertices.begin(), resultVertices.begin() + long(n), templatePositions.begin());
            runMatching(matching, failed, templateMatchWeights);
            // Overwrites the first n entries only, so the preset targets and their weights behind
            // them stay as set before the loop.
            std::copy(templateMatches.begin(), templateMatches.end(), matchedPoints.begin());
            std::copy(templateMatchWeights.begin(), templateMatchWeights.end(), matchWeights.begin());
            // Decays after use: the first matching sees 0.1 and the fortieth 0.1 * 0.9260624^39,
            // about 0.005. The smoothness goes from 10 to about 0.0005 in the last round.
            matchDistance *= distanceFactor;
        }
        solveAffineRound(terms, it, smoothness, regularizationCoeff, verbose, resultVertices);
        smoothness *= smoothnessFactor;
    }
    // Drops the preset sources, which were solved for only to guide the template.
    resultVertices.resize(n);
}
