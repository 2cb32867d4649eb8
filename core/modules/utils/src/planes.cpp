/*
 * Works with planes stored as (a, b, c, d), meaning ax + by + cz + d = 0, and with lines and
 * triangles in space. It measures distances, moves planes by a pose, intersects two or three of
 * them, and projects points onto a plane or a line. Most of the plane functions draw their normal
 * from getPlaneNormal, and the two-plane intersection checks its own result with
 * distFromPointToPlane. Failures show in different ways: a NaN point, a logged message or a failed
 * CHECK, depending on the function.
 */
#include "base/Check.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"
#include "utils/operations.h"

#include <cmath>
#include <limits>

namespace {

constexpr double zeroNormalLength = 1e-6f;
constexpr float basisTolerance = 0.001f;
constexpr double lineTolerance = 1e-4;
constexpr double tangentFloor = 1e-8;

std::ostream& operator<<(std::ostream& os, const cv::Point3f& p)
{
    return os << "[" << p.x << ", " << p.y << ", " << p.z << "]";
}

// There is no guard for a zero vector, which would give NaN components, so callers have to pass a
// non-zero one.
cv::Point3f normalised(const cv::Point3f& v)
{
    const double length = cv::norm(v);
    return {static_cast<float>(v.x / length), static_cast<float>(v.y / length), static_cast<float>(v.z / length)};
}

// NaN compares unequal to itself, so a caller has to detect this result with std::isnan, not with
// ==.
cv::Point3f missingPoint()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return {nan, nan, nan};
}

} // namespace

// The result is signed, positive on the side the normal points to, and is a true distance only
// when the normal has unit length.
float distFromPointToPlane(const cv::Point3f& point, const cv::Vec4f& plane)
{
    return ((plane[0] * point.x + plane[1] * point.y) + plane[2] * point.z) + plane[3];
}

cv::Point3f getPlaneNormal(const cv::Vec4f& plane, bool normalize)
{
    cv::Point3f normal(plane[0], plane[1], plane[2]);
    if (!normalize)
        return normal;
    const double length = cv::norm(normal);
    if (length > zeroNormalLength)
        return {static_cast<float>(normal.x / length), static_cast<float>(normal.y / length),
                static_cast<float>(normal.z / length)};
    // A normal this short has no reliable direction, so it is returned unscaled and the caller may
    // receive a vector that is not of unit length.
    LOG(INFO) << "zero plane normal:" << normal;
    return normal;
}

void getPlanarBasis(cv::Point3f n, cv::Point3f& e1, cv::Point3f& e2)
{
    // Both candidates are perpendicular to n by construction: for a, the dot product is zx + zy -
    // zx - zy = 0. Either can vanish, as a does for n = (1, -1, 0), but they vanish together only
    // for n = 0, so the longer one is used. For n = (0, 0, 1), a = (1, 1, 0) wins and e1 = (0.707,
    // 0.707, 0), e2 = (-0.707, 0.707, 0).
    const cv::Point3f a(n.z, n.z, -n.x - n.y);
    const cv::Point3f b(n.y, -n.x - n.z, n.y);
    e1 = normalised(cv::norm(a) > cv::norm(b) ? a : b);
    e2 = normalised(n.cross(e1));
    if (std::abs(e1.dot(n)) > basisTolerance || std::abs(e2.dot(n)) > basisTolerance ||
        std::abs(e1.dot(e2)) > basisTolerance)
        LOG(ERROR) << "Incorrect basis: " << n << " " << e1 << " " << e2;
}

cv::Vec4f transformPlane(const cv::Vec4f& plane, const cv::Mat& R, const cv::Mat& T)
{
    CV_Assert(R.size() == cv::Size(3, 3) && R.type() == CV_64FC1);
    CV_Assert(T.size() == cv::Size(1, 3) && T.type() == CV_64FC1);
    const cv::Matx33d rotation(R);
    const cv::Vec3d translation(T.at<double>(0), T.at<double>(1), T.at<double>(2));
    const cv::Vec3d m = rotation * cv::Vec3d(plane[0], plane[1], plane[2]);
    const cv::Vec3d unit = m * (1.0 / cv::norm(m));
    // A point x on the plane moves to Rx + T, so the offset drops by the rotated normal dotted
    // with T. The plane z = 0 moved by (0, 0, 5) gets d = -5, that is z = 5.
    return {static_cast<float>(unit[0]), static_cast<float>(unit[1]), static_cast<float>(unit[2]),
            static_cast<float>(plane[3] - m.dot(translation))};
}

cv::Vec4f transformPlane(const cv::Vec4f& plane, const PoseRT& pose)
{
    return transformPlane(plane, pose.getRotationMatrix(CV_64F), pose.getTvec());
}

cv::Point3f intersectPlanes(const cv::Vec4f& plane_1, const cv::Vec4f& plane_2, const cv::Vec4f& plane_3)
{
    cv::Mat normals(3, 3, CV_64F);
    const cv::Vec4f* planes[] = {&plane_1, &plane_2, &plane_3};
    cv::Mat rhs(3, 1, CV_64F);
    for (int i = 0; i < 3; ++i) {
        const cv::Point3f n = getPlaneNormal(*planes[i], true);
        normals.at<double>(i, 0) = n.x;
        normals.at<double>(i, 1) = n.y;
        normals.at<double>(i, 2) = n.z;
        rhs.at<double>(i) = -(*planes[i])[3];
    }
    cv::Mat solution;
    // cv::solve reports false for a singular system, where the three normals do not span space and
    // no single common point exists.
    if (!cv::solve(normals, rhs, solution, cv::DECOMP_LU))
        return missingPoint();
    return {static_cast<float>(solution.at<double>(0)), static_cast<float>(solution.at<double>(1)),
            static_cast<float>(solution.at<double>(2))};
}

void intersectPlanes(const cv::Vec4f& plane_1, const cv::Vec4f& plane_2, cv::Point3f& linePoint, cv::Point3f& tangent)
{
    const cv::Point3f m1 = getPlaneNormal(plane_1, true), m2 = getPlaneNormal(plane_2, true);
    // The tangent is left unnormalised: its length is the sine of the angle between the planes.
    tangent = m1.cross(m2);
    const int k = argmax(std::abs(tangent.x), std::abs(tangent.y), std::abs(tangent.z));
    // The line point is sought where the coordinate along which the line is steepest is 0.
    int columns[2];
    switch (k) {
    case 0: columns[0] = 1, columns[1] = 2; break;
    case 1: columns[0] = 0, columns[1] = 2; break;
    case 2: columns[0] = 0, columns[1] = 1; break;
    default: CHECK(false);
    }
    // Setting coordinate k to 0 leaves two equations in the other two. Their determinant is, up to
    // sign and scale, the tangent's largest component, which makes this the best-conditioned
    // choice. For z = 1 and x = 2 the tangent is (0, 1, 0), so y is fixed at 0 and the point is
    // (2, 0, 1).
    const cv::Mat A =
        (cv::Mat_<double>(2, 2) << plane_1[columns[0]], plane_1[columns[1]], plane_2[columns[0]], plane_2[columns[1]]);
    const cv::Mat b = (cv::Mat_<double>(2, 1) << -plane_1[3], -plane_2[3]);
    cv::Mat x_cropped;
    const bool solved = cv::solve(A, b, x_cropped, cv::DECOMP_LU);
    CHECK(solved) << "the planes are parallel";
    CHECK(x_cropped.type() == CV_64FC1);
    cv::Mat x = cv::Mat::zeros(3, 1, CV_64FC1);
    x.at<double>(columns[0]) = x_cropped.at<double>(0);
    x.at<double>(columns[1]) = x_cropped.at<double>(1);
    CHECK(x.type() == CV_64FC1);
    linePoint = cv::Point3f(static_cast<float>(x.at<double>(0)), static_cast<float>(x.at<double>(1)),
                            static_cast<float>(x.at<double>(2)));
    const double eps = lineTolerance;
    CHECK_LT(fabs(distFromPointToPlane(linePoint, plane_1)), eps);
    CHECK_LT(fabs(distFromPointToPlane(linePoint, plane_2)), eps);
}

void projectPointsToLine(const std::vector<cv::Point3f>& points, cv::Point3f linePoint, cv::Point3f lineTangentVector,
                         std::vector<cv::Point3f>& out)
{
    // Runs before normalised, which would divide by a vanishing length.
    CHECK_GT(norm(lineTangentVector), tangentFloor);
    const cv::Point3f u = normalised(lineTangentVector);
    out.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        // With u of unit length, s is the signed distance along the line from linePoint to the
        // foot of the perpendicular.
        const float s = (points[i] - linePoint).dot(u);
        out[i] = linePoint + s * u;
    }
}

void projectPointsToPlane(const std::vector<cv::Point3f>& points, const cv::Vec4f& plane, std::vector<cv::Point3f>& out)
{
    const float eps = 1e-6f;
    // The step s below equals the signed distance only for a unit normal, so other planes are
    // rejected rather than rescaled.
    CHECK_LT(fabs(norm(cv::Point3f(plane[0], plane[1], plane[2])) - 1.0), eps);
    const cv::Point3f n = getPlaneNormal(plane, true);
    std::vector<cv::Point3f> projected;
    projected.reserve(points.size());
    for (const cv::Point3f& p : points) {
        // For the plane z = 2, stored as (0, 0, 1, -2), the point (1, 1, 5) gives s = -3 and lands
        // on (1, 1, 2).
        const float s = -(plane[0] * p.x + plane[1] * p.y + plane[2] * p.z + plane[3]);
        const cv::Point3f q = p + s * n;
        const float residual = plane[0] * q.x + plane[1] * q.y + plane[2] * q.z + plane[3];
        // A residual above the tolerance is only logged; the point is still stored, so output and
        // input indices keep matching.
        if (std::abs(residual) > eps)
            LOG(ERROR) << residual;
        projected.push_back(q);
    }
    out = std::move(projected);
}

cv::Point3f projectPointsToPlane(cv::Point3f point, const cv::Vec4f& plane)
{
    std::vector<cv::Point3f> projected;
    projectPointsToPlane(std::vector<cv::Point3f>{point}, plane, projected);
    return projected[0];
}

// Half the absolute cross product of two edges, so winding does not matter and collinear corners
// give 0. Corners (0,0), (4,0), (0,3) give 6.
float calcTriangleArea(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c)
{
    return 0.5f * std::abs((b.y - a.y) * (a.x - c.x) - (c.y - a.y) * (a.x - b.x));
}

// Not normalised: the length is twice the area, and swapping b and c flips the direction.
cv::Point3f triangleNormal(const cv::Point3f& a, const cv::Point3f& b, const cv::Point3f& c)
{
    return (b - a).cross(c - a);
}
