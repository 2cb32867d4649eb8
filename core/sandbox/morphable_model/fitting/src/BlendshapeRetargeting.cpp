/*
 * Carries per-vertex shape values from a template to another mesh by projecting each mesh vertex
 * onto the template surface and filling the rest with a membrane solve. findCorrespondences picks
 * a source value for each vertex near the surface and appends interpolated values to the shapes,
 * so the sources index the extended lists. Vertices marked as fixed copy their source, and
 * interpolate solves a sparse linear system for the others. The two public functions differ in
 * which vertices they fix and in what pulls on the free ones: the source values in one, zero in
 * the other.
 */
#include "fitting/BlendshapeRetargeting.h"

#include "base/Check.h"
#include "core/ClosestPointFinder.h"
#include "deformation_transfer/SparseSolve.h"
#include "deformation_transfer/VertexNeighborhoods.h"
#include "utils/geometry.h"

#include <algorithm>
#include <cmath>

namespace {

// Serves both as the cut-off distance for a match and as the distance at which the match weight
// reaches zero.
constexpr float surfaceTolerance = 0.001f;
constexpr float neighbourhoodRadius = 0.001f;
// Lower bound on edge length in the membrane weights, so coincident neighbours do not cause a
// division by zero.
constexpr float shortestEdge = 0.0001f;
constexpr int noLevel = -1;
constexpr int farthestLevel = 10;

struct Correspondence {
    int source = -1; ///< template vertex, or |T| + i for the i-th interpolated entry; -1 for none
    float weight = 0.0f;
    int level = noLevel;
};

// The lengths must match exactly because findCorrespondences appends to the shapes and numbers the
// new entries from the template's vertex count.
void checkShapes(const VertexShapes& shapes, size_t templateCount)
{
    for (const std::vector<cv::Point3f>& shape : shapes)
        CHECK_EQ(shape.size(), templateCount) << "a template shape needs one value per template vertex";
}

/// Finds each mesh vertex's source on the template, appending interpolated values to the shapes.
std::vector<Correspondence> findCorrespondences(const std::vector<cv::Point3f>& vertices,
                                                const std::vector<cv::Point3f>& templateVertices,
                                                const std::vector<std::vector<size_t>>& templateFaces,
                                                VertexShapes& shapes)
{
    const ClosestPointFinder finder(templateVertices, templateFaces,
                                    ClosestPointFinderParams{1, surfaceTolerance, 100000, true});
    std::vector<Correspondence> result(vertices.size());
    // Index of the next appended value. It grows by one whenever every shape receives one push,
    // which keeps all the shapes and the sources in step.
    int next = static_cast<int>(templateVertices.size());
    for (size_t k = 0; k < vertices.size(); ++k) {
        size_t faceIndex = templateFaces.size();
        const cv::Point3f c = finder.getClosestPoint(vertices[k], &faceIndex);
        if (hasNaN(c) || faceIndex >= templateFaces.size())
            continue;
        const float d = pointDistance(vertices[k], c);
        if (!(d <= surfaceTolerance))
            continue;
        Correspondence& r = result[k];
        // Falls linearly from 1 on the surface to 0 at the tolerance: a distance of 0.00025 gives
        // 0.75.
        r.weight = d / -surfaceTolerance + 1.0f;
        const std::vector<size_t>& face = templateFaces[faceIndex];
        // A projection that lands exactly on a corner uses that template vertex directly and
        // becomes a level 0 seed for spreadLevels. Matches inside a face or on an edge keep
        // noLevel here.
        for (size_t corner : face) {
            CHECK_LT(corner, templateVertices.size()) << "a template face names a vertex that does not exist";
            if (templateVertices[corner] == c) {
                r.source = int(corner);
                r.level = 0;
                break;
            }
        }
        if (r.source >= 0)
            continue;
        CHECK(templateFaces[faceIndex].size() == 3);
        const cv::Point3f& t0 = templateVertices[face[0]];
        const cv::Point3f e1 = templateVertices[face[1]] - t0;
        const cv::Point3f e2 = templateVertices[face[2]] - t0;
        // Normal equations for writing c - t0 as a * e1 + b * e2. With e1 = (1,0,0), e2 = (0,1,0)
        // and c - t0 = (0.25,0.5,0) they give a = 0.25 and b = 0.5, so the new value is 0.25 * s0
        // + 0.25 * s1 + 0.5 * s2.
        const cv::Matx22f system(e1.dot(e1), e1.dot(e2), e1.dot(e2), e2.dot(e2));
        const cv::Vec2f right(e1.dot(c - t0), e2.dot(c - t0));
        cv::Vec2f ab;
        if (cv::solve(system, right, ab, cv::DECOMP_LU)) {
            r.source = next++;
            for (std::vector<cv::Point3f>& s : shapes) {
                const cv::Point3f s0 = s[face[0]], s1 = s[face[1]], s2 = s[face[2]];
                s.push_back((s1 - s0) * ab[0] + s0 + (s2 - s0) * ab[1]);
            }
        } else {
            LOG(ERROR) << "Wrong system: " << cv::Mat(system) << " " << cv::Mat(right);
            // A degenerate triangle has no unique coordinates, so the corner nearest the mesh
            // vertex supplies the value and nothing is appended.
            size_t nearest = face[0];
            for (size_t corner : face)
                if (pointDistance(vertices[k], templateVertices[corner]) <
                    pointDistance(vertices[k], templateVertices[nearest]))
                    nearest = corner;
            r.source = int(nearest);
        }
    }
    return result;
}

// Gives each matched vertex its ring distance from the nearest exact corner match and damps its
// weight by it. Vertices without a source get no level from their neighbours and so stop the
// spread.
void spreadLevels(const VertexNeighborhoods& neighborhoods, std::vector<Correspondence>& correspondences)
{
    // Each pass extends the front by one ring. Vertices reached now hold level + 1 and are not
    // expanded until the next pass, and the last pass hands out level 10.
    for (int level = 0; level < farthestLevel; ++level)
        for (size_t k = 0; k < correspondences.size(); ++k)
            if (correspondences[k].level == level)
                for (size_t m : neighborhoods[k])
                    if (correspondences[m].level == noLevel && correspondences[m].source >= 0)
                        correspondences[m].level = level + 1;
    for (Correspondence& c : correspondences) {
        // Replacing the -1 marker matters to transferBlendshapes, whose test level <= fixedLevel
        // would otherwise accept unreached vertices, including those with no source.
        if (c.level == noLevel)
            c.level = farthestLevel;
        // Level 0 keeps its full weight, level 5 keeps about 0.61 of it and level 10 about 0.37.
        c.weight *= std::exp(-0.1f * float(std::min(c.level, farthestLevel)));
    }
}

/// The system's row of each vertex that is not fixed but is held by something (its data term, or a fixed vertex of
/// its piece), SIZE_MAX for the others; `rows` receives their count.
std::vector<size_t> unknownRows(const VertexNeighborhoods& neighborhoods,
                                const std::vector<Correspondence>& correspondences, const std::vector<bool>& fixed,
                                bool sourceData, float otherData, size_t& rows)
{
    const size_t n = fixed.size();
    std::vector<bool> held(n);
    for (size_t k = 0; k < n; ++k)
        held[k] =
            fixed[k] || (sourceData ? correspondences[k].source >= 0 && correspondences[k].weight > 0 : otherData > 0);
    // A piece with neither a data term nor a fixed vertex would make the matrix singular, because
    // its equations only compare neighbours. Its vertices get no row and keep the zero set in
    // interpolate.
    const std::vector<bool> unheld = findPiecesWithoutTerm(neighborhoods, held);
    return numberRows(
        n, [&](size_t k) { return !fixed[k] && !unheld[k]; }, rows);
}

/// The membrane's matrix over the unknown rows, with per row the fixed neighbours' weights and the data weight that
/// go to the right-hand side.
struct Membrane {
    VertexMatrix matrix;
    std::vector<std::vector<std::pair<size_t, float>>> fixedTerms;
    std::vector<float> dataWeight;
};

// Each row states (data weight + sum of omega) * x - sum of omega * neighbour = data term. Values
// of fixed neighbours are known, so their weights are set aside for the right-hand side.
Membrane buildMembrane(const std::vector<cv::Point3f>& vertices, const VertexNeighborhoods& neighborhoods,
                       const std::vector<Correspondence>& correspondences, const std::vector<bool>& fixed,
                       const std::vector<size_t>& row, size_t rows, float stiffness, bool sourceData, float otherData)
{
    Membrane membrane;
    VertexTriplets triplets;
    std::vector<float> diagonal(rows, 0.0f);
    membrane.fixedTerms.resize(rows);
    membrane.dataWeight.assign(rows, 0.0f);
    for (size_t vertexIndex = 0; vertexIndex < vertices.size(); ++vertexIndex) {
        const size_t r = row[vertexIndex];
        if (r == SIZE_MAX)
            continue;
        const Correspondence& c = correspondences[vertexIndex];
        membrane.dataWeight[r] = sourceData ? (c.source >= 0 ? c.weight : 0.0f) : otherData;
        diagonal[r] = membrane.dataWeight[r];
        for (size_t neighborIndex : neighborhoods[vertexIndex]) {
            CHECK(vertexIndex != neighborIndex);
            const float d = std::max(pointDistance(vertices[vertexIndex], vertices[neighborIndex]), shortestEdge);
            // Short edges bind more strongly: with stiffness 0.00001, a length of 0.01 gives 0.1
            // and a length of 0.02 gives 0.025.
            const float omega = stiffness / (d * d);
            if (fixed[neighborIndex])
                membrane.fixedTerms[r].emplace_back(neighborIndex, omega);
            else
                triplets.emplace_back(int(r), int(row[neighborIndex]), -omega);
            diagonal[r] += omega;
        }
        triplets.emplace_back(int(r), int(r), diagonal[r]);
    }
    const auto size = static_cast<int>(rows);
    membrane.matrix = VertexMatrix(size, size);
    membrane.matrix.setFromTriplets(triplets.begin(), triplets.end());
    return membrane;
}

/// Membrane interpolation of the unknown vertices from the fixed ones; returns one value list per shape.
VertexShapes interpolate(const std::vector<cv::Point3f>& vertices, const VertexNeighborhoods& neighborhoods,
                         const std::vector<Correspondence>& correspondences, const std::vector<bool>& fixed,
                         const VertexShapes& shapes, float stiffness, bool sourceData, float otherData)
{
    const size_t n = vertices.size();
    size_t rows = 0;
    const std::vector<size_t> row = unknownRows(neighborhoods, correspondences, fixed, sourceData, otherData, rows);
    VertexShapes result(shapes.size(), std::vector<cv::Point3f>(n, cv::Point3f(0, 0, 0)));
    // Fixed values must be in place before the right-hand sides are built, which read them back
    // through fixedTerms. Each fixed vertex needs a source, since the source is used as an index
    // here.
    for (size_t s = 0; s < shapes.size(); ++s)
        for (size_t k = 0; k < n; ++k)
            if (fixed[k])
                result[s][k] = shapes[s][size_t(correspondences[k].source)];
    if (rows == 0)
        return result;

    const Membrane membrane =
        buildMembrane(vertices, neighborhoods, correspondences, fixed, row, rows, stiffness, sourceData, otherData);
    // The matrix depends only on the mesh and the weights, so it is prepared once and reused for
    // all shapes and all three coordinates.
    VertexSolver solver;
    solver.compute(membrane.matrix);
    CHECK(solver.info() == Eigen::Success);
    for (size_t s = 0; s < shapes.size(); ++s) {
        std::array<Eigen::VectorXf, 3> rhs;
        for (Eigen::VectorXf& v : rhs)
            v = Eigen::VectorXf::Zero(Eigen::Index(rows));
        for (size_t k = 0; k < n; ++k) {
            const size_t r = row[k];
            if (r == SIZE_MAX)
                continue;
            cv::Point3f b(0, 0, 0);
            // Without source data nothing is added here, though otherData is still on the
            // diagonal, and that combination pulls the vertex towards zero.
            if (sourceData && correspondences[k].source >= 0)
                b += shapes[s][size_t(correspondences[k].source)] * membrane.dataWeight[r];
            for (const auto& [m, omega] : membrane.fixedTerms[r])
                b += result[s][m] * omega;
            rhs[0][Eigen::Index(r)] = b.x;
            rhs[1][Eigen::Index(r)] = b.y;
            rhs[2][Eigen::Index(r)] = b.z;
        }
        std::array<Eigen::VectorXf, 3> x;
        for (size_t c = 0; c < 3; ++c) {
            x[c] = solver.solve(rhs[c]);
            CHECK(solver.info() == Eigen::Success);
            CHECK(x[c].allFinite()) << "the solution is not finite";
        }
        for (size_t k = 0; k < n; ++k)
            if (row[k] != SIZE_MAX) {
                const auto r = Eigen::Index(row[k]);
                result[s][k] = cv::Point3f(x[0][r], x[1][r], x[2][r]);
            }
    }
    return result;
}

} // namespace

// Fixes vertices within four rings of an exact corner match; farther matched vertices are drawn
// softly to their source and unmatched ones follow their neighbours. Interpolated values stay
// appended to the caller's templateShapes, so lists that have grown no longer pass the length
// check in another call.
void transferBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                         const std::vector<cv::Point3f>& templateVertices,
                         const std::vector<std::vector<size_t>>& templateFaces, VertexShapes& templateShapes,
                         VertexShapes& deltaVertices)
{
    constexpr float stiffness = 0.00001f;
    constexpr int fixedLevel = 4;
    checkShapes(templateShapes, templateVertices.size());
    deltaVertices.clear();
    VertexNeighborhoods neighborhoods;
    computeVerticesNeighborhoods(vertices, faces, neighborhoods, neighbourhoodRadius);
    std::vector<Correspondence> correspondences =
        findCorrespondences(vertices, templateVertices, templateFaces, templateShapes);
    spreadLevels(neighborhoods, correspondences);
    std::vector<bool> fixed(vertices.size());
    for (size_t k = 0; k < vertices.size(); ++k)
        fixed[k] = correspondences[k].level <= fixedLevel;
    deltaVertices = interpolate(vertices, neighborhoods, correspondences, fixed, templateShapes, stiffness, true, 0.0f);
}

// Fixes every matched vertex to its source and lets the others fade to zero with distance. On
// return, shapes holds one value per mesh vertex instead of one per template vertex.
void retargetBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                         const std::vector<cv::Point3f>& templateVertices,
                         const std::vector<std::vector<size_t>>& templateFaces, VertexShapes& shapes)
{
    constexpr float stiffness = 1.0f;
    // Compared with the edge weight 1 / d², this sets how fast values fade: an edge of 0.01 weighs
    // 10000 and outweighs the pull, while an edge of 0.1 weighs 100 and yields to it.
    constexpr float pullToZero = 1000.0f;
    checkShapes(shapes, templateVertices.size());
    VertexNeighborhoods neighborhoods;
    computeVerticesNeighborhoods(vertices, faces, neighborhoods, neighbourhoodRadius);
    const std::vector<Correspondence> correspondences =
        findCorrespondences(vertices, templateVertices, templateFaces, shapes);
    std::vector<bool> fixed(vertices.size());
    for (size_t k = 0; k < vertices.size(); ++k)
        fixed[k] = correspondences[k].source >= 0;
    shapes = interpolate(vertices, neighborhoods, correspondences, fixed, shapes, stiffness, false, pullToZero);
}
