/*
 * Derives from the face lists which faces meet at each edge and vertex, and computes vertex
 * normals from them. Edge queries go through forEachPair, which sorts the vertex pairs of all
 * faces and visits each pair once with the faces that contain it; findEdges instead compares every
 * two faces. Vertex queries rely on Mesh::vertex2faces, which fillVertex2faces has to build before
 * computeVertexNormal is called. These tables are snapshots and have to be rebuilt when the faces
 * change.
 */
#include "core/MeshAdjacency.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "utils/geometry.h"

#include <algorithm>
#include <cmath>

namespace vendrill {
namespace {

constexpr double zeroNormalLength = 1e-12f;

/// One entry per vertex pair of every face, sorted by pair and then face: the map's content, flat.
struct PairFace {
    // The defaulted comparison follows the declaration order, so these members must stay in this
    // order for equal pairs to end up side by side.
    size_t first, second, face;
    auto operator<=>(const PairFace&) const = default;
};

// Takes every two corners of a face, not only neighbouring ones: a triangle gives 3 pairs, a quad
// 6, its two diagonals among them.
std::vector<PairFace> sortedPairs(const std::vector<std::vector<size_t>>& faces)
{
    std::vector<PairFace> pairs;
    size_t total = 0;
    for (const std::vector<size_t>& face : faces)
        total += face.size() * (face.size() - (face.empty() ? 0 : 1)) / 2;
    pairs.reserve(total);
    std::vector<size_t> sorted;
    for (size_t i = 0; i < faces.size(); ++i) {
        sorted = faces[i];
        // Sorting the corners gives an edge the same key from both sides, so (7, 2) and (2, 7)
        // both become (2, 7).
        std::sort(sorted.begin(), sorted.end());
        for (size_t j = 0; j < sorted.size(); ++j)
            for (size_t k = j + 1; k < sorted.size(); ++k)
                pairs.push_back({sorted[j], sorted[k], i});
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

/// Calls `visit(pair, faces)` for every vertex pair in ascending order with its ascending face list.
template <typename Visit>
void forEachPair(const std::vector<std::vector<size_t>>& faces, Visit visit)
{
    const std::vector<PairFace> pairs = sortedPairs(faces);
    std::vector<size_t> group;
    // Each round consumes one run of equal pairs. Faces {0, 1, 2} and {2, 1, 3} produce five runs,
    // and the pair (1, 2) is visited with the faces {0, 1}. The group is reused for the next run,
    // so a visitor has to copy what it wants to keep.
    for (size_t begin = 0; begin < pairs.size();) {
        size_t end = begin;
        group.clear();
        while (end < pairs.size() && pairs[end].first == pairs[begin].first && pairs[end].second == pairs[begin].second)
            group.push_back(pairs[end++].face);
        visit(std::make_pair(pairs[begin].first, pairs[begin].second), group);
        begin = end;
    }
}

} // namespace

// Adds up the normals of the triangles around each vertex and scales the sum to length 1. Faces
// with another number of corners add nothing. Face indices are not checked here and must be below
// vertices.size().
void computeVerticesNormals(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                            std::vector<cv::Point3f>& normals)
{
    std::vector<cv::Point3f> sums(vertices.size(), cv::Point3f(0, 0, 0));
    for (const std::vector<size_t>& face : faces) {
        if (face.size() != triangleVerticesCount)
            continue;
        const cv::Point3f n = computeFaceNormal(vertices, face);
        // A single NaN would spoil the sums of all three corners, so the face is left out.
        if (hasNaN(n))
            continue;
        for (size_t v : face)
            sums[v] += n;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (cv::Point3f& n : sums) {
        const double d = cv::norm(cv::Point3_<double>(n));
        if (d > 0) {
            const double inverse = 1 / d;
            n = cv::Point3f(static_cast<float>(n.x * inverse), static_cast<float>(n.y * inverse),
                            static_cast<float>(n.z * inverse));
        } else {
            // Reached by a vertex without usable faces, or one whose face normals cancel out; NaN
            // marks it as having no normal.
            n = cv::Point3f(nan, nan, nan);
        }
    }
    normals = std::move(sums);
}

void computeEdgeToFacesMap(const std::vector<std::vector<size_t>>& faces, EdgeToFaces& edgeToFaces)
{
    forEachPair(faces, [&edgeToFaces](const std::pair<size_t, size_t>& pair, const std::vector<size_t>& group) {
        // Entries are extended, not replaced, so a caller who wants the map of these faces alone
        // has to pass an empty one.
        std::vector<size_t>& entry = edgeToFaces[pair];
        entry.insert(entry.end(), group.begin(), group.end());
    });
}

bool isMeshWatertight(const std::vector<std::vector<size_t>>& faces)
{
    bool watertight = true;
    forEachPair(faces, [&watertight](const std::pair<size_t, size_t>&, const std::vector<size_t>& group) {
        // A pair with more than two faces still passes, and an empty face list counts as
        // watertight.
        if (group.size() < 2)
            watertight = false;
    });
    return watertight;
}

void computeBoundaryVertices(const std::vector<std::vector<size_t>>& faces, std::vector<size_t>& boundary)
{
    forEachPair(faces, [&boundary](const std::pair<size_t, size_t>& pair, const std::vector<size_t>& group) {
        if (group.size() == 1) {
            boundary.push_back(pair.first);
            boundary.push_back(pair.second);
        }
    });
    std::sort(boundary.begin(), boundary.end());
    // A boundary vertex usually ends two boundary edges and is pushed once for each. Indices
    // already in the list on entry are sorted and merged as well.
    boundary.erase(std::unique(boundary.begin(), boundary.end()), boundary.end());
}

void computeVerticesAdjacency(Mesh& mesh, std::vector<std::vector<size_t>>& adjacency)
{
    adjacency.assign(mesh.vertices.size(), {});
    // Changes the mesh by building its table when that is empty; a table already present is used
    // as it is.
    if (mesh.vertex2faces.empty())
        mesh.fillVertex2faces();
    CHECK_EQ(mesh.vertex2faces.size(), mesh.vertices.size());
    auto addOnce = [](std::vector<size_t>& list, size_t v) {
        if (std::find(list.begin(), list.end(), v) == list.end())
            list.push_back(v);
    };
    for (size_t i = 0; i < mesh.vertices.size(); ++i)
        for (size_t f : mesh.vertex2faces[i]) {
            const std::vector<size_t>& face = mesh.faces[f];
            const size_t n = face.size();
            // Position of vertex i within the face; the vertices before and after it in the loop
            // are its neighbours.
            const size_t k = static_cast<size_t>(std::find(face.begin(), face.end(), i) - face.begin());
            addOnce(adjacency[i], face[(k + 1) % n]);
            // Adding n first keeps the unsigned index from wrapping below zero: for k = 0 and n =
            // 3 it gives 2, the last corner.
            addOnce(adjacency[i], face[(k + n - 1) % n]);
        }
}

// Sums the given face normals without scaling them, so longer ones weigh more. Throws when the
// vertex has no faces or the sum is exactly zero.
cv::Point3f Mesh::computeVertexNormal(const std::vector<cv::Point3f>& facesNormals, size_t vertexIndex) const
{
    CV_Assert(vertexIndex < vertices.size());
    CV_Assert(vertexIndex < vertex2faces.size());
    if (vertex2faces[vertexIndex].empty())
        LOG(INFO) << vertexIndex;
    CV_Assert(!vertex2faces[vertexIndex].empty());
    cv::Point3_<double> normal(0, 0, 0);
    for (size_t f : vertex2faces[vertexIndex]) {
        CV_Assert(f < facesNormals.size());
        normal += cv::Point3_<double>(facesNormals[f]);
    }
    const double h = cv::norm(normal);
    // Only logs the normals that nearly cancel out; a tiny but non-zero sum is still scaled and
    // returned.
    if (h <= zeroNormalLength)
        for (size_t f : vertex2faces[vertexIndex])
            LOG(INFO) << "[" << facesNormals[f].x << ", " << facesNormals[f].y << ", " << facesNormals[f].z << "]";
    CV_Assert(norm(normal) > 0);
    return cv::Point3f(normal * (1 / h));
}

void Mesh::fillVertex2faces()
{
    std::vector<std::vector<size_t>> lists(vertices.size());
    for (size_t i = 0; i < faces.size(); ++i)
        for (size_t v : faces[i]) {
            CHECK_LT(v, vertices.size());
            lists[v].push_back(i);
        }
    // The old table stays in place until the new one is complete. Each list is ascending because
    // faces are visited in order.
    vertex2faces = std::move(lists);
}

void Mesh::findEdgesFast(bool verbose)
{
    std::vector<std::vector<size_t>> neighbours(faces.size());
    std::vector<std::pair<std::pair<size_t, size_t>, std::pair<size_t, size_t>>> shared;
    if (verbose)
        LOG(INFO) << "Checking mesh watertightness...";
    bool watertight = true;
    forEachPair(faces, [&](const std::pair<size_t, size_t>& pair, const std::vector<size_t>& group) {
        if (group.size() < 2) {
            watertight = false;
            return;
        }
        if (group.size() > 2 && verbose)
            LOG(INFO) << "WARNING! Edge with " << group.size() << " faces";
        // Each two faces at an edge become neighbours: the group {4, 7, 9} gives (4, 7), (4, 9)
        // and (7, 9). The group is ascending, so the smaller face index comes first in the key.
        for (size_t a = 0; a < group.size(); ++a)
            for (size_t b = a + 1; b < group.size(); ++b) {
                neighbours[group[a]].push_back(group[b]);
                neighbours[group[b]].push_back(group[a]);
                shared.push_back({{group[a], group[b]}, pair});
            }
    });
    // The last pair in key order wins for faces that share several; a stable sort keeps that order.
    std::stable_sort(shared.begin(), shared.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::map<std::pair<size_t, size_t>, std::pair<size_t, size_t>> table;
    for (size_t i = 0; i < shared.size(); ++i)
        if (i + 1 == shared.size() || shared[i + 1].first != shared[i].first)
            table.emplace_hint(table.end(), shared[i].first, shared[i].second);
    if (verbose) {
        if (watertight)
            LOG(INFO) << "Mesh is watertight!";
        else
            LOG(WARNING) << "WARNING!!! This mesh is not watertight!";
    }
    // The neighbours were collected in the order of the vertex pairs, so they still have to be
    // sorted by face.
    for (std::vector<size_t>& list : neighbours)
        std::sort(list.begin(), list.end());
    neighboringFaces = std::move(neighbours);
    edges = std::move(table);
    isWatertight = watertight;
}

// Compares every two faces, so the time grows with the square of their number. Accepts triangles
// only and leaves isWatertight unchanged.
void Mesh::findEdges()
{
    std::vector<std::vector<size_t>> neighbours(faces.size());
    std::map<std::pair<size_t, size_t>, std::pair<size_t, size_t>> table;
    std::vector<std::vector<size_t>> sorted = faces;
    for (std::vector<size_t>& face : sorted) {
        CHECK_EQ(face.size(), triangleVerticesCount);
        std::sort(face.begin(), face.end());
    }
    for (size_t f = 0; f < sorted.size(); ++f) {
        const std::vector<size_t>& F = sorted[f];
        for (size_t i = f + 1; i < sorted.size(); ++i) {
            const std::vector<size_t>& I = sorted[i];
            // Cheap filter before the intersection. Two of F's three vertices must include its
            // smallest or its largest, and in sorted triangles with two common vertices these can
            // match only at the positions tested. For {1, 2, 3} and {2, 3, 5}, I[1] == F[2] lets
            // the pair through, and the common vertices are 2 and 3.
            if (!(F[0] == I[0] || F[0] == I[1] || I[1] == F[2] || F[2] == I[2]))
                continue;
            std::vector<size_t> common;
            std::set_intersection(F.begin(), F.end(), I.begin(), I.end(), std::back_inserter(common));
            // One common vertex is a mere touch, and three mean the same triangle again; neither
            // is recorded as an edge.
            if (common.size() != 2)
                continue;
            neighbours[f].push_back(i);
            neighbours[i].push_back(f);
            table[{f, i}] = {common[0], common[1]};
        }
    }
    neighboringFaces = std::move(neighbours);
    edges = std::move(table);
}

} // namespace vendrill
