/*
 * Checks closest-point queries on a triangle mesh against a slow reference written here in double
 * precision. bumpySphere builds the mesh, randomQueries the points, and referenceDistance takes
 * the smallest distance that referenceClosest finds over a chosen list of faces. The exhaustive
 * test puts the whole mesh in that list, while the tree test lists just the faces around the
 * nearest vertex, because that is where the default finder is expected to look. The remaining
 * tests fix the answers for queries that find nothing and for small triangles worked out by hand.
 */
#include "core/ClosestPointFinder.h"

#include "base/Check.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <numeric>
#include <random>
#include <thread>

namespace {

struct Surface {
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
};

/// A bumpy sphere of n x n quads, each split in two triangles, with a few slivers of zero area.
Surface bumpySphere(int n)
{
    Surface s;
    // The rows run from 0 to n inclusive, but the columns stop at n - 1. In row 0 sin(theta) is 0,
    // so its n vertices coincide at the pole, and row n collapses in the same way up to rounding.
    // Triangles with two corners in a pole row are the slivers.
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j < n; ++j) {
            const double theta = CV_PI * i / n, phi = 2 * CV_PI * j / n;
            const double r = 1 + 0.05 * std::sin(5 * phi) * std::sin(3 * theta);
            s.vertices.emplace_back(r * std::sin(theta) * std::cos(phi), r * std::sin(theta) * std::sin(phi),
                                    r * std::cos(theta));
        }
    // The modulo closes the seam: with n = 16, column 16 maps back to column 0 instead of running
    // into the next row.
    auto at = [n](int i, int j) { return static_cast<size_t>(i * n + (j % n)); };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            s.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            s.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    return s;
}

/// An independent closest point on a triangle: the plane's foot point when its barycentric coordinates are all
/// non-negative, else the nearest of the three segments, everything in double precision.
cv::Point3d referenceClosest(const cv::Point3d& p, const cv::Point3d& a, const cv::Point3d& b, const cv::Point3d& c)
{
    auto onSegment = [&p](const cv::Point3d& s, const cv::Point3d& e) {
        const cv::Point3d d = e - s;
        const double len2 = d.dot(d);
        // A segment of zero length gets t = 0 and so yields its start point, which avoids dividing
        // by zero for collapsed triangles.
        const double t = len2 > 0 ? std::clamp((p - s).dot(d) / len2, 0.0, 1.0) : 0.0;
        return s + t * d;
    };
    const cv::Point3d n = (b - a).cross(c - a);
    const double n2 = n.dot(n);
    // n2 is the squared length of the normal, four times the squared area. Slivers fall below the
    // limit and go straight to the segments, as the divisions by n2 would be meaningless for them.
    if (n2 > 1e-30) {
        const cv::Point3d q = p - ((p - a).dot(n) / n2) * n;
        // Each weight is the signed area of the part opposite one corner over the whole area. For
        // corners (0,0,0), (2,0,0), (0,2,0) and q = (0.5,0.5,0), n2 is 16 and the weights are 0.5,
        // 0.25 and 0.25.
        const double u = (c - b).cross(q - b).dot(n) / n2, v = (a - c).cross(q - c).dot(n) / n2,
                     w = (b - a).cross(q - a).dot(n) / n2;
        if (u >= 0 && v >= 0 && w >= 0)
            return q;
    }
    const cv::Point3d candidates[] = {onSegment(a, b), onSegment(b, c), onSegment(c, a)};
    return *std::min_element(std::begin(candidates), std::end(candidates),
                             [&p](const auto& x, const auto& y) { return cv::norm(x - p) < cv::norm(y - p); });
}

double referenceDistance(const Surface& s, const std::vector<size_t>& candidateFaces, const cv::Point3f& query)
{
    double best = std::numeric_limits<double>::max();
    for (size_t f : candidateFaces) {
        const auto& face = s.faces[f];
        const cv::Point3d q(query);
        best = std::min(
            best, cv::norm(referenceClosest(q, s.vertices[face[0]], s.vertices[face[1]], s.vertices[face[2]]) - q));
    }
    return best;
}

std::vector<cv::Point3f> randomQueries(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    // The mesh radius stays within 1.05, so a cube reaching 1.4 gives queries both inside and
    // outside the surface.
    std::uniform_real_distribution<float> coordinate(-1.4f, 1.4f);
    std::vector<cv::Point3f> queries(count);
    for (cv::Point3f& q : queries)
        q = {coordinate(random), coordinate(random), coordinate(random)};
    return queries;
}

TEST(ClosestPointFinder, ExhaustiveModeAgreesWithBruteForce)
{
    const Surface s = bumpySphere(16);
    ClosestPointFinderParams params;
    params.mode = 0;
    const ClosestPointFinder finder(s.vertices, s.faces, params);
    std::vector<size_t> all(s.faces.size());
    std::iota(all.begin(), all.end(), 0);
    for (const cv::Point3f& q : randomQueries(300, 1)) {
        size_t face = 0;
        const cv::Point3f p = finder.getClosestPoint(q, &face);
        ASSERT_LT(face, s.faces.size());
        EXPECT_NEAR(cv::norm(p - q), referenceDistance(s, all, q), 1e-5) << q;
        // Neighbouring faces can tie on a shared edge, so the face index is not compared with a
        // reference index; it is enough that the returned point lies on the reported face.
        EXPECT_NEAR(referenceDistance(s, {face}, p), 0, 1e-5) << "the point lies on its face";
    }
}

TEST(ClosestPointFinder, TreeModeSearchesTheNearestVertexFacesFromManyThreads)
{
    const Surface s = bumpySphere(40);
    const ClosestPointFinder finder(s.vertices, s.faces);
    const std::vector<cv::Point3f> queries = randomQueries(800, 2);

    std::vector<cv::Point3f> points(queries.size());
    std::vector<size_t> faces(queries.size()), nearest(queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
        points[i] = finder.getClosestPoint(queries[i], &faces[i]);
        nearest[i] = finder.getClosestVertex(queries[i]);
        // The nearest vertex is the brute-force nearest one (up to ties).
        double best = std::numeric_limits<double>::max();
        for (const cv::Point3f& v : s.vertices)
            best = std::min(best, cv::norm(v - queries[i]));
        // Distances are compared instead of indices because the coincident pole vertices tie.
        EXPECT_NEAR(cv::norm(s.vertices[nearest[i]] - queries[i]), best, 1e-6);
        // The faces are gathered around the very vertex the finder reported, so getClosestPoint
        // and getClosestVertex must settle ties the same way.
        std::vector<size_t> around;
        for (size_t f = 0; f < s.faces.size(); ++f)
            if (std::count(s.faces[f].begin(), s.faces[f].end(), nearest[i]))
                around.push_back(f);
        EXPECT_NEAR(cv::norm(points[i] - queries[i]), referenceDistance(s, around, queries[i]), 1e-5);
    }

    constexpr int threadCount = 8;
    std::vector<int> mismatches(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            // Starting at t with a stride of 3 makes threads overlap: threads 0, 3 and 6 all visit
            // query 6, for instance. Each thread counts in its own slot, so no lock is needed, and
            // results must equal the single-threaded ones exactly.
            for (size_t i = t; i < queries.size(); i += 3) {
                size_t face = 0;
                const cv::Point3f p = finder.getClosestPoint(queries[i], &face);
                if (face != faces[i] || p != points[i] || finder.getClosestVertex(queries[i]) != nearest[i])
                    ++mismatches[t];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::accumulate(mismatches.begin(), mismatches.end(), 0), 0);
}

TEST(ClosestPointFinder, NotFound)
{
    const Surface s = bumpySphere(8);
    const ClosestPointFinder tree(s.vertices, s.faces);
    for (const cv::Point3f& q : {cv::Point3f(NAN, 0, 0), cv::Point3f(INFINITY, 0, 0), cv::Point3f(0, -INFINITY, 1)}) {
        size_t face = 0;
        EXPECT_TRUE(std::isnan(tree.getClosestPoint(q, &face).x)) << q;
        // A failed search reports the number of faces or vertices as the index, one past the last
        // valid one, along with a NaN point.
        EXPECT_EQ(face, s.faces.size());
        EXPECT_EQ(tree.getClosestVertex(q), s.vertices.size());
    }

    const std::vector<cv::Point3f> noVertices;
    const std::vector<std::vector<size_t>> noFaces;
    const ClosestPointFinder empty(noVertices, noFaces);
    // Starting from 7 shows that the index is really written: for an empty mesh the face count is
    // 0.
    size_t face = 7;
    EXPECT_TRUE(std::isnan(empty.getClosestPoint({0, 0, 0}, &face).x));
    EXPECT_EQ(face, 0u);
    EXPECT_THROW(empty.getClosestVertex({0, 0, 0}), vendrill::CheckFailure);

    // A vertex of no face.
    std::vector<cv::Point3f> lonely = s.vertices;
    lonely.push_back({5, 5, 5});
    const ClosestPointFinder withLonely(lonely, s.faces);
    // The nearest vertex is the added one, which has no faces around it, so nothing is found even
    // though the sphere has plenty of faces.
    EXPECT_TRUE(std::isnan(withLonely.getClosestPoint({5, 5, 6}, &face).x));

    const std::vector<std::vector<size_t>> outside{{0, 1, 999}};
    EXPECT_THROW(ClosestPointFinder(s.vertices, outside), vendrill::CheckFailure);
}

TEST(ClosestPointFinder, TrianglePoints)
{
    // Vertex 3 is the midpoint of vertices 0 and 1, which gives the collinear triangle {0, 3, 1}
    // used below.
    const std::vector<cv::Point3f> v{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 0, 0}};
    const std::vector<size_t> face{0, 1, 2};
    cv::Point3f p;
    EXPECT_FLOAT_EQ(computeNearestFacePoint({0.5f, 0.5f, 3}, v, face, &p), 3);
    EXPECT_EQ(p, cv::Point3f(0.5f, 0.5f, 0));
    EXPECT_FLOAT_EQ(computeNearestFacePoint({1, -1, 0}, v, face, &p), 1);
    EXPECT_EQ(p, cv::Point3f(1, 0, 0));
    computeNearestFacePoint({-1, -1, 1}, v, face, &p);
    EXPECT_EQ(p, cv::Point3f(0, 0, 0));
    // A point on an edge does not count as inside.
    EXPECT_FALSE(isInsideTriangle(v, face, {1, 0, 0}));
    EXPECT_TRUE(isInsideTriangle(v, face, {0.5f, 0.5f, 0}));

    // Zero area: three collinear corners, and a triangle collapsed onto one point.
    const float d = computeNearestFacePoint({1, 1, 0}, v, {0, 3, 1}, &p);
    EXPECT_FLOAT_EQ(d, 1);
    EXPECT_EQ(p, cv::Point3f(1, 0, 0));
    EXPECT_FLOAT_EQ(computeNearestFacePoint({0, 0, 2}, v, {0, 0, 0}, &p), 2);
    EXPECT_THROW(computeNearestFacePoint({0, 0, 0}, v, {0, 1}, &p), vendrill::CheckFailure);
}

} // namespace
