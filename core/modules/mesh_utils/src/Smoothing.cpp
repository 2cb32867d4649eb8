/*
 * Moves mesh vertices toward the mean of their edge neighbours, and builds vertex neighbour lists
 * from faces. The smoother derives its neighbour lists from the edge map once and reuses them in
 * each pass, because the faces do not change. The second function works alone and links all
 * corners of a face, diagonals included.
 */
#include "mesh_utils/Smoothing.h"

#include "base/Check.h"
#include "core/MeshAdjacency.h"
#include "rgbd_utils/taskmgr.h"

#include <set>
#include <utility>

void LaplacianSmooth(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     size_t iterations, bool keepBoundary)
{
    throw_if_cancelled();
    LOG(INFO) << "Laplacian smoothing...";
    std::vector<std::vector<size_t>> neighbours(vertices.size());
    std::vector<char> boundary(vertices.size(), 0);
    {
        vendrill::EdgeToFaces edgeToFaces;
        vendrill::computeEdgeToFacesMap(faces, edgeToFaces);
        for (const auto& [key, list] : edgeToFaces) {
            neighbours[key.first].push_back(key.second);
            neighbours[key.second].push_back(key.first);
            if (keepBoundary && list.size() == 1)
                boundary[key.first] = boundary[key.second] = 1;
        }
    }
    // Each pass reads only vertices and writes only next, so the result does not depend on vertex
    // order. The swap feeds the new positions to the following pass.
    std::vector<cv::Point3f> next(vertices.size());
    for (size_t pass = 0; pass < iterations; ++pass) {
        for (size_t v = 0; v < vertices.size(); ++v) {
            const auto& list = neighbours[v];
            if (boundary[v] || list.empty()) {
                next[v] = vertices[v];
                continue;
            }
            cv::Point3f sum(0, 0, 0);
            for (size_t w : list)
                sum += vertices[w];
            next[v] = sum * (1.0f / static_cast<float>(list.size()));
        }
        vertices.swap(next);
    }
    LOG(INFO) << "done.";
    throw_if_cancelled();
}

void computeVerticesNeighborhoods(const std::vector<std::vector<size_t>>& faces,
                                  std::vector<std::vector<size_t>>& neighborhoods)
{
    // The set drops pairs repeated by faces that share an edge and yields ascending neighbours.
    // The caller must size neighborhoods beforehand; entries are appended.
    std::set<std::pair<size_t, size_t>> pairs;
    for (const auto& face : faces)
        for (size_t j = 0; j < face.size(); ++j)
            for (size_t k = j + 1; k < face.size(); ++k) {
                pairs.emplace(face[j], face[k]);
                pairs.emplace(face[k], face[j]);
            }
    for (const auto& [first, second] : pairs)
        neighborhoods[first].push_back(second);
}
