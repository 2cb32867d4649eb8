/*
 * Turns the crossing of a mesh with a horizontal plane into linked contours and prepares them for
 * capping. Faces are split one at a time; each split adds one link between two cut points, and
 * neighbouring faces share a point through a map keyed by the edge, so the links join up into
 * cycles. Chains that stay open are then dropped. The other steps work on the same point list:
 * they append pedestal rings, unlink coinciding points and raise the contours by a band of faces.
 * A point refers to its mesh vertex by index, so vertices may be appended but not reordered
 * between steps.
 */
#include "base/Check.h"
#include "meshing/CapTriangulation.h"

#include <cmath>

namespace Meshing {

namespace {

// An absolute limit per axis. Just below 1, neighbouring floats are about 6e-8 apart, so there
// only equal coordinates pass.
constexpr float samePointLimit = 1e-8f;
// Height given to unlinked points, far above ordinary coordinates.
constexpr float removedPointY = 1e10f;

/// The cut point of the edge from kept vertex a to dropped vertex b, and its parameter along the edge.
struct EdgeCut {
    // An index into the cut points, not into the vertices; vertexOf translates it.
    int point;
    // 0 at a and 1 at b; it reaches 1 when b lies exactly on the plane.
    float t;
};

// Lives for one cut and holds references to the caller's lists. Its edge map has to span all
// faces: with a map per face, neighbours would create separate points and no contour would close.
class FaceSplitter {
public:
    FaceSplitter(const std::vector<cv::Point3f>& vertices, const std::vector<int>& newIndex,
                 std::vector<cv::Point3f>& outVertices, CutPoints& points, float cutZ)
        : vertices(vertices), newIndex(newIndex), outVertices(outVertices), points(points), cutZ(cutZ)
    {}

    // Expects a above the plane and b at or below it, which keeps the divisor nonzero. With
    // heights 3 and -1 and the plane at 0, t is -3 / -4 = 0.75.
    EdgeCut cut(size_t a, size_t b)
    {
        const cv::Point3f& pa = vertices[a];
        const cv::Point3f& pb = vertices[b];
        const float t = (cutZ - pa.z) / (pb.z - pa.z);
        const float x = pa.x * (1 - t) + pb.x * t, y = pa.y * (1 - t) + pb.y * t;
        return {getcutpointind(int(a), int(b), edges, points, outVertices, x, y, cutZ), t};
    }

    size_t vertexOf(const EdgeCut& cut) const { return size_t(points[size_t(cut.point)].vertexIndex); }
    // Valid only for vertices above the plane; the -1 of a dropped one would turn into a huge
    // index.
    size_t kept(size_t vertex) const { return size_t(newIndex[vertex]); }

private:
    const std::vector<cv::Point3f>& vertices;
    const std::vector<int>& newIndex;
    std::vector<cv::Point3f>& outVertices;
    CutPoints& points;
    float cutZ;
    std::map<IntPair, int> edges;
};

// Gives a at t = 0 and b at t = 1. The result is rounded to float before being stored as double.
cv::Point2d interpolate(const cv::Point2d& a, const cv::Point2d& b, float t)
{
    return cv::Point2d(float(t * b.x + (1 - t) * a.x), float(t * b.y + (1 - t) * a.y));
}

// The exit is where the face's winding leaves the kept part, the entry where it returns. A
// neighbour with matching winding runs along the shared edge the other way, so its entry is this
// face's exit, and the point receives one link from each side.
void link(CutPoints& points, const EdgeCut& exit, const EdgeCut& entry, bool linkAlongFaces)
{
    if (linkAlongFaces) {
        points[size_t(exit.point)].next = entry.point;
        points[size_t(entry.point)].prev = exit.point;
    } else {
        points[size_t(exit.point)].prev = entry.point;
        points[size_t(entry.point)].next = exit.point;
    }
}

/// Drops every chain that does not close, renumbering the links of the rest.
void removeOpenChains(CutPoints& points)
{
    std::vector<char> marked(points.size(), 0);
    for (size_t i = 0; i < points.size(); ++i) {
        // A point without a successor is the end of an open chain, as arises where the plane
        // crosses the mesh's border. Walking back from it reaches the whole chain, while closed
        // cycles have no such point and stay unmarked.
        if (points[i].next != -1)
            continue;
        int p = int(i);
        while (p != -1 && !marked[size_t(p)]) {
            marked[size_t(p)] = 1;
            p = points[size_t(p)].prev;
        }
    }
    std::vector<int> renumbered(points.size(), -1);
    CutPoints kept;
    for (size_t i = 0; i < points.size(); ++i)
        if (!marked[i]) {
            renumbered[i] = int(kept.size());
            kept.push_back(points[i]);
        }
    for (auto& point : kept) {
        point.prev = point.prev < 0 ? -1 : renumbered[size_t(point.prev)];
        point.next = point.next < 0 ? -1 : renumbered[size_t(point.next)];
    }
    points.swap(kept);
}

} // namespace

// Returns the edge's cut point, creating it with a new output vertex on the first request. Later
// requests ignore x, y and z. Callers must pass the upper vertex first, or the two faces at an
// edge would look up different keys.
int getcutpointind(int aboveVertex, int belowVertex, std::map<IntPair, int>& map, CutPoints& points,
                   std::vector<cv::Point3f>& outVertices, float x, float y, float z)
{
    const IntPair key{aboveVertex, belowVertex};
    auto found = map.find(key);
    if (found != map.end())
        return found->second;
    CutPoint point;
    point.x = x;
    point.y = y;
    point.vertexIndex = int(outVertices.size());
    outVertices.emplace_back(x, y, z);
    points.push_back(point);
    map.emplace(key, int(points.size() - 1));
    return int(points.size() - 1);
}

void initializeCutPoints(const std::vector<cv::Point3f>& vertices, const Faces& faces, const UvMapping* uvMapping,
                         std::vector<cv::Point3f>& outVertices, Faces& outFaces, UvMapping* outUv, CutPoints& points,
                         bool linkAlongFaces, float cutZ)
{
    std::vector<int> newIndex(vertices.size(), -1);
    // A vertex exactly on the plane counts as dropped. Edges rising from it are cut at its
    // position, one point per edge, so several cut points can coincide there.
    for (size_t i = 0; i < vertices.size(); ++i)
        if (vertices[i].z > cutZ) {
            newIndex[i] = int(outVertices.size());
            outVertices.push_back(vertices[i]);
        }
    FaceSplitter splitter(vertices, newIndex, outVertices, points, cutZ);
    const bool withUv = uvMapping && outUv;
    for (size_t f = 0; f < faces.size(); ++f) {
        const size_t c[3] = {faces[f][0], faces[f][1], faces[f][2]};
        const bool keep[3] = {newIndex[c[0]] >= 0, newIndex[c[1]] >= 0, newIndex[c[2]] >= 0};
        const int keptCount = int(keep[0]) + int(keep[1]) + int(keep[2]);
        if (keptCount == 0)
            continue;
        if (keptCount == 3) {
            outFaces.push_back({splitter.kept(c[0]), splitter.kept(c[1]), splitter.kept(c[2])});
            if (withUv)
                outUv->push_back((*uvMapping)[f]);
            continue;
        }
        const auto& uv = withUv ? (*uvMapping)[f] : std::vector<cv::Point2d>();
        if (keptCount == 1) {
            // For k = 1, after is 2 and before is 0. The order kept corner, exit, entry preserves
            // the face's winding.
            const int k = keep[0] ? 0 : keep[1] ? 1 : 2;
            const int after = (k + 1) % 3, before = (k + 2) % 3;
            const EdgeCut exit = splitter.cut(c[k], c[after]);
            const EdgeCut entry = splitter.cut(c[k], c[before]);
            outFaces.push_back({splitter.kept(c[k]), splitter.vertexOf(exit), splitter.vertexOf(entry)});
            if (withUv)
                outUv->push_back({uv[size_t(k)], interpolate(uv[size_t(k)], uv[size_t(after)], exit.t),
                                  interpolate(uv[size_t(k)], uv[size_t(before)], entry.t)});
            link(points, exit, entry, linkAlongFaces);
        } else {
            // The corner before the dropped one leads to the exit, the one after it to the entry:
            // d = 0 gives k1 = 2 and k2 = 1. The remaining quad k1, x, y, k2 is split along x to
            // k2.
            const int d = !keep[0] ? 0 : !keep[1] ? 1 : 2;
            const int k1 = (d + 2) % 3, k2 = (d + 1) % 3;
            const EdgeCut exit = splitter.cut(c[k1], c[d]);
            const EdgeCut entry = splitter.cut(c[k2], c[d]);
            const size_t x = splitter.vertexOf(exit), y = splitter.vertexOf(entry);
            outFaces.push_back({splitter.kept(c[k1]), x, splitter.kept(c[k2])});
            outFaces.push_back({x, y, splitter.kept(c[k2])});
            if (withUv) {
                const cv::Point2d uvX = interpolate(uv[size_t(k1)], uv[size_t(d)], exit.t);
                const cv::Point2d uvY = interpolate(uv[size_t(k2)], uv[size_t(d)], entry.t);
                outUv->push_back({uv[size_t(k1)], uvX, uv[size_t(k2)]});
                outUv->push_back({uvX, uvY, uv[size_t(k2)]});
            }
            link(points, exit, entry, linkAlongFaces);
        }
    }
    // This has to wait for the last face, since a point gets its second link only from the other
    // face at its edge.
    removeOpenChains(points);
}

void addPedestalShape(const std::vector<std::vector<cv::Point3f>>& rings, Rings& pedestalContour, CutPoints& points,
                      std::vector<cv::Point3f>& vertices, float cutZ, bool reverseRings)
{
    LOG(INFO) << "Adding pedestal shape...";
    pedestalContour.resize(rings.size());
    for (size_t h = 0; h < rings.size(); ++h) {
        const int n = int(rings[h].size());
        const int base = int(points.size());
        pedestalContour[h].resize(size_t(n));
        for (int i = 0; i < n; ++i) {
            // The recorded contour keeps the ring's stored order; reverseRings affects only the
            // links.
            pedestalContour[h][size_t(i)] = vertices.size();
            CutPoint point;
            point.x = rings[h][size_t(i)].x;
            point.y = rings[h][size_t(i)].y;
            point.vertexIndex = int(vertices.size());
            // Adding n - 1 instead of subtracting 1 keeps the remainder non-negative: with n = 4
            // and i = 0 the neighbours are base + 1 and base + 3.
            const int following = base + (i + 1) % n, preceding = base + (i + n - 1) % n;
            point.next = reverseRings ? preceding : following;
            point.prev = reverseRings ? following : preceding;
            points.push_back(point);
            vertices.emplace_back(point.x, point.y, cutZ);
        }
    }
    LOG(INFO) << "Pedestal shape added!";
}

void removeExactSamePoints(CutPoints& points)
{
    LOG(INFO) << "Remove exact same points from contours...";
    for (size_t i = 0; i < points.size(); ++i) {
        CutPoint& point = points[i];
        if (point.prev < 0 || point.next < 0)
            continue;
        const CutPoint& previous = points[size_t(point.prev)];
        // The last condition skips points linked to themselves, so a contour whose points all
        // coincide shrinks to one point.
        if (std::abs(point.x - previous.x) < samePointLimit && std::abs(point.y - previous.y) < samePointLimit &&
            point.prev != int(i)) {
            // The neighbours are joined first, because the next step overwrites the links they are
            // read from.
            points[size_t(point.prev)].next = point.next;
            points[size_t(point.next)].prev = point.prev;
            point.prev = point.next = int(i);
            point.y = removedPointY;
            LOG(ERROR) << "point removed!";
        }
    }
}

void addCutThickness(CutPoints& points, std::vector<cv::Point3f>& vertices, Faces& faces, float thickness)
{
    LOG(INFO) << "Add cut thickness " << thickness << "...";
    std::vector<char> visited(points.size(), 0);
    for (size_t c0 = 0; c0 < points.size(); ++c0) {
        if (visited[c0])
            continue;
        LOG(INFO) << "Processing contour starting in #" << c0;
        std::vector<int> walk;
        // Follows prev until it meets a visited point, which for a closed contour is the start.
        for (int p = int(c0); p >= 0 && !visited[size_t(p)]; p = points[size_t(p)].prev) {
            visited[size_t(p)] = 1;
            walk.push_back(p);
        }
        const size_t m = walk.size();
        LOG(INFO) << "Contour size is: " << m;
        const size_t base = vertices.size();
        for (size_t k = 0; k < m; ++k) {
            const size_t here = size_t(points[size_t(walk[k])].vertexIndex);
            const size_t there = size_t(points[size_t(walk[(k + 1) % m])].vertexIndex);
            // Two triangles fill the band between one contour side and its raised copy. The modulo
            // closes it: with m = 4 the last side joins points 3 and 0.
            faces.push_back({here, there, base + k});
            faces.push_back({there, base + (k + 1) % m, base + k});
            vertices.push_back(vertices[here] + cv::Point3f(0, 0, thickness));
        }
        // The switch to the raised vertices waits until the band is complete, because its last
        // side still needs the first point's old index. Faces later built from these points then
        // lie at the raised height.
        for (size_t k = 0; k < m; ++k)
            points[size_t(walk[k])].vertexIndex = int(base + k);
    }
}

} // namespace Meshing
