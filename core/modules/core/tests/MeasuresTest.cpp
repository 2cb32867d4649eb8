/*
 * Checks the measuring helpers and the canonical poses against values that can be worked out by
 * hand. The first two tests cover heights, boxes, planes, scaling, texture conversion, barycentric
 * weights and projection masks, including degenerate input. The last one moves meshes into
 * standard frames and looks at where known points land.
 */
#include "core/MeshMeasures.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "utils/geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vendrill {
namespace {

// The triangles are wound so that their normals point out of the cube.
Mesh unitCube()
{
    Mesh cube;
    cube.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    cube.faces = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                  {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    return cube;
}

TEST(Measures, ExtentsPlanesAndBoxes)
{
    Mesh cube = unitCube();
    cv::Vec3f up(0, 0, 2);
    // The direction is not normalised: a cube of height 1 measured along a vector of length 2
    // gives 2.
    EXPECT_FLOAT_EQ(cube.getHeight(up), 2);
    cube.vertices.push_back({NAN, 0, 0});
    EXPECT_FLOAT_EQ(cube.getHeight(up), 2);
    // The position of a NaN vertex matters: at the end it leaves the height unchanged, at the
    // front it makes getHeight throw.
    cube.vertices.insert(cube.vertices.begin(), cv::Point3f(NAN, 0, 0));
    EXPECT_THROW(cube.getHeight(up), CheckFailure);

    const Mesh clean = unitCube();
    std::vector<cv::Point3f> corners;
    cv::Point3f low, high;
    clean.computeBoundingBox(&low, &high, &corners);
    ASSERT_EQ(corners.size(), 8u);
    EXPECT_EQ(corners.front(), low);
    EXPECT_EQ(corners[1], cv::Point3f(0, 0, 1)) << "z varies fastest";
    EXPECT_EQ(corners.back(), high);

    // A plane is stored as (normal, d) with normal · p + d = 0, so z = 1 becomes (0, 0, 1, -1).
    EXPECT_EQ(face2plane({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {0, 1, 2}), cv::Vec4f(0, 0, 1, -1));
    EXPECT_TRUE(std::isnan(face2plane({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {0, 1, 2})[0]));
    EXPECT_EQ(computeFaceCenter(clean.vertices, {}), cv::Point3f(0, 0, 0));

    std::vector<cv::Point3f> points{{0, 0, 0}, {2, 0, 0}};
    // Scaling is about the centre, here (1, 0, 0), so x = 0 goes to -1 and x = 2 to 3. The factor
    // -1 below must leave the points alone; mirroring would have swapped them.
    scaleModel(points, 2);
    EXPECT_EQ(points, (std::vector<cv::Point3f>{{-1, 0, 0}, {3, 0, 0}}));
    scaleModel(points, -1);
    EXPECT_EQ(points[0], cv::Point3f(-1, 0, 0));

    cv::Mat texture(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    cvtTextureToBGRA(texture);
    EXPECT_EQ(texture.at<cv::Vec4b>(1, 1), cv::Vec4b(1, 2, 3, 255));
    cv::Mat grey(2, 2, CV_8UC1);
    EXPECT_THROW(cvtTextureToBGRA(grey), CheckFailure);
}

TEST(Measures, BarycentricCoordinatesAndMasks)
{
    const std::vector<cv::Point3f> v{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<size_t> face{0, 1, 2};
    EXPECT_LT(cv::norm(findBarycentricCoordinates(v, face, {0, 0, 0}) - cv::Point3f(1, 0, 0)), 1e-6);
    const cv::Point3f third(1 / 3.f, 1 / 3.f, 1 / 3.f);
    EXPECT_LT(cv::norm(findBarycentricCoordinates(v, face, {1 / 3.f, 1 / 3.f, 0.05f}) - third), 1e-6);
    // Points in the plane but outside the triangle are accepted and get a negative weight: (2,0,0)
    // is -1 times corner 0 plus 2 times corner 1. A height of 0.05 off the plane is still
    // tolerated, 0.2 is not.
    EXPECT_LT(cv::norm(findBarycentricCoordinates(v, face, {2, 0, 0}) - cv::Point3f(-1, 2, 0)), 1e-5);
    EXPECT_THROW(findBarycentricCoordinates(v, face, {1 / 3.f, 1 / 3.f, 0.2f}), cv::Exception);

    const std::vector<cv::Point2f> positions{{10.4f, 20.6f}, {15.5f, 20.5f}, {12.5f, 25.5f}};
    // The mask already has the needed size, so its buffer is kept; the filling of 9 shows that old
    // pixels are overwritten with 0 or 255.
    cv::Mat mask(7, 7, CV_8UC1, cv::Scalar(9));
    const uchar* buffer = mask.data;
    cv::Point topLeft;
    double ratio = 0;
    computeFaceProjectionMask(face, positions, mask, topLeft, &ratio);
    EXPECT_EQ(topLeft, cv::Point(10, 20));
    EXPECT_EQ(mask.size(), cv::Size(7, 7));
    EXPECT_EQ(mask.data, buffer) << "reused";
    EXPECT_EQ(mask.at<uchar>(0, 6), 255);
    EXPECT_EQ(mask.at<uchar>(6, 6), 0);
    EXPECT_GT(ratio, 0);
    // Three coincident points still give a mask of one pixel, with a ratio of 0.
    computeFaceProjectionMask(face, std::vector<cv::Point2f>(3, cv::Point2f(4, 4)), mask, topLeft, &ratio);
    EXPECT_EQ(mask.size(), cv::Size(1, 1));
    EXPECT_EQ(ratio, 0);
}

TEST(Frames, CanonicPoses)
{
    Mesh mesh;
    // The mean of these vertices is (1, 2, 3), which the pose sends to the origin. The vertex one
    // unit further along z then lands one unit along y.
    mesh.vertices = {{1, 2, 3}, {1, 2, 4}, {1, 2, 2}, {2, 2, 3}, {0, 2, 3}};
    const PoseRT pose = mesh.getCanonicPose({0, 0, 5}, {0, 1, 0});
    cv::Point3f moved;
    project3dPoints(cv::Point3f(1, 2, 4), pose, moved);
    EXPECT_LT(cv::norm(moved - cv::Point3f(0, 1, 0)), 1e-5);
    project3dPoints(cv::Point3f(1, 2, 3), pose, moved);
    EXPECT_LT(cv::norm(moved), 1e-5);
    EXPECT_THROW(mesh.getCanonicPose({0, 0, 1e-7}, {0, 1, 0}), cv::Exception);
    // Parallel and opposite directions.
    for (const cv::Point3_<double>& direction : {cv::Point3_<double>(0, 1, 0), cv::Point3_<double>(0, -3, 0)}) {
        const PoseRT turned = mesh.getCanonicPose(direction, {0, 1, 0});
        project3dPoints(cv::Point3f(1, 2, 3) + cv::Point3f(direction), turned, moved);
        EXPECT_LT(cv::norm(moved - cv::Point3f(0, static_cast<float>(cv::norm(direction)), 0)), 1e-5);
    }

    Mesh plate;
    plate.vertices = {{0, 0, 2}, {1, 0, 2}, {0, 1, 2}, {1, 1, 2}};
    plate.projectToCanonicPose(cv::Vec4f(0, 0, 1, -2), cv::Vec4f(0, 1, 0, 0));
    for (const cv::Point3f& p : plate.vertices)
        EXPECT_NEAR(p.y, 0, 1e-5);

    Mesh cube = unitCube();
    // The plane z = 0.5 passes through the cube's centroid. The call rewrites it in the new frame,
    // where the centroid is the origin, so its offset becomes 0.
    cv::Vec4f plane(0, 0, 1, -0.5f);
    PoseRT viewing;
    cube.projectToMeshlabSystem(DeviceOrientation::faceUp, &plane, &viewing);
    EXPECT_LT(cv::norm(cube.getCentroid(false)), 1e-5);
    EXPECT_NEAR(plane[3], 0, 1e-5);
}

} // namespace
} // namespace vendrill
