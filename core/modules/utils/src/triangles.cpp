/*
 * Decides whether planar triangles, such as faces in UV space, overlap, and computes plane
 * coefficients for 3D faces. doUVTrianglesIntersect first asks areFacesNeighbours, because
 * triangles that merely share a corner or an edge would count as overlapping in the closed test
 * triTriOverlapTest2D. That test combines edge crossings with point containment. The predicates
 * rest on the sign of the 2D cross product and avoid division. The functions keep no state and
 * CHECK that a planar triangle has three corners.
 */
#include "utils/triangles.h"

#include "base/Check.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr double degenerateRatio = 0.99;
constexpr double unitTolerance = 0.01;

double cross(const cv::Point2d& u, const cv::Point2d& v)
{
    return u.x * v.y - u.y * v.x;
}

/// Closed segments p -> p + a and q -> q + b. Collinear segments meet only where their spans overlap.
bool segmentsMeet(const cv::Point2d& p, const cv::Point2d& a, const cv::Point2d& q, const cv::Point2d& b)
{
    const cv::Point2d w = p - q;
    // Solving p + s*a = q + r*b gives s = v / t and r = u / t. The final test compares u and v
    // with t instead of dividing. For p = (0,0), a = (2,0), q = (1,-1), b = (0,2), t = 4 and u = v
    // = 2, so the segments cross halfway along both.
    double t = cross(a, b), u = cross(a, w), v = cross(b, w);
    // Flipping the three signs together keeps the ratios and lets the range test assume a positive
    // t.
    if (t < 0) {
        t = -t;
        u = -u;
        v = -v;
    }
    if (t == 0) {
        // Parallel directions with a non-zero offset term lie on different lines and cannot meet.
        if (u != 0 || v != 0)
            return false;
        // On one line: compare the spans along the longer direction.
        const cv::Point2d d = a.dot(a) >= b.dot(b) ? a : b;
        // Both segments are single points here, so they meet only if they coincide.
        if (d.dot(d) == 0)
            return p == q;
        auto span = [&d](const cv::Point2d& start, const cv::Point2d& extent) {
            const double s0 = start.dot(d), s1 = (start + extent).dot(d);
            return std::make_pair(std::min(s0, s1), std::max(s0, s1));
        };
        const auto [lowP, highP] = span(p, a);
        const auto [lowQ, highQ] = span(q, b);
        return lowP <= highQ && lowQ <= highP;
    }
    return v >= 0 && u >= 0 && t >= u && t >= v;
}

/// Closed point-in-triangle test by the edge coordinates from the first corner.
bool isInside(const std::vector<cv::Point2d>& T, const cv::Point2d& point)
{
    const cv::Point2d e1 = T[1] - T[0], e2 = T[2] - T[0], d = point - T[0];
    // s and t are the coordinates of the point along e1 and e2, each multiplied by the area term,
    // so the division by area is not needed. Making area positive serves both windings.
    double area = cross(e1, e2), s = cross(d, e2), t = cross(e1, d);
    if (area < 0) {
        area = -area;
        s = -s;
        t = -t;
    }
    return s >= 0 && t >= 0 && s + t <= area;
}

int sign(double value)
{
    return value > 0 ? 1 : value < 0 ? -1 : 0;
}

void checkTriangle(const std::vector<cv::Point2d>& triangle)
{
    CHECK_EQ(triangle.size(), 3u) << "a planar triangle has three corners";
}

} // namespace

bool triTriOverlapTest2D(const std::vector<cv::Point2d>& P, const std::vector<cv::Point2d>& Q)
{
    checkTriangle(P);
    checkTriangle(Q);
    const int sides[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    // Nine edge pairs are tried. If none meet, the triangles are either apart or one lies within
    // the other, so testing one corner of each is enough.
    for (const auto& p : sides)
        for (const auto& q : sides)
            if (segmentsMeet(P[p[0]], P[p[1]] - P[p[0]], Q[q[0]], Q[q[1]] - Q[q[0]]))
                return true;
    return isInside(P, Q[0]) || isInside(Q, P[0]);
}

// The longest side nearly equals the sum of the other two when the corners are almost collinear.
// Sides 3, 4, 5 pass as regular since 5 < 0.99 * 7 = 6.93; three coincident corners count as
// degenerate because 0 >= 0.
bool checkIsTriangleDegenerative(const std::vector<cv::Point2d>& triangleVertexCoordinates)
{
    CHECK_EQ(triangleVertexCoordinates.size(), 3u)
        << "This function works only with triangles: checkIsTriangleDegenerative";
    const auto& t = triangleVertexCoordinates;
    const double a = cv::norm(t[0] - t[2]), b = cv::norm(t[0] - t[1]), c = cv::norm(t[1] - t[2]);
    return a >= degenerateRatio * (b + c) || c >= degenerateRatio * (a + b) || b >= degenerateRatio * (a + c);
}

bool isPointInsideCone(const cv::Point2d& a, const cv::Point2d& r1, const cv::Point2d& r2, const cv::Point2d& q)
{
    // The sign of the cone's own turn cancels its orientation, so r1 and r2 may come in either
    // order. The comparisons are strict: a point on one of the rays is outside.
    const double s = cross(r1 - a, r2 - a) < 0 ? -1 : 1;
    return s * cross(r1 - a, q - a) > 0 && s * cross(q - a, r2 - a) > 0;
}

bool areFacesNeighbours(const std::vector<cv::Point2d>& A, const std::vector<cv::Point2d>& B)
{
    checkTriangle(A);
    checkTriangle(B);
    std::vector<std::pair<int, int>> shared;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (A[i] == B[j])
                shared.emplace_back(i, j);
    // Without a common corner the triangles are not neighbours, and with three they cover the same
    // area, which the overlap test should then report.
    if (shared.empty() || shared.size() >= 3)
        return false;
    if (shared.size() == 1) {
        // The two other corners of each triangle, in increasing index order.
        auto others = [](int k) {
            const int a = (k + 1) % 3, b = (k + 2) % 3;
            return std::pair<int, int>(std::min(a, b), std::max(a, b));
        };
        const auto [i, j] = shared[0];
        const cv::Point2d& apex = A[i];
        const cv::Point2d &A1 = A[others(i).first], &A2 = A[others(i).second];
        const cv::Point2d &B1 = B[others(j).first], &B2 = B[others(j).second];
        return !(isPointInsideCone(apex, A1, A2, B1) || isPointInsideCone(apex, A1, A2, B2) ||
                 isPointInsideCone(apex, B1, B2, A1));
    }
    const auto [i0, j0] = shared[0];
    const auto [i1, j1] = shared[1];
    const cv::Point2d edge = A[i1] - A[i0];
    // The indices 0, 1, 2 add up to 3, so subtracting the two shared ones leaves the free corner:
    // shared 0 and 2 give 1.
    const cv::Point2d& freeA = A[3 - i0 - i1];
    const cv::Point2d& freeB = B[3 - j0 - j1];
    // Neighbours across an edge have their free corners strictly on opposite sides. Multiplying
    // signs rather than cross products keeps tiny values from underflowing to 0.
    return sign(cross(edge, freeB - A[i0])) * sign(cross(edge, freeA - A[i0])) == -1;
}

bool doUVTrianglesIntersect(const std::vector<cv::Point2d>& A, const std::vector<cv::Point2d>& B)
{
    return !areFacesNeighbours(A, B) && triTriOverlapTest2D(A, B);
}

// Output slot i belongs to the face faceNotCulledIndex2initialIndex[i], not to face i. Flags are
// only ever set to true, so the caller has to initialise them to false. A degenerate face leaves
// its plane coefficients untouched.
void computePlaneCoeffForTriangles(const std::vector<cv::Point3f>& vertices,
                                   const std::vector<std::vector<size_t>>& faces,
                                   const std::vector<int>& faceNotCulledIndex2initialIndex,
                                   std::vector<bool>& isFaceDegenerate, std::vector<cv::Vec4f>& planeCoefficient)
{
    CHECK_EQ(isFaceDegenerate.size(), faceNotCulledIndex2initialIndex.size());
    CHECK_EQ(planeCoefficient.size(), faceNotCulledIndex2initialIndex.size());
    for (size_t i = 0; i < faceNotCulledIndex2initialIndex.size(); ++i) {
        const int index = faceNotCulledIndex2initialIndex[i];
        CHECK(index >= 0 && static_cast<size_t>(index) < faces.size());
        const std::vector<size_t>& face = faces[index];
        CHECK_GE(face.size(), 3u);
        CHECK(face[0] < vertices.size() && face[1] < vertices.size() && face[2] < vertices.size());
        const cv::Point3f &P0 = vertices[face[0]], &P1 = vertices[face[1]], &P2 = vertices[face[2]];
        cv::Vec3f n(cv::Vec3f(P1 - P0).cross(cv::Vec3f(P2 - P0)));
        cv::normalize(n, n);
        // cv::normalize leaves a zero vector at zero, so collapsed faces fail this test, as do NaN
        // normals. Otherwise d is chosen so that P0 satisfies the plane: a face at z = 2 with
        // normal (0, 0, 1) gets d = -2.
        if (std::abs(cv::norm(n) - 1) < unitTolerance)
            planeCoefficient[i] = cv::Vec4f(n[0], n[1], n[2], -(P0.x * n[0] + P0.y * n[1] + P0.z * n[2]));
        else
            isFaceDegenerate[i] = true;
    }
}
