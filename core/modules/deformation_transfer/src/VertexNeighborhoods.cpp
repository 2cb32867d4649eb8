/*
 * Builds for each vertex a list of neighbours from face edges and, for a positive radius, from
 * distance, and finds the connected pieces that hold no term. Face pairs go in first and leave out
 * those the grid search will meet later, so both passes must agree on the cells and on the
 * distance test. Pairs are linked in both directions, which the flood fill over the lists relies
 * on.
 */
#include "deformation_transfer/VertexNeighborhoods.h"

#include "core/MeshAdjacency.h"

#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace {

struct CellHasher {
    size_t operator()(const cv::Point3i& cell) const
    {
        // Unsigned arithmetic wraps instead of overflowing, so negative cells hash too: (0, 0, -1)
        // gives 2^32 - 1, which becomes -1 and is then sign-extended.
        const uint32_t mixed = uint32_t(cell.x) * 1000000u + uint32_t(cell.y) * 1000u + uint32_t(cell.z);
        return static_cast<size_t>(static_cast<int64_t>(static_cast<int32_t>(mixed)));
    }
};

using Grid = std::unordered_map<cv::Point3i, std::vector<size_t>, CellHasher>;

bool isFinite(const cv::Point3f& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

cv::Point3i cellOf(const cv::Point3f& p, float radius)
{
    // Floor, unlike truncation, keeps the cells around zero equally wide: with radius 0.5, -0.1
    // falls in cell -1 and 0.1 in cell 0. Needs finite coordinates and a positive radius.
    return {static_cast<int>(std::floor(p.x / radius)), static_cast<int>(std::floor(p.y / radius)),
            static_cast<int>(std::floor(p.z / radius))};
}

/// Whether the grid search meets the pair: one cell equals the other plus an offset of zeros and ones.
bool gridFindsPair(const cv::Point3i& a, const cv::Point3i& b)
{
    // Mixed signs are met from neither side: cells (0, 0, 0) and (1, -1, 0) fail both tests, so a
    // face edge between them is left to addFacePairs.
    const cv::Point3i d = b - a;
    const auto within = [](int x, int low, int high) { return x >= low && x <= high; };
    return (within(d.x, 0, 1) && within(d.y, 0, 1) && within(d.z, 0, 1)) ||
           (within(d.x, -1, 0) && within(d.y, -1, 0) && within(d.z, -1, 0));
}

void link(VertexNeighborhoods& neighborhoods, size_t a, size_t b)
{
    neighborhoods[a].push_back(b);
    neighborhoods[b].push_back(a);
}

void addFacePairs(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces, float radius,
                  VertexNeighborhoods& neighborhoods)
{
    vendrill::EdgeToFaces edges;
    vendrill::computeEdgeToFacesMap(faces, edges);
    for (const auto& [pair, unused] : edges) {
        const auto [a, b] = pair;
        // The finite tests stand before cellOf because converting NaN to int is undefined. Edges
        // with a non-finite end are linked here, as the grid leaves such vertices out.
        if (radius > 0 && radius > pointDistance(vertices[a], vertices[b]) && isFinite(vertices[a]) &&
            isFinite(vertices[b]) && gridFindsPair(cellOf(vertices[a], radius), cellOf(vertices[b], radius)))
            continue;
        link(neighborhoods, a, b);
    }
}

void addNearbyPairs(const std::vector<cv::Point3f>& vertices, float radius, VertexNeighborhoods& neighborhoods)
{
    Grid grid;
    grid.max_load_factor(1.0f);
    std::vector<cv::Point3i> cells(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i) {
        if (!isFinite(vertices[i]))
            continue;
        cells[i] = cellOf(vertices[i], radius);
        grid[cells[i]].push_back(i);
    }
    for (size_t d = 0; d < vertices.size(); ++d) {
        if (!isFinite(vertices[d]))
            continue;
        for (int i = 0; i <= 1; ++i)
            for (int j = 0; j <= 1; ++j)
                for (int k = 0; k <= 1; ++k) {
                    const auto found = grid.find(cells[d] + cv::Point3i(i, j, k));
                    if (found == grid.end())
                        continue;
                    // Close vertices in one cell meet from both sides, so each enters the other's
                    // list twice; across cells a pair meets once.
                    for (size_t other : found->second)
                        if (other != d && radius > pointDistance(vertices[d], vertices[other]))
                            link(neighborhoods, d, other);
                }
    }
}

} // namespace

void computeVerticesNeighborhoods(const std::vector<cv::Point3f>& vertices,
                                  const std::vector<std::vector<size_t>>& faces, VertexNeighborhoods& neighborhoods,
                                  float radius)
{
    neighborhoods.assign(vertices.size(), {});
    addFacePairs(vertices, faces, radius, neighborhoods);
    if (radius > 0)
        addNearbyPairs(vertices, radius, neighborhoods);
}

std::vector<bool> findPiecesWithoutTerm(const VertexNeighborhoods& neighborhoods, const std::vector<bool>& hasTerm)
{
    const size_t count = neighborhoods.size();
    std::vector<bool> withoutTerm(count, false);
    std::vector<bool> visited(count, false);
    std::vector<size_t> piece;
    for (size_t start = 0; start < count; ++start) {
        if (visited[start])
            continue;
        piece.assign(1, start);
        visited[start] = true;
        bool held = false;
        // The piece doubles as the queue and grows while it is walked, hence the index: push_back
        // may move the storage.
        for (size_t next = 0; next < piece.size(); ++next) {
            const size_t v = piece[next];
            held = held || hasTerm[v];
            for (size_t u : neighborhoods[v])
                if (!visited[u]) {
                    visited[u] = true;
                    piece.push_back(u);
                }
        }
        // With only 0 and 1 linked and a term on 0 alone, 0 and 1 are held and an isolated 2 is
        // marked.
        if (!held)
            for (size_t v : piece)
                withoutTerm[v] = true;
    }
    return withoutTerm;
}
