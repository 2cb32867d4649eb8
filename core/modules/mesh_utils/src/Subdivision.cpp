/*
 * Splits long triangle edges at their midpoints, longest first, until the queue is empty or the
 * face count reaches its limit. For each edge taken from the queue, the driver plans the split,
 * cuts the adjoining faces in two and, if the plan asks for it, redraws the two original faces
 * across the other diagonal. The steps share one state that refers to the caller's lists. Its edge
 * map must follow each change of a face, since later splits find their faces through it.
 */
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

// The queue puts the greatest entry on top, so the longest edge comes first; equal lengths are
// ordered by vertex indices, which keeps the order repeatable.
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

// p1-p2 is the shared edge, p3 and p4 are the far corners. With ratio 2, (0,0), (4,0), (2,1),
// (2,-1) passes the length test, and the cross products sum to 8 across either diagonal. With far
// corners (5,1) and (5,-1) the quadrilateral is not convex: the sums are 8 and 12, so a tolerance
// below 4 rejects it.
bool checkFaceFlip(const cv::Point3f& p1, const cv::Point3f& p2, const cv::Point3f& p3, const cv::Point3f& p4,
                   float minLengthRatio, float minNormalsCos, float maxAreaDifference)
{
    auto length = [](const cv::Point3f& d) {
        return std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
    };
    if (double(minLengthRatio) * length(p3 - p4) > length(p1 - p2))
        return false;
    const cv::Point3f n1 = (p2 - p1).cross(p3 - p1), n2 = (p2 - p1).cross(p4 - p1);
    // Both normals start from p1-p2 and point opposite ways when the faces lie flat on either side
    // of it, hence the absolute value.
    if (std::abs((n1 * (1 / norm(n1))).dot(n2 * (1 / norm(n2)))) < minNormalsCos)
        return false;
    const cv::Point3f m1 = (p3 - p1).cross(p4 - p1), m2 = (p3 - p2).cross(p4 - p2);
    return std::abs(norm(n1) + norm(n2) - norm(m1) - norm(m2)) <= maxAreaDifference;
}

namespace {

/// The mean edge length over every face corner pair, in face order.
float meanEdgeLength(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces)
{
    float sum = 0;
    for (const auto& face : faces)
        sum += norm(vertices[face[0]] - vertices[face[1]]) + norm(vertices[face[1]] - vertices[face[2]]) +
               norm(vertices[face[2]] - vertices[face[0]]);
    return sum / float(3 * faces.size());
}

/// The mesh being subdivided, with its edge map and the queue of edges longer than the threshold, longest first.
struct Subdivision {
    std::vector<cv::Point3f>& vertices;
    std::vector<std::vector<size_t>>& faces;
    std::vector<std::vector<cv::Point2d>>* uvMapping;
    float threshold;
    vendrill::EdgeToFaces edges;
    std::priority_queue<Entry> queue;

    void pushIfLong(size_t a, size_t b)
    {
        const float length = norm(vertices[a] - vertices[b]);
        if (length > threshold)
            queue.push({length, {a, b}});
    }
};

/// The edge a-b split at its midpoint m; the first and second ends in the order the faces are cut.
struct EdgeSplit {
    std::vector<size_t> faces;
    std::vector<size_t> opposite;
    cv::Point3f mid;
    size_t m;
    size_t f;
    size_t s;
    bool flip;
};

/// Whether the split edge a-b is better flipped: two nearly coplanar faces of a convex quadrilateral whose
/// diagonals are not parallel.
bool flipsEdge(const Subdivision& mesh, size_t a, size_t b, const EdgeSplit& split)
{
    if (split.faces.size() != 2 || split.opposite.size() != 2)
        return false;
    const cv::Point3f &c0 = mesh.vertices[split.opposite[0]], &c1 = mesh.vertices[split.opposite[1]];
    // The last test measures the triangle between the midpoint and the far corners. It is zero
    // when the midpoint lies on the other diagonal, where flipFaces would create a face without
    // area.
    return checkFaceFlip(mesh.vertices[a], mesh.vertices[b], c0, c1, flipLengthRatio, flipNormalsCos,
                         flipAreaTolerance) &&
           norm((c0 - split.mid).cross(c1 - split.mid)) >= minDiagonalCross;
}

EdgeSplit planSplit(Subdivision& mesh, size_t a, size_t b, bool flipEdges)
{
    // m is the index the midpoint gets when divideMeshFaces appends it, so no vertex may be added
    // before then. opposite pairs with faces by position, which needs triangles: each gives
    // exactly one far corner.
    EdgeSplit split{
        mesh.edges[key(a, b)], {}, (mesh.vertices[a] + mesh.vertices[b]) * 0.5f, mesh.vertices.size(), a, b, false};
    for (size_t face : split.faces)
        for (size_t v : mesh.faces[face])
            if (v != a && v != b)
                split.opposite.push_back(v);
    split.flip = flipEdges && flipsEdge(mesh, a, b, split);
    if (split.flip) {
        // The midpoint goes with the end whose triangle towards the far corners does not hold it.
        const cv::Point3f &vb = mesh.vertices[b], &c0 = mesh.vertices[split.opposite[0]],
                          &c1 = mesh.vertices[split.opposite[1]];
        // A sum above the area at b puts the midpoint outside b's triangle, so the ends swap.
        // Afterwards s is the end on the midpoint's side of the diagonal c0-c1.
        if (norm((split.mid - vb).cross(c0 - vb)) + norm((split.mid - vb).cross(c1 - vb)) >
            norm((c0 - vb).cross(c1 - vb)) + insideTolerance)
            std::swap(split.f, split.s);
    }
    return split;
}

/// Cuts the j-th face of the edge in two at the midpoint; with a flip, only the half at the second end is added.
void cutFace(Subdivision& mesh, const EdgeSplit& split, size_t j)
{
    const size_t F = split.faces[j];
    const size_t f = split.f, s = split.s, m = split.m;
    auto& face = mesh.faces[F];
    const size_t c = split.opposite[j];
    const size_t cf = cornerOf(face, f), cs = cornerOf(face, s);
    cv::Point2d uvm;
    if (mesh.uvMapping)
        uvm = ((*mesh.uvMapping)[F][cf] + (*mesh.uvMapping)[F][cs]) * 0.5;
    const size_t nf = mesh.faces.size();
    // Without a flip, face (f, s, c) becomes (m, s, c) as nf and (f, m, c) as F, so edge s-c
    // passes to nf while f-c stays with F.
    replaceFirst(mesh.edges[key(s, c)], F, nf);
    // m is larger than the existing indices, so {s, m} already has the smaller-first order of the
    // keys.
    mesh.edges[{s, m}].push_back(nf);
    // The halves of the edge are shared by all its faces, so only the first face queues them.
    if (j == 0 && norm(mesh.vertices[s] - split.mid) > mesh.threshold)
        mesh.queue.push({norm(mesh.vertices[s] - split.mid), {s, m}});
    mesh.edges[{c, m}].push_back(nf);
    if (norm(mesh.vertices[c] - split.mid) > mesh.threshold)
        mesh.queue.push({norm(mesh.vertices[c] - split.mid), {c, m}});
    // The push may reallocate faces and leave the reference face dangling, so F is indexed afresh
    // below.
    std::vector<size_t> added = mesh.faces[F];
    added[cf] = m;
    mesh.faces.push_back(std::move(added));
    if (mesh.uvMapping) {
        std::vector<cv::Point2d> addedUv = (*mesh.uvMapping)[F];
        addedUv[cf] = uvm;
        mesh.uvMapping->push_back(std::move(addedUv));
    }
    if (!split.flip) {
        mesh.edges[{f, m}].push_back(F);
        if (j == 0 && norm(mesh.vertices[f] - split.mid) > mesh.threshold)
            mesh.queue.push({norm(mesh.vertices[f] - split.mid), {f, m}});
        mesh.edges[{c, m}].push_back(F);
        mesh.faces[F][cs] = m;
        if (mesh.uvMapping)
            (*mesh.uvMapping)[F][cs] = uvm;
    }
}

/// Turns the two original faces of a flipped split into the faces across the other diagonal.
void flipFaces(Subdivision& mesh, const EdgeSplit& split)
{
    const size_t f = split.f, s = split.s, m = split.m;
    const size_t F0 = split.faces[0], F1 = split.faces[1], c0 = split.opposite[0], c1 = split.opposite[1];
    // cutFace has already copied both faces into the halves at s, so F0 can now become (f, c1, c0)
    // and F1 (m, c0, c1). Edge f-c1 therefore moves from F1 to F0.
    replaceFirst(mesh.edges[key(f, c1)], F1, F0);
    mesh.edges[key(c0, c1)].push_back(F0);
    mesh.edges[key(c0, c1)].push_back(F1);
    mesh.pushIfLong(std::min(c0, c1), std::max(c0, c1));
    mesh.edges[{c0, m}].push_back(F1);
    mesh.edges[{c1, m}].push_back(F1);
    auto& faces = mesh.faces;
    const size_t s0 = cornerOf(faces[F0], s), f1 = cornerOf(faces[F1], f), s1 = cornerOf(faces[F1], s);
    if (mesh.uvMapping) {
        auto& uv0 = (*mesh.uvMapping)[F0];
        auto& uv1 = (*mesh.uvMapping)[F1];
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

} // namespace

void divideMeshFaces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                     std::vector<std::vector<cv::Point2d>>* uvMapping, float maxEdgeFactor, size_t maxFacesCount,
                     bool flipEdges)
{
    // The threshold is fixed from the original mesh. At threshold 1, an edge of length 3 gives
    // halves of 1.5, which are queued again and end at 0.75.
    Subdivision mesh{vertices, faces, uvMapping, meanEdgeLength(vertices, faces) * maxEdgeFactor, {}, {}};
    vendrill::computeEdgeToFacesMap(faces, mesh.edges);
    if (mesh.edges.empty())
        return;
    for (const auto& [edge, list] : mesh.edges)
        mesh.pushIfLong(edge.first, edge.second);

    // The limit is checked before a split, which adds one face per adjoining face: at 99 faces and
    // a limit of 100, splitting an interior edge leads to 101.
    while (!mesh.queue.empty() && faces.size() < maxFacesCount) {
        const auto [a, b] = mesh.queue.top().edge;
        mesh.queue.pop();
        const EdgeSplit split = planSplit(mesh, a, b, flipEdges);
        for (size_t j = 0; j < split.faces.size(); ++j)
            cutFace(mesh, split, j);
        if (split.flip)
            flipFaces(mesh, split);
        vertices.push_back(split.mid);
        mesh.edges[key(a, b)].clear();
    }
}
