/*
 * Fits a head mesh to target points in two stages: the whole mesh is moved by the scale and pose
 * that align the source points with the targets, then single vertices are shifted by a sparse
 * least-squares solve. Vertices with a negative weight are matched to source points before
 * anything moves, and those matches become the pulls of the solve. Links between neighbours spread
 * the pulls over the surface, while vertices that get no row keep just the common move. A separate
 * function measures the size of a 2D point set.
 */
#include "deformation_transfer/HeadTemplateTransform.h"

#include "base/Check.h"
#include "deformation_transfer/PointSetAlignment.h"
#include "deformation_transfer/SparseSolve.h"
#include "deformation_transfer/VertexNeighborhoods.h"
#include "utils/PoseRT.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr size_t none = std::numeric_limits<size_t>::max();

/// The fixed correction of the head template's pose and size.
void applyHeadCorrection(std::vector<cv::Point3f>& vertices)
{
    constexpr float scale = 1.0512299537658691f;
    PoseRT correction;
    correction.setRvec(cv::Mat(cv::Vec3d(-0.05374325510393306, 0.004005348755072268, 0.001812490677038957)));
    correction.setTvec(cv::Mat(cv::Vec3d(0.0001076657570047917, 0.001668029508896923, 0.00380771472246832)));
    applyTransform(vertices, scale, correction);
}

void checkHeadInputs(size_t n, const std::vector<float>& verticesWeights, const std::vector<std::vector<size_t>>& faces,
                     const std::vector<std::pair<size_t, size_t>>* extraNeighbors)
{
    CHECK_EQ(verticesWeights.size(), n);
    for (const std::vector<size_t>& face : faces)
        for (size_t v : face)
            CHECK_LT(v, n) << "a face names a vertex that does not exist";
    // A pair of equal indices passes here; the check in fillHeadSystem stops it if that vertex has
    // a row.
    if (extraNeighbors)
        for (const auto& [a, b] : *extraNeighbors)
            CHECK(a < n && b < n) << "the extra pair (" << a << ", " << b << ") names a vertex that does not exist";
}

/// For each vertex pinned by a negative weight, the index of the source point it stands on (that has a target), else
/// `none`.
std::vector<size_t> pinnedSources(const std::vector<cv::Point3f>& vertices, const std::vector<float>& verticesWeights,
                                  const std::vector<cv::Point3f>& sourcePoints,
                                  const std::vector<cv::Point3f>& targetPoints)
{
    // The vertices must still be in the coordinates of the source points, because the search below
    // compares for exact equality.
    std::vector<size_t> match(vertices.size(), none);
    for (size_t j = 0; j < vertices.size(); ++j) {
        // Written as a negation so that a NaN weight is skipped together with zero and positive
        // ones.
        if (!(verticesWeights[j] < 0))
            continue;
        // Among equal source points the first one wins.
        const auto found = std::find(sourcePoints.begin(), sourcePoints.end(), vertices[j]);
        if (found != sourcePoints.end() && size_t(found - sourcePoints.begin()) < targetPoints.size())
            match[j] = size_t(found - sourcePoints.begin());
    }
    return match;
}

/// What the offsets of the moved vertices solve: each pinned vertex pulled to its target with the strength of its
/// weight, each neighbour link held by `edgeWeight` over its squared rest length.
struct HeadTerms {
    // The references must outlive the struct. fillHeadSystem unpacks the fields by position, so
    // its binding list has to change together with their order.
    const std::vector<cv::Point3f>& vertices;
    const std::vector<float>& verticesWeights;
    const std::vector<cv::Point3f>& targetPoints;
    const std::vector<size_t>& match;
    const VertexNeighborhoods& neighborhoods;
    float edgeWeight, minEdgeLength;
};

// Builds the equations for the offsets, with one right-hand side per axis. Pulls and rest lengths
// are taken from the vertices as already moved, so the solution is added to those positions. With
// weight -2 and a target 0.1 away along x, strength is 2 and the right side 0.2; without links the
// offset is 0.2 / 2 = 0.1.
VertexSystem fillHeadSystem(const HeadTerms& terms, const std::vector<size_t>& row, size_t rows)
{
    const auto& [vertices, verticesWeights, targetPoints, match, neighborhoods, edgeWeight, minEdgeLength] = terms;
    VertexSystem system(rows);
    for (size_t vertexIndex = 0; vertexIndex < vertices.size(); ++vertexIndex) {
        const size_t r = row[vertexIndex];
        if (r == none) {
            if (neighborhoods[vertexIndex].empty())
                LOG(WARNING) << "Vertex without neighborhoods!";
            continue;
        }
        float diagonal = 0.0f;
        if (match[vertexIndex] != none) {
            const float strength = -verticesWeights[vertexIndex];
            diagonal = strength;
            const cv::Point3f right = (targetPoints[match[vertexIndex]] - vertices[vertexIndex]) * strength;
            system.rightHandSides[0][Eigen::Index(r)] = right.x;
            system.rightHandSides[1][Eigen::Index(r)] = right.y;
            system.rightHandSides[2][Eigen::Index(r)] = right.z;
        }
        for (size_t neighborIndex : neighborhoods[vertexIndex]) {
            CHECK(vertexIndex != neighborIndex);
            // A positive minEdgeLength keeps coinciding vertices from dividing by zero and caps
            // the stiffness. With edgeWeight 0.0001, a link of length 0.01 gets e = 1 and one of
            // length 0.02 gets 0.25.
            const float length = std::max(pointDistance(vertices[vertexIndex], vertices[neighborIndex]), minEdgeLength);
            const float e = edgeWeight / (length * length);
            diagonal += e;
            // The column is not tested for `none`, so a vertex with a row must not be linked to
            // one without.
            system.add(r, row[neighborIndex], -e);
        }
        system.add(r, r, diagonal);
    }
    return system;
}

} // namespace

void transferTransformHead(std::vector<cv::Point3f>& vertices, const std::vector<float>& verticesWeights,
                           const std::vector<std::vector<size_t>>& faces, const std::vector<cv::Point3f>& sourcePoints,
                           const std::vector<cv::Point3f>& targetPoints, float edgeWeight, float radius,
                           float minEdgeLength, bool applyHeadCorrectionFlag,
                           const std::vector<std::pair<size_t, size_t>>* extraNeighbors)
{
    const size_t n = vertices.size();
    checkHeadInputs(n, verticesWeights, faces, extraNeighbors);
    // Has to come before applyTransform, which would destroy the exact equality the matching
    // relies on.
    const std::vector<size_t> match = pinnedSources(vertices, verticesWeights, sourcePoints, targetPoints);
    double scale = 1;
    PoseRT pose;
    computePoseAndScale(sourcePoints, targetPoints, scale, pose);
    applyTransform(vertices, static_cast<float>(scale), pose);
    if (applyHeadCorrectionFlag)
        applyHeadCorrection(vertices);

    VertexNeighborhoods neighborhoods;
    // Neighbours are searched on the moved mesh, so radius and minEdgeLength are both measured at
    // the target's scale.
    computeVerticesNeighborhoods(vertices, faces, neighborhoods, radius);
    if (extraNeighbors)
        for (const auto& [a, b] : *extraNeighbors) {
            // Entered in both directions, so that each end's equation holds the link and the
            // matrix stays symmetric.
            neighborhoods[a].push_back(b);
            neighborhoods[b].push_back(a);
        }
    std::vector<bool> anchored(n);
    for (size_t j = 0; j < n; ++j)
        anchored[j] = match[j] != none;
    size_t rows = 0;
    // A connected piece with no pinned vertex has link terms alone, which any common offset
    // satisfies, so its equations would be singular.
    const std::vector<bool> unheld = findPiecesWithoutTerm(neighborhoods, anchored);
    const std::vector<size_t> row = numberRows(
        n, [&](size_t j) { return !unheld[j]; }, rows);
    const VertexSystem system = fillHeadSystem(
        {vertices, verticesWeights, targetPoints, match, neighborhoods, edgeWeight, minEdgeLength}, row, rows);
    // The vertices then keep the common move. The system is filled before this return, so its
    // warnings are logged even when there is nothing to solve.
    if (rows == 0)
        return;
    const std::array<Eigen::VectorXf, 3> solution = solveVertexSystem(system);
    for (size_t j = 0; j < n; ++j)
        if (row[j] != none) {
            const auto r = Eigen::Index(row[j]);
            vertices[j] += cv::Point3f(solution[0][r], solution[1][r], solution[2][r]);
        }
}

// Takes the fourth root of the covariance determinant, which is the geometric mean of the
// deviations along the two principal axes. Deviations of 2 and 8 give a determinant of 4 * 64 =
// 256 and a scale of 4.
double computeImageScale(const std::vector<cv::Point2f>& points)
{
    CHECK_GE(points.size(), 2u) << "the scale of a point set needs two points";
    // A view of the points, one per row, without a copy. The const_cast just satisfies the
    // constructor; the samples are read, not written.
    const cv::Mat samples(static_cast<int>(points.size()), 2, CV_32F, const_cast<cv::Point2f*>(points.data()));
    cv::Mat covariance;
    cv::Mat mean;
    cv::calcCovarMatrix(samples, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_SCALE | cv::COVAR_ROWS, CV_64F);
    return std::sqrt(std::sqrt(cv::determinant(covariance)));
}
