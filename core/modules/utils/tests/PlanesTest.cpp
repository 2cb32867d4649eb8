/*
 * Checks the plane, line, triangle and small vector helpers on inputs that can be solved by hand.
 * A plane is four numbers (a, b, c, d) with ax + by + cz + d = 0, so {0, 0, 1, -1} is z = 1.
 * Expected values are mostly exact because the inputs lead to whole numbers, and tolerances appear
 * where rotation or square roots round. Each group also pins what bad input does, which is a NaN
 * result in one case and an exception in others.
 */
#include "base/Check.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"
#include "utils/operations.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Planes, NormalsAndBasis)
{
    // A zero normal has no direction, so asking for unit length gives zero back instead of
    // dividing by zero. The next case divides by the length 5 of (3, 4).
    EXPECT_EQ(getPlaneNormal({0, 0, 0, 5}, true), cv::Point3f(0, 0, 0));
    EXPECT_EQ(getPlaneNormal({0, 3, 4, 5}, true), cv::Point3f(0, 0.6f, 0.8f));
    EXPECT_EQ(getPlaneNormal({0, 3, 4, 5}, false), cv::Point3f(0, 3, 4));

    // A plane has infinitely many bases, so the loop tests only orthogonality and handedness: e1 x
    // e2 must point along n, not against it.
    for (const cv::Point3f& n :
         {cv::Point3f(0, 0, 1), cv::Point3f(1, 0, 0), cv::Point3f(0.6f, -0.8f, 0), cv::Point3f(0.48f, 0.6f, 0.64f)}) {
        cv::Point3f e1, e2;
        getPlanarBasis(n, e1, e2);
        EXPECT_NEAR(e1.dot(n), 0, 1e-6);
        EXPECT_NEAR(e2.dot(n), 0, 1e-6);
        EXPECT_NEAR(e1.dot(e2), 0, 1e-6);
        EXPECT_NEAR(e1.cross(e2).dot(n), 1, 1e-6) << "right-handed";
    }
    // Here the exact choice of axes is fixed too, so code that relies on the in-plane orientation
    // keeps its results.
    cv::Point3f e1, e2;
    getPlanarBasis({1, 0, 0}, e1, e2);
    EXPECT_EQ(e1, cv::Point3f(0, -1, 0));
    EXPECT_EQ(e2, cv::Point3f(0, 0, -1));
}

TEST(Planes, TransformMovesThePlaneWithItsPoints)
{
    PoseRT pose;
    pose.setRvec(0.3, -0.5, 0.2);
    pose.setTvec(1, 2, -3);
    // The normal has length 1, so the distances below are true lengths. The point (4, 2, 1) gives
    // 1.2 + 0.8 - 2 = 0.
    const cv::Vec4f plane(0, 0.6f, 0.8f, -2);
    const cv::Vec4f moved = transformPlane(plane, pose);
    // Points on the plane stay on the moved plane.
    for (const cv::Point3f& p : {cv::Point3f(0, 0, 2.5f), cv::Point3f(4, 2, 1), cv::Point3f(-1, 5, -1.25f)}) {
        ASSERT_NEAR(distFromPointToPlane(p, plane), 0, 1e-6);
        cv::Point3f q;
        project3dPoints(p, pose, q);
        EXPECT_NEAR(distFromPointToPlane(q, moved), 0, 1e-5);
    }
    // The rotation is valid, so the refusal comes from the translation being a 1 x 3 row.
    EXPECT_THROW(transformPlane(plane, pose.getRotationMatrix(CV_64F), cv::Mat::zeros(1, 3, CV_64F)), cv::Exception);
}

TEST(Planes, Intersections)
{
    EXPECT_EQ(intersectPlanes({1, 0, 0, -1}, {0, 1, 0, -2}, {0, 0, 1, -3}), cv::Point3f(1, 2, 3));
    // The planes x = 1 and x = 2 are parallel. The three-plane form reports this as NaN, while the
    // two-plane form below throws.
    EXPECT_TRUE(std::isnan(intersectPlanes({1, 0, 0, -1}, {1, 0, 0, -2}, {0, 0, 1, -3}).x));

    cv::Point3f point, tangent;
    // The planes z = 1 and x = 2 meet in the line (2, y, 1). The tangent is the first normal
    // crossed with the second, so swapping the planes would reverse it.
    intersectPlanes({0, 0, 1, -1}, {1, 0, 0, -2}, point, tangent);
    EXPECT_EQ(point, cv::Point3f(2, 0, 1));
    EXPECT_EQ(tangent, cv::Point3f(0, 1, 0));
    EXPECT_THROW(intersectPlanes({0, 0, 1, -1}, {0, 0, 1, -2}, point, tangent), vendrill::CheckFailure);
}

TEST(Planes, Projections)
{
    std::vector<cv::Point3f> points{{1, 2, 3}, {-1, 0, 5}};
    // Input and output are the same vector, so projecting in place must work.
    projectPointsToPlane(points, {0, 0, 1, -1}, points);
    EXPECT_EQ(points, (std::vector<cv::Point3f>{{1, 2, 1}, {-1, 0, 1}}));
    // A normal of length 2 is refused rather than normalised.
    EXPECT_THROW(projectPointsToPlane(points, {0, 0, 2, 0}, points), vendrill::CheckFailure);

    std::vector<cv::Point3f> onLine;
    // The third argument has length 2, yet the foot of (3, 4, 5) is still at x = 3, so its length
    // must be divided out.
    projectPointsToLine({{3, 4, 5}}, {0, 0, 0}, {2, 0, 0}, onLine);
    EXPECT_EQ(onLine[0], cv::Point3f(3, 0, 0));
    EXPECT_THROW(projectPointsToLine({{3, 4, 5}}, {0, 0, 0}, {0, 0, 0}, onLine), vendrill::CheckFailure);

    // Both windings give a positive area.
    EXPECT_EQ(calcTriangleArea({0, 0}, {1, 0}, {0, 1}), 0.5f);
    EXPECT_EQ(calcTriangleArea({0, 0}, {0, 1}, {1, 0}), 0.5f);
    EXPECT_EQ(triangleNormal({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), cv::Point3f(0, 0, 1));
}

TEST(Operations, SmallVectorHelpers)
{
    // On a tie the lowest index wins. With three NaNs there is no largest value, and the call
    // throws instead of returning an index.
    EXPECT_EQ(argmax(1, 1, 0), 0);
    EXPECT_EQ(argmax(0, 2, 2), 1);
    EXPECT_EQ(argmax(0, 1, 2), 2);
    EXPECT_THROW(argmax(NAN, NAN, NAN), vendrill::CheckFailure);
    EXPECT_EQ(safeAcos(1.0f), 0);
    // Rounding can push a cosine just past 1 in size, where plain acos gives NaN. The argument is
    // clamped, so -1.5 acts as -1 and gives pi.
    EXPECT_EQ(safeAcos(-1.5f), 3.1415927f);
    EXPECT_NEAR(safeAcos(0.5f), 1.0472, 1e-4);
    EXPECT_EQ(max(cv::Vec3f(1, 5, 2), cv::Vec3f(3, 4, 2)), cv::Vec3f(3, 5, 2));
    EXPECT_EQ(min(cv::Vec3f(1, 5, 2), cv::Vec3f(3, 4, 2)), cv::Vec3f(1, 4, 2));
    EXPECT_EQ(cv::Vec3f(1, 4, 9) / cv::Vec3f(1, 2, 3), cv::Vec3f(1, 2, 3));
}

} // namespace
