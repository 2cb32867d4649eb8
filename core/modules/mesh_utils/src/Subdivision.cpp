#include "mesh_utils/Subdivision.h"

#include "core/MeshAdjacency.h"
#include "utils/geometry.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <tuple>

namespace {

constexpr float flipLengthRatio = 2, flipNormalsCos = 0.99f, flipAreaTolerance = 1e-8f;
constexpr float minDiagonalCross = 2e-8f, insideTolerance = 1e-8f;

float norm(const cv::Point3f& v)
{
    return float(vectorLength(v));
}

using Key = std::pair<size_t, size_t>;
Key key(size_t a, size_t b)
{
    return {std::min(a, b), std::max(a, b)};
}

struct Entry {
    float length;
    Key edge;
    bool operator<(const Entry& other) const
    {
        return std::tie(length, edge.first, edge.second) < std::tie(other.length, other.edge.first, other.edge.second);
    }
};

size_t cornerOf(const std::vector<size_t>& face, size_t v)
{
    return size_t(std::find(face.begin(), face.end(), v) - face.begin());
}

void replaceFirst(std::vector<size_t>& list, size_t from, size_t to)
{
    auto it = std::find(list.begin(), list.end(), from);
    if (it != list.end())
        *it = to;
}

} // namespace

bool checkFaceFlip(const cv::Point3f& p1, const cv::Point3f& p2, const cv::Point3f& p3, const cv::Point3f& p4,
                   float minLengthRatio, float minNormalsCos, float maxAreaDifference)
{
    auto length = [](const cv::Point3f& d) {
        return std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
    };
    if (double(minLengthRatio) * length(p3 - p4) > length(p1 - p2))
        return false;
    const cv::Point3f n1 = (p2 - p1).cross(p3 - p1), n2 = (p2 - p1).cross(p4 - p1);
    if (std::abs((n1 * (1 / norm(n1))).dot(n2 * (1 / norm(n2)))) < minNormalsCos)
        return false;
    const cv::Point3f m1 = (p3 - p1).cross(p4 - p1), m2 = (p3 - p2).cross(p4 - p2);
    return std::abs(norm(n1) + norm(n2) - norm(m1) - norm(m2)) <= maxAreaDifference;
}

void divideMeshFaces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                     std::vector<std::vector<cv::Point2d>>* uvMapping, float maxEdgeFactor, size_t maxFacesCount,
                     bool flipEdges)
{
    float sum = 0;
    for (const auto& face : faces)
        sum += norm(vertices[face[0]] - vertices[face[1]]) + norm(vertices[face[1]] - vertices[face[2]]) +
               norm(vertices[face[2]] - vertices[face[0]]);
    const float threshold = sum / float(3 * faces.size()) * maxEdgeFactor;
    vendrill::EdgeToFaces edges;
    vendrill::computeEdgeToFacesMap(faces, edges);
    if (edges.empty())
        return;
    std::priority_queue<Entry> queue;
    auto pushIfLong = [&](size_t a, size_t b) {
        const float length = norm(vertices[a] - vertices[b]);
        if (length > threshold)
            queue.push({length, {a, b}});
    };
    for (const auto& [edge, list] : edges)
        pushIfLong(edge.first, edge.second);

    while (!queue.empty() && faces.size() < maxFacesCount) {
        const auto [a, b] = queue.top().edge;
        queue.pop();
        const cv::Point3f mid = (vertices[a] + vertices[b]) * 0.5f;
        const size_t m = vertices.size();
        const std::vector<size_t> F = edges[key(a, b)];
        std::vector<size_t> opposite;
        for (size_t f : F)
            for (size_t v : faces[f])
                if (v != a && v != b)
                    opposite.push_back(v);
        bool flip = false;
        if (flipEdges && F.size() == 2 && opposite.size() == 2) {
            const cv::Point3f &c0 = vertices[opposite[0]], &c1 = vertices[opposite[1]];
            flip =
                checkFaceFlip(vertices[a], vertices[b], c0, c1, flipLengthRatio, flipNormalsCos, flipAreaTolerance) &&
                norm((c0 - mid).cross(c1 - mid)) >= minDiagonalCross;
        }
        size_t f = a, s = b;
        if (flip) {
            const cv::Point3f &vb = vertices[b], &c0 = vertices[opposite[0]], &c1 = vertices[opposite[1]];
            if (norm((mid - vb).cross(c0 - vb)) + norm((mid - vb).cross(c1 - vb)) >
                norm((c0 - vb).cross(c1 - vb)) + insideTolerance)
                std::swap(f, s);
        }
        for (size_t j = 0; j < F.size(); ++j) {
            auto& face = faces[F[j]];
            const size_t c = opposite[j];
            const size_t cf = cornerOf(face, f), cs = cornerOf(face, s);
            cv::Point2d uvm;
            if (uvMapping)
                uvm = ((*uvMapping)[F[j]][cf] + (*uvMapping)[F[j]][cs]) * 0.5;
            const size_t nf = faces.size();
            replaceFirst(edges[key(s, c)], F[j], nf);
            edges[{s, m}].push_back(nf);
            if (j == 0 && norm(vertices[s] - mid) > threshold)
                queue.push({norm(vertices[s] - mid), {s, m}});
            edges[{c, m}].push_back(nf);
            if (norm(vertices[c] - mid) > threshold)
                queue.push({norm(vertices[c] - mid), {c, m}});
            std::vector<size_t> added = faces[F[j]];
            added[cf] = m;
            faces.push_back(std::move(added));
            if (uvMapping) {
                std::vector<cv::Point2d> addedUv = (*uvMapping)[F[j]];
                addedUv[cf] = uvm;
                uvMapping->push_back(std::move(addedUv));
            }
            if (!flip) {
                edges[{f, m}].push_back(F[j]);
                if (j == 0 && norm(vertices[f] - mid) > threshold)
                    queue.push({norm(vertices[f] - mid), {f, m}});
                edges[{c, m}].push_back(F[j]);
                faces[F[j]][cs] = m;
                if (uvMapping)
                    (*uvMapping)[F[j]][cs] = uvm;
            }
        }
        if (flip) {
            const size_t F0 = F[0], F1 = F[1], c0 = opposite[0], c1 = opposite[1];
            replaceFirst(edges[key(f, c1)], F1, F0);
            edges[key(c0, c1)].push_back(F0);
            edges[key(c0, c1)].push_back(F1);
            pushIfLong(std::min(c0, c1), std::max(c0, c1));
            edges[{c0, m}].push_back(F1);
            edges[{c1, m}].push_back(F1);
            const size_t s0 = cornerOf(faces[F0], s), f1 = cornerOf(faces[F1], f), s1 = cornerOf(faces[F1], s);
            if (uvMapping) {
                auto& uv0 = (*uvMapping)[F0];
                auto& uv1 = (*uvMapping)[F1];
                const cv::Point2d atC1 = uv1[cornerOf(faces[F1], c1)], atC0 = uv0[cornerOf(faces[F0], c0)];
                const cv::Point2d mean = (uv1[f1] + uv1[s1]) * 0.5;
                uv0[s0] = atC1;
                uv1[f1] = atC0;
                uv1[s1] = mean;
            }
            faces[F0][s0] = c1;
            faces[F1][f1] = c0;
            faces[F1][s1] = m;
        }
        vertices.push_back(mid);
        edges[key(a, b)].clear();
    }
}
