/*
 * Moves each vertex of a mesh by its own affine map, blended from maps given per template vertex.
 * A preparation step stores the nearest template vertex and the neighbours of each vertex in a
 * binary file, and the transfer reads that file back, solves for smooth maps and applies them.
 * Both steps must see the same vertices in the same order, and the maps must follow the order of
 * the template vertices used in preparation. A NaN match weight takes a vertex out of the solve.
 */
#include "deformation_transfer/PreprocessedTransfer.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "base/WholeFile.h"
#include "deformation_transfer/SparseSolve.h"
#include "deformation_transfer/VertexNeighborhoods.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <ostream>

namespace {

constexpr size_t coefficientsPerMap = 12;
// Lower bound for edge lengths in the solve. It limits a link's stiffness to 0.0001 / 0.0001² =
// 10000 and avoids a division by zero for coinciding vertices.
constexpr float shortestEdge = 0.0001f;

struct PreprocessedVertex {
    size_t nearest = 0;
    std::vector<size_t> neighbours;
};

// Reads int32 values in the order transferTransformPrepareData writes them: the vertex count, then
// for each vertex its nearest template index, its neighbour count and the neighbours. The indices
// are range-checked here because solveFreeMaps uses them for pointer arithmetic and lookups
// without further tests.
std::vector<PreprocessedVertex> readPreprocessedData(std::istream& stream, size_t verticesCount, size_t templateCount)
{
    const std::string bytes = vendrill::readRemainingBytes(stream);
    vendrill::BinaryReader reader(bytes, "preprocessed transfer data");
    const auto value = reader.read<std::int32_t>();
    CHECK(std::int64_t(verticesCount) == value);
    std::vector<PreprocessedVertex> data(verticesCount);
    for (size_t i = 0; i < verticesCount; ++i) {
        const auto nearest = reader.read<std::int32_t>();
        CHECK(nearest >= 0 && size_t(nearest) < templateCount)
            << "vertex " << i << " names template vertex " << nearest << " of " << templateCount;
        data[i].nearest = size_t(nearest);
        const std::vector<std::int32_t> neighbours = reader.readArray<std::int32_t>(reader.read<std::int32_t>());
        for (std::int32_t neighbour : neighbours) {
            CHECK(neighbour >= 0 && size_t(neighbour) < verticesCount) << "vertex " << i << " names " << neighbour;
            data[i].neighbours.push_back(size_t(neighbour));
        }
    }
    return data;
}

using Map = std::array<float, coefficientsPerMap>;

/// The maps of the free vertices: each pulled with its match weight towards its nearest template vertex's map and
/// held to its neighbours' maps by links that stiffen as the edges shorten. A fixed vertex keeps its nearest map.
std::vector<Map> solveFreeMaps(const float* maps, const std::vector<PreprocessedVertex>& data,
                               const std::vector<cv::Point3f>& vertices, const std::vector<float>& matchWeights,
                               const std::vector<size_t>& freeIndex, size_t freeCount)
{
    // Entries of fixed vertices stay zero in the result, so the caller must take their maps from
    // the template instead. Each linked group of free vertices needs a positive weight or a fixed
    // neighbour somewhere, otherwise the matrix is singular.
    const size_t n = vertices.size();
    std::vector<Map> solved(n);
    VertexTriplets triplets;
    // The twelve coefficients are independent unknowns that share one matrix, hence twelve
    // right-hand sides and a single factorization.
    std::vector<Eigen::VectorXf> rightHandSides(coefficientsPerMap, Eigen::VectorXf::Zero(Eigen::Index(freeCount)));
    for (size_t vertexIndex = 0; vertexIndex < n; ++vertexIndex) {
        const size_t f = freeIndex[vertexIndex];
        if (f == SIZE_MAX)
            continue;
        const float w = matchWeights[vertexIndex];
        float diagonal = w;
        const float* own = maps + coefficientsPerMap * data[vertexIndex].nearest;
        for (size_t m = 0; m < coefficientsPerMap; ++m)
            rightHandSides[m][Eigen::Index(f)] += w * own[m];
        for (size_t neighborIndex : data[vertexIndex].neighbours) {
            CHECK(vertexIndex != neighborIndex);
            const float length = std::max(pointDistance(vertices[vertexIndex], vertices[neighborIndex]), shortestEdge);
            // With weight 1 and one fixed neighbour at distance 0.01, e is 1, the diagonal 2 and
            // the right side own + fixed, so the vertex gets the average of the two maps.
            const float e = 0.0001f / (length * length);
            diagonal += e;
            // A fixed neighbour's map is known, so its term goes to the right-hand side; it has no
            // column in the matrix.
            if (freeIndex[neighborIndex] == SIZE_MAX) {
                const float* fixed = maps + coefficientsPerMap * data[neighborIndex].nearest;
                for (size_t m = 0; m < coefficientsPerMap; ++m)
                    rightHandSides[m][Eigen::Index(f)] += e * fixed[m];
            } else {
                triplets.emplace_back(int(f), int(freeIndex[neighborIndex]), -e);
            }
        }
        triplets.emplace_back(int(f), int(f), diagonal);
    }
    const auto size = static_cast<int>(freeCount);
    VertexMatrix matrix(size, size);
    // Triplets for the same cell are summed, so a neighbour listed twice counts twice, in step
    // with the diagonal.
    matrix.setFromTriplets(triplets.begin(), triplets.end());
    VertexSolver solver;
    solver.compute(matrix);
    CHECK(solver.info() == Eigen::Success);
    for (size_t m = 0; m < coefficientsPerMap; ++m) {
        const Eigen::VectorXf x = solver.solve(rightHandSides[m]);
        CHECK(solver.info() == Eigen::Success);
        CHECK(x.allFinite()) << "the solution is not finite";
        for (size_t i = 0; i < n; ++i)
            if (freeIndex[i] != SIZE_MAX)
                solved[i][m] = x[Eigen::Index(freeIndex[i])];
    }
    return solved;
}

/// Moves a point by its map: 12 floats, column after column of the 3 x 4 affine map of offsets.
cv::Point3f movedBy(const float* map, const cv::Point3f& p)
{
    // Coefficients 0 to 8 act on x, y and z, and 9 to 11 are the translation. The result is added
    // to p, so twelve zeros leave it in place. If only map[0] is set, to 0.1, the point (2, 0, 0)
    // goes to (2.2, 0, 0).
    const float h[4] = {p.x, p.y, p.z, 1.0f};
    float d[3] = {0, 0, 0};
    for (size_t k = 0; k < 4; ++k)
        for (size_t c = 0; c < 3; ++c)
            d[c] += map[3 * k + c] * h[k];
    return cv::Point3f(p.x + d[0], p.y + d[1], p.z + d[2]);
}

} // namespace

// Compares every vertex with every template vertex, so the cost grows with the product of both
// counts.
void transferTransformPrepareData(const std::vector<cv::Point3f>& templateVertices,
                                  const std::vector<cv::Point3f>& vertices,
                                  const std::vector<std::vector<size_t>>& faces, const std::string& path)
{
    constexpr float radius = 0.005f;
    // The count and the neighbour indices are stored as int32, and a larger mesh would not fit.
    CHECK_LE(vertices.size(), size_t(std::numeric_limits<std::int32_t>::max()));
    VertexNeighborhoods neighborhoods;
    computeVerticesNeighborhoods(vertices, faces, neighborhoods, radius);
    vendrill::writeFileAtomically(path, [&](std::ostream& out) {
        vendrill::writeBinary(out, static_cast<std::int32_t>(vertices.size()));
        for (size_t i = 0; i < vertices.size(); ++i) {
            size_t nearest = 0;
            float best = std::numeric_limits<float>::infinity();
            for (size_t t = 0; t < templateVertices.size(); ++t) {
                const float d = pointDistance(vertices[i], templateVertices[t]);
                // Strictly less, so the lowest index wins a tie. If no distance compares as
                // smaller, for instance because the vertex has a NaN coordinate, index 0 remains.
                if (d < best) {
                    best = d;
                    nearest = t;
                }
            }
            vendrill::writeBinary(out, static_cast<std::int32_t>(nearest));
            vendrill::writeBinary(out, static_cast<std::int32_t>(neighborhoods[i].size()));
            for (size_t neighbour : neighborhoods[i])
                vendrill::writeBinary(out, static_cast<std::int32_t>(neighbour));
        }
    });
}

// Solves for all maps before any vertex moves, because the link stiffness depends on the original
// edge lengths.
void transferTransform(std::istream& preprocessedDataStream, const cv::Mat& transforms,
                       std::vector<cv::Point3f>& vertices, const std::vector<float>& matchWeights,
                       std::vector<cv::Mat>* vertexTransforms)
{
    CHECK(vertices.size() == matchWeights.size());
    // The maps are addressed through one float pointer, so the matrix must have no gaps between
    // rows. Its shape is otherwise free: 2 rows of 12 floats and 1 row of 24 both count as 2
    // template vertices.
    CHECK(transforms.isContinuous() && transforms.depth() == CV_32F &&
          (transforms.total() * size_t(transforms.channels())) % coefficientsPerMap == 0)
        << "the maps are 12 floats per template vertex";
    const size_t templateCount = transforms.total() * size_t(transforms.channels()) / coefficientsPerMap;
    const float* maps = transforms.ptr<float>();
    const size_t n = vertices.size();
    const std::vector<PreprocessedVertex> data = readPreprocessedData(preprocessedDataStream, n, templateCount);

    size_t freeCount = 0;
    // A vertex of a NaN weight takes its nearest template map as it is; the others are solved for.
    const std::vector<size_t> freeIndex = numberRows(
        n, [&](size_t i) { return !std::isnan(matchWeights[i]); }, freeCount);
    std::vector<Map> solved(n);
    // When all weights are NaN there is no unknown, and building an empty system is avoided.
    if (freeCount > 0)
        solved = solveFreeMaps(maps, data, vertices, matchWeights, freeIndex, freeCount);
    // Cleared first, so that entry i belongs to vertex i whatever the vector held before.
    if (vertexTransforms)
        vertexTransforms->clear();
    for (size_t i = 0; i < n; ++i) {
        const float* map = freeIndex[i] == SIZE_MAX ? maps + coefficientsPerMap * data[i].nearest : solved[i].data();
        // The clone gives the matrix its own storage; the wrapped pointer leads into `solved`,
        // which ends with this call, or into the caller's transforms.
        if (vertexTransforms)
            vertexTransforms->push_back(cv::Mat(3, 4, CV_32F, const_cast<float*>(map)).clone());
        vertices[i] = movedBy(map, vertices[i]);
    }
}

void transferTransform(const std::string& path, const cv::Mat& transforms, std::vector<cv::Point3f>& vertices,
                       const std::vector<float>& matchWeights, std::vector<cv::Mat>* vertexTransforms)
{
    // Binary mode keeps the stored integers from being altered by newline translation on platforms
    // that do it.
    std::ifstream preprocessedDataStream(path, std::ios::binary);
    CHECK(preprocessedDataStream.is_open()) << path;
    transferTransform(preprocessedDataStream, transforms, vertices, matchWeights, vertexTransforms);
}
