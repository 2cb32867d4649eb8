/*
 * Checks the conversions between lists of depth, colour and cube poses, the angle and focal length
 * helpers, and the viewing pose per device orientation. The list tests rely on identities:
 * converting there and back, or composing with the known transform, must restore the input poses.
 */
#include "utils/conversions.h"

#include "utils/PoseRT.h"
#include "utils/geometry.h"

#include <gtest/gtest.h>

namespace {

std::vector<PoseRT> somePoses()
{
    std::srand(9);
    std::vector<PoseRT> poses;
    for (int i = 0; i < 4; ++i)
        poses.push_back(PoseRT::generateRandomPose(0.2 * (i + 1), 1));
    return poses;
}

// Takes the Frobenius norm over whole matrices, mixing rotation and translation. Rotation vectors
// would be a poor measure, since different vectors can describe the same rotation.
double distance(const PoseRT& a, const PoseRT& b)
{
    return cv::norm(a.getProjectiveMatrix(CV_64F), b.getProjectiveMatrix(CV_64F));
}

TEST(PoseLists, ConversionsUndoEachOther)
{
    const std::vector<PoseRT> depth2firstDepth = somePoses();
    const PoseRT depth2bgr = PoseRT::generateRandomPose(0.1, 0.05);
    // The seven leftover poses in back show whether the conversion resizes its output to the four
    // inputs or just appends.
    std::vector<PoseRT> bgr2firstBgr, back(7);
    convert_depth2firstDepth_to_bgr2firstBgr(depth2firstDepth, depth2bgr, bgr2firstBgr);
    convert_bgr2firstBgr_to_depth2firstDepth(bgr2firstBgr, depth2bgr, back);
    ASSERT_EQ(back.size(), depth2firstDepth.size());
    for (size_t i = 0; i < back.size(); ++i)
        EXPECT_LT(distance(back[i], depth2firstDepth[i]), 1e-5);

    // A colour point taken by bgr2firstBgr lands where the depth path takes it.
    const cv::Point3f p(0.1f, 0.2f, 0.3f);
    cv::Point3f viaColour, viaDepth;
    project3dPoints(p, bgr2firstBgr[2], viaColour);
    // Read from the right: colour to depth, depth to first depth, first depth to first colour.
    project3dPoints(p, depth2bgr * depth2firstDepth[2] * depth2bgr.inv(), viaDepth);
    EXPECT_LT(cv::norm(viaColour - viaDepth), 1e-5);

    std::vector<PoseRT> fromCube;
    convert_depth2cube_to_bgr2firstBgr(depth2firstDepth, depth2bgr, fromCube);
    // The first frame is its own reference, so its pose is the identity. The empty input below
    // must also clear the results left by this call.
    EXPECT_TRUE(fromCube[0].isIdentityPose(1e-6));
    convert_depth2cube_to_bgr2firstBgr({}, depth2bgr, fromCube);
    EXPECT_TRUE(fromCube.empty());

    std::vector<PoseRT> depth2cube;
    const PoseRT cube2firstDepth = PoseRT::generateRandomPose(0.4, 2);
    convert_bgr2firstBgr_to_depth2cube(bgr2firstBgr, depth2bgr, cube2firstDepth, depth2cube);
    for (size_t i = 0; i < depth2cube.size(); ++i)
        EXPECT_LT(distance(cube2firstDepth * depth2cube[i], depth2firstDepth[i]), 1e-5);
}

TEST(Angles, FocalLengths)
{
    // The angle is in degrees and the values fit (size - 1) / 2 / tan(angle / 2): 199.5 / 0.41421
    // = 481.64. For 90 degrees and 101 pixels, float rounding leaves the result just under 50.
    EXPECT_FLOAT_EQ(fov2focal(45, 400), 481.6356f);
    EXPECT_EQ(fov2focal(90, 101), 49.999996f);
    EXPECT_FLOAT_EQ(rad2deg(1), 57.29578f);
    EXPECT_FLOAT_EQ(deg2rad(180), 3.1415927f);
}

TEST(Angles, ViewingPoses)
{
    using vendrill::DeviceOrientation;
    struct Case {
        DeviceOrientation orientation;
        cv::Point3f expected;
    };
    // Face up is a half turn about x, taking (1, 2, 3) to (1, -2, -3). The unlisted value 7 must
    // behave like face up.
    for (const Case& c : {Case{DeviceOrientation::faceUp, {1, -2, -3}}, Case{DeviceOrientation::portrait, {-2, -1, -3}},
                          Case{DeviceOrientation::portraitUpsideDown, {2, 1, -3}},
                          Case{static_cast<DeviceOrientation>(7), {1, -2, -3}}}) {
        PoseRT pose;
        pose.setTvec(0, 0, 5);
        getMeshlabPose(c.orientation, pose);
        cv::Point3f turned;
        project3dPoints(cv::Point3f(1, 2, 3), pose, turned);
        // The translation set beforehand must survive: the turn is about the origin, and (0, 0, 5)
        // is added afterwards.
        EXPECT_LT(cv::norm(turned - (c.expected + cv::Point3f(0, 0, 5))), 1e-5);
    }
}

} // namespace
