/*
 * Tests a pose made of several rigid parts separated by planes, where points near a cut are
 * shifted so that the parts' images join. Far from a cut each part must act as its own rigid pose,
 * so the expected points come from projecting with that part's inverse. Global to local applies
 * the inverse, local to global the pose itself. One shared two-part pose feeds the tests of the
 * cut, the file format and the change of coordinates.
 */
#include "utils/Pose.h"

#include "base/Check.h"
#include "test_support/Files.h"
#include "utils/PinholeCamera.h"
#include "utils/geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

/// Two parts split by the plane x = 0: the part at x > 0 stays, the other is turned slightly about z and shifted,
/// which opens a gap between the two parts' images of the plane.
Pose twoPartPose()
{
    PoseRT second;
    second.setRvec(0, 0, 0.05);
    second.setTvec(0.02, 0, 0);
    // Two parts need one plane. Its normal has length 2 on purpose, so that a test can see it
    // being normalised.
    return Pose({PoseRT(), second}, {cv::Vec4f(2, 0, 0, 0)});
}

TEST(Pose, OnePartIsTheRigidPose)
{
    PoseRT rigid;
    rigid.setRvec(0.1, 0.2, -0.3);
    rigid.setTvec(1, 2, 3);
    const Pose pose(rigid);
    // A NaN point has to come out as NaN in its own slot, so that the output indices still match
    // the input.
    const std::vector<cv::Point3f> points{{0.5f, -1, 2}, {NAN, 0, 0}};
    std::vector<cv::Point3f> local, expected;
    pose.transformPointsFromGlobalToLocalCoordinateSystem(points, local);
    project3dPoints(points, rigid.inv(), expected);
    EXPECT_LT(cv::norm(local[0] - expected[0]), 1e-6);
    EXPECT_TRUE(std::isnan(local[1].x));
    std::vector<cv::Point3f> global;
    pose.transformPointsFromLocalToGlobalCoordinateSystem(local, global);
    EXPECT_LT(cv::norm(global[0] - points[0]), 1e-5);
}

TEST(Pose, PartsFarFromTheCutMoveRigidly)
{
    const Pose pose = twoPartPose();
    EXPECT_EQ(pose.separatingPlanes[0], cv::Vec4f(1, 0, 0, 0)) << "normalised by init";
    const std::vector<cv::Point3f> points{{1, 0.3f, 0.2f}, {-1, 0.4f, -0.1f}, {0, 5, 0}};
    std::vector<cv::Point3f> local;
    pose.transformPointsFromGlobalToLocalCoordinateSystem(points, local);
    std::vector<cv::Point3f> first, second;
    // The first part owns the side that the plane's normal points to, x > 0, and the second the
    // other side. Points at x = 1 and x = -1 are therefore compared with different parts.
    project3dPoints(points, pose.rigidPoses[0].inv(), first);
    project3dPoints(points, pose.rigidPoses[1].inv(), second);
    EXPECT_LT(cv::norm(local[0] - first[0]), 1e-6);
    EXPECT_LT(cv::norm(local[1] - second[1]), 1e-6);

    // Far from the cut, local-to-global undoes global-to-local.
    std::vector<cv::Point3f> global;
    pose.transformPointsFromLocalToGlobalCoordinateSystem(local, global);
    EXPECT_LT(cv::norm(global[0] - points[0]), 1e-5);
    EXPECT_LT(cv::norm(global[1] - points[1]), 1e-5);
}

TEST(Pose, TheCutCloses)
{
    const Pose pose = twoPartPose();
    const PlaneCut& cut = pose.planeCuts[0];
    // Points just either side of the cut, which the two parts' poses alone would carry 0.02 apart, meet.
    std::vector<cv::Point3f> local, rigidOnly;
    const std::vector<cv::Point3f> nearCut{{1e-4f, 0.01f, 0.3f}, {-1e-4f, 0.01f, 0.3f}};
    pose.transformPointsFromGlobalToLocalCoordinateSystem(nearCut, local);
    project3dPoints(nearCut, pose.rigidPoses[1].inv(), rigidOnly);
    // The first part is the identity, so nearCut[0] is already its own rigid image. The second
    // part's inverse moves its point by about 0.02, which is the gap the cut has to close.
    EXPECT_GT(cv::norm(rigidOnly[1] - nearCut[0]), 0.015);
    EXPECT_LT(cv::norm(local[0] - local[1]), 1e-3);
    // The shift has a limited reach and is exactly zero at a distance of 0.2.
    EXPECT_EQ(cut.getPlaneShift({1, 1, 1}, 0.2f), cv::Point3f(0, 0, 0));
    // The two sides move by equal and opposite amounts to meet. A distance of exactly 0 belongs to
    // the negative side, so it is the opposite of the shift at a tiny positive distance.
    EXPECT_EQ(cut.getPlaneShift(cut.origin, 0.0f), -cut.getPlaneShift(cut.origin, 1e-30f));
}

TEST(Pose, NormalsAndProjection)
{
    PoseRT rigid;
    rigid.setRvec(0, 0, CV_PI / 2);
    const Pose pose(rigid);
    std::vector<cv::Point3f> points, normals;
    pose.transformPointsWithNormalsFromGlobalToLocalCoordinateSystem({{1, 0, 0}}, {{1, 0, 0}}, points, normals);
    ASSERT_EQ(normals.size(), 1u);
    // Global to local undoes the quarter turn about z, so a normal along x ends up along -y.
    EXPECT_LT(cv::norm(normals[0] - cv::Point3f(0, -1, 0)), 1e-4);
    // Two points with one normal can't be paired. The points are still transformed, and the
    // normals come back empty instead of keeping the earlier result.
    pose.transformPointsWithNormalsFromGlobalToLocalCoordinateSystem({{1, 0, 0}, {2, 0, 0}}, {{1, 0, 0}}, points,
                                                                     normals);
    EXPECT_EQ(points.size(), 2u);
    EXPECT_TRUE(normals.empty());

    const PinholeCamera camera(60.f, cv::Size(640, 480));
    std::vector<cv::Point2f> imagePoints;
    std::vector<cv::Point3f> local;
    Pose(PoseRT()).projectPointsFromGlobalCoordinateSystemToLocalCamera({{0, 0, 2}}, camera, imagePoints, &local);
    // A point on the optical axis lands in the image centre. With pixel centres at whole numbers
    // that is (640 - 1) / 2 = 319.5 and (480 - 1) / 2 = 239.5.
    EXPECT_LT(cv::norm(imagePoints[0] - cv::Point2f(319.5f, 239.5f)), 1e-3);
    EXPECT_EQ(local[0], cv::Point3f(0, 0, 2));
}

TEST(Pose, FileRoundTripAndRigidFiles)
{
    test_support::TemporaryDirectory folder;
    const Pose pose = twoPartPose();
    pose.write(folder / "pose.yml");
    const Pose read(folder / "pose.yml");
    ASSERT_EQ(read.rigidPoses.size(), 2u);
    EXPECT_LT(cv::norm(read.rigidPoses[1].rvec, pose.rigidPoses[1].rvec), 1e-12);
    EXPECT_EQ(read.separatingPlanes, pose.separatingPlanes);

    PoseRT rigid;
    rigid.setTvec(1, 2, 3);
    rigid.write(folder / "rigid.yml");
    // A file written by the rigid class loads as a pose with one part, whose mean is that part.
    const Pose onePart(folder / "rigid.yml");
    ASSERT_EQ(onePart.rigidPoses.size(), 1u);
    EXPECT_EQ(onePart.meanRigidPose.tvec.at<double>(2), 3);

    // Each row holds one part as six numbers. Two parts without a separating plane are
    // inconsistent, so the read has to fail before it changes anything.
    test_support::writeFile(folder / "noplanes.yml", "%YAML:1.0\nrigidPoses: !!opencv-matrix\n   rows: 2\n"
                                                     "   cols: 6\n   dt: d\n   data: [ 0, 0, 0, 0, 0, 0, "
                                                     "0, 0, 0, 1, 0, 0 ]\n");
    Pose kept = twoPartPose();
    EXPECT_THROW(kept.read(folder / "noplanes.yml"), vendrill::CheckFailure);
    EXPECT_EQ(kept.planeCuts.size(), 1u) << "a failed read leaves the pose as it was";
    EXPECT_THROW(Pose(std::vector<PoseRT>{}, {}), vendrill::CheckFailure);
}

TEST(Pose, TransformPoseConjugates)
{
    PoseRT T;
    T.setRvec(0.2, 0, 0.1);
    T.setTvec(0, 1, 0);
    const Pose pose = twoPartPose();
    const Pose changed = pose.changeCoordinateSystem(T);
    // A point in T's frame, taken to global through the changed pose, equals T applied to the original's image.
    const cv::Point3f far(2, 0.5f, 0);
    std::vector<cv::Point3f> viaChanged, viaOriginal;
    std::vector<cv::Point3f> farInNewFrame;
    // The changed pose works on coordinates already moved by T on both sides, so its input is T
    // applied to the local point and its output T applied to the global one.
    project3dPoints(std::vector<cv::Point3f>{far}, T, farInNewFrame);
    changed.transformPointsFromLocalToGlobalCoordinateSystem(farInNewFrame, viaChanged);
    pose.transformPointsFromLocalToGlobalCoordinateSystem({far}, viaOriginal);
    // The same vector serves as input and output.
    project3dPoints(viaOriginal, T, viaOriginal);
    EXPECT_LT(cv::norm(viaChanged[0] - viaOriginal[0]), 1e-4);
    EXPECT_TRUE(Pose().isIdentityPose(1e-15));
}

} // namespace
