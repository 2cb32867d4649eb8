/*
 * Finds the vertex of a mesh, or the point on its triangles, that is nearest to a query position.
 * With params.mode equal to 1 the constructor prepares a k-d tree over the vertices and a list of
 * faces per vertex; a point query then looks up the nearest vertex and measures only the faces
 * that contain it. In other modes a query walks the whole mesh. Both paths measure a face with
 * computeNearestFacePoint, which projects onto the plane and falls back to the edges. A search
 * without a result returns an index equal to the container size, or a point of NaNs.
 */
#include "core/ClosestPointFinder.h"

#include "base/Check.h"
#include "utils/meshLists.h"

#include <flann/flann.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr int maximalLeafSize = 15;
constexpr int searchChecks = 32;

bool isFinite(const cv::Point3f& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

cv::Point3f notFound()
{
    // NaN compares unequal even to itself, so a caller has to test the result with isfinite and
    // not with ==.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return {nan, nan, nan};
}

cv::Point3f unitNormal(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face)
{
    const cv::Point3f n = vendrill::computeFaceNormal(vertices, face);
    // A zero normal gives 0 / 0, which is NaN in each component; computeNearestFacePoint reads
    // that as a triangle without a plane.
    const double length = cv::norm(n);
    return {static_cast<float>(n.x / length), static_cast<float>(n.y / length), static_cast<float>(n.z / length)};
}

/// The point of the segment from `start` to `end` nearest to `q`; the start for a segment of no length.
cv::Point3f clampOntoSegment(const cv::Point3f& q, const cv::Point3f& start, const cv::Point3f& end)
{
    const cv::Point3f direction = end - start;
    const float length = static_cast<float>(cv::norm(direction));
    if (!(length > 0))
        return start;
    const cv::Point3f u = direction * (1 / length);
    // Since u has length 1, t is a distance along the segment. For start (0, 0, 0), end (4, 0, 0)
    // and q (6, 1, 0) the dot product is 6, clamped to 4, so the end is returned.
    const float t = std::clamp((q - start).dot(u), 0.0f, length);
    return start + t * u;
}

} // namespace

struct ClosestPointFinder::Tree {
    // Needs at least one point, because points[0] is read for its address. The matrix is a view
    // whose stride is one cv::Point3f, so each point forms a row of three floats.
    explicit Tree(const std::vector<cv::Point3f>& points)
        : index(flann::Matrix<float>(const_cast<float*>(&points[0].x), points.size(), 3, sizeof(cv::Point3f)),
                flann::KDTreeSingleIndexParams(maximalLeafSize, true))
    {
        index.buildIndex();
    }
    flann::Index<flann::L2<float>> index;
};

ClosestPointFinder::ClosestPointFinder(const std::vector<cv::Point3f>& meshVertices,
                                       const std::vector<std::vector<size_t>>& meshFaces,
                                       const ClosestPointFinderParams& finderParams)
    : vertices(meshVertices), faces(meshFaces), params(finderParams)
{
    if (params.mode == 1)
        initFast();
}

ClosestPointFinder::~ClosestPointFinder() = default;

void ClosestPointFinder::initFast()
{
    vertex2faces.assign(vertices.size(), {});
    for (size_t f = 0; f < faces.size(); ++f)
        for (size_t vertexIndex : faces[f]) {
            CHECK_LT(vertexIndex, vertices.size());
            std::vector<size_t>& list = vertex2faces[vertexIndex];
            // A face that names a vertex twice, such as {3, 3, 5}, is still listed once for vertex
            // 3 and so measured once per query.
            if (std::find(list.begin(), list.end(), f) == list.end())
                list.push_back(f);
        }
    // A tree over no points cannot be built; every query then finds nothing.
    kdTreeIndex = vertices.empty() ? nullptr : std::make_shared<const Tree>(vertices);
}

size_t ClosestPointFinder::nearestVertex(const cv::Point3f& query) const
{
    if (!isFinite(query) || !kdTreeIndex)
        return vertices.size();
    float point[3] = {query.x, query.y, query.z};
    // Stays -1 if the search writes nothing, which the range check below turns into
    // vertices.size().
    int index = -1;
    float squaredDistance = 0;
    flann::Matrix<int> indices(&index, 1, 1);
    flann::Matrix<float> dists(&squaredDistance, 1, 1);
    const int found = kdTreeIndex->index.knnSearch(flann::Matrix<float>(point, 1, 3), indices, dists, 1,
                                                   flann::SearchParams(searchChecks, 0, true));
    if (found < 1 || index < 0 || static_cast<size_t>(index) >= vertices.size())
        return vertices.size();
    return static_cast<size_t>(index);
}

cv::Point3f ClosestPointFinder::getClosestPoint(const cv::Point3f& query, size_t* faceIndex) const
{
    cv::Point3f result = notFound();
    size_t bestFace = faces.size();
    // bestDistance lives inside the closure and carries over from one call to the next. The strict
    // comparison keeps the first of several equally near faces and passes over a NaN distance.
    auto consider = [&, bestDistance = std::numeric_limits<float>::max()](size_t f) mutable {
        cv::Point3f candidate;
        const float d = computeNearestFacePoint(query, vertices, faces[f], unitNormal(vertices, faces[f]), &candidate);
        if (d < bestDistance) {
            bestDistance = d;
            bestFace = f;
            result = candidate;
        }
    };
    if (isFinite(query)) {
        if (params.mode == 1) {
            const size_t v = nearestVertex(query);
            // nearestVertex reports "none" as vertices.size(), which equals vertex2faces.size(),
            // so this test skips the loop and the NaN result stands. A vertex that no face uses
            // ends the same way.
            if (v < vertex2faces.size())
                for (size_t f : vertex2faces[v])
                    consider(f);
        } else {
            for (size_t f = 0; f < faces.size(); ++f)
                consider(f);
        }
    }
    if (faceIndex)
        *faceIndex = bestFace;
    return result;
}

size_t ClosestPointFinder::getClosestVertex(const cv::Point3f& query) const
{
    CHECK(!vertices.empty());
    if (!isFinite(query))
        return vertices.size();
    if (params.mode == 1)
        return nearestVertex(query);
    size_t best = 0;
    float bestDistance = std::numeric_limits<float>::max();
    for (size_t i = 0; i < vertices.size(); ++i) {
        const float d = static_cast<float>(cv::norm(cv::Point3_<double>(vertices[i]) - cv::Point3_<double>(query)));
        // The first vertex is accepted whatever its distance, so a finite query yields a valid
        // index. On a tie the lowest index wins.
        if (i == 0 || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

// The normal must have unit length, or be non-finite for a degenerate triangle. With A (0, 0, 0),
// B (4, 0, 0), C (0, 4, 0), normal (0, 0, 1) and query (1, 1, 5), q becomes (1, 1, 0), lies
// inside, and the distance is 5.
float computeNearestFacePoint(const cv::Point3f& query, const std::vector<cv::Point3f>& vertices,
                              const std::vector<size_t>& face, const cv::Point3f& normal, cv::Point3f* out)
{
    CHECK_EQ(face.size(), 3u);
    const cv::Point3f &A = vertices.at(face[0]), &B = vertices.at(face[1]), &C = vertices.at(face[2]);
    // A degenerate triangle has no plane: its nearest point lies on its edges.
    const bool hasPlane = isFinite(normal);
    const cv::Point3f q = hasPlane ? query - ((query - A).dot(normal)) * normal : query;
    cv::Point3f best;
    if (hasPlane && isInsideTriangle(vertices, face, q)) {
        best = q;
    } else {
        // Moving from the query to q is perpendicular to the edges, so clamping q finds the same
        // edge points as clamping the query would. The lengths are still taken to the query
        // itself.
        const cv::Point3f ab = clampOntoSegment(q, A, B), bc = clampOntoSegment(q, B, C),
                          ca = clampOntoSegment(q, C, A);
        const float dab = static_cast<float>(cv::norm(ab - query)), dbc = static_cast<float>(cv::norm(bc - query)),
                    dca = static_cast<float>(cv::norm(ca - query));
        if (dab <= dbc && dab <= dca)
            best = ab;
        else if (dbc < dab && dbc <= dca)
            best = bc;
        else
            best = ca;
    }
    if (out)
        *out = best;
    return static_cast<float>(cv::norm(cv::Point3_<double>(best) - cv::Point3_<double>(query)));
}

float computeNearestFacePoint(const cv::Point3f& query, const std::vector<cv::Point3f>& vertices,
                              const std::vector<size_t>& face, cv::Point3f* out)
{
    return computeNearestFacePoint(query, vertices, face, unitNormal(vertices, face), out);
}

// Expects a point in the plane of the triangle. Each cross product is perpendicular to that plane,
// and the point is inside when all three face the same way.
bool isInsideTriangle(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face,
                      const cv::Point3f& point)
{
    CHECK_GE(face.size(), 3u);
    const cv::Point3f &A = vertices.at(face[0]), &B = vertices.at(face[1]), &C = vertices.at(face[2]);
    const cv::Point3f w1 = (B - point).cross(B - A);
    const cv::Point3f w2 = (C - point).cross(C - B);
    const cv::Point3f w3 = (A - point).cross(A - C);
    // A point exactly on an edge makes one product zero and counts as outside;
    // computeNearestFacePoint then gets it from the edge branch.
    return w1.dot(w2) > 0 && w1.dot(w3) > 0;
}
