/*
 * Checks the motion capture files, the landmark weights for points off the surface and the
 * skeleton, using small synthetic geometry whose right answers can be worked out by hand. The file
 * tests write a resource folder and run the computation into a second temporary folder, then read
 * the results back from disk. The surface tests compute weights for the foot of a point first and
 * pass them on to be extended in place. The skeleton tests assemble a few marker vertices and two
 * eye spheres, then compare weights, node order and joint positions.
 */
#include "head_pipeline/MotionCaptureData.h"

#include "HeadTestMeshes.h"

#include "base/FileSystem.h"
#include "core/Mesh.h"
#include "fitting/LandmarksConverter.h"
#include "io/ModelFormats.h"
#include "io/PlyFiles.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>

namespace {

using head_test::makeSphere;
using head_test::TestMesh;
using test_support::TemporaryDirectory;

// Only vertices and faces are filled in, so the mesh has no texture; the comparison of the two
// landmark sets relies on that.
vendrill::Mesh toMesh(const TestMesh& test)
{
    vendrill::Mesh mesh;
    mesh.vertices = test.vertices;
    mesh.faces = test.faces;
    return mesh;
}

/// A resource folder whose landmarks are template vertices 0 to 67 and whose tracked part is the whole template.
class MotionCaptureFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        vendrill::makeDirectoryWithParents(resources / "motion_capture");
        // Landmark i is vertex i with weight 1, so a converted landmark can be compared directly
        // with a vertex of the same number.
        DecompositionCoeffs coeffs(68);
        for (size_t i = 0; i < coeffs.size(); ++i)
            coeffs[i] = {{int(i), 1.f}};
        saveDecompositionCoeffs(resources / "motion_capture/facial_landmarks.bin", coeffs);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its template.
        ASSERT_TRUE(quillet::saveModel(resources / "motion_capture/motion_capture_submesh.ply", &templ.vertices,
                                       nullptr, &templ.faces, nullptr, "", nullptr, nullptr, nullptr,
                                       vendrill::PhysicalUnits::meters, false));
    }

    TemporaryDirectory resources;
    TemporaryDirectory output;
    // Members are initialised in order of declaration: this one takes the path of `resources` and
    // must stay below it.
    const vendrill::InstalledResources served{resources.path()};
    // The sphere has 2 + 24 x 15 = 362 vertices, so landmark indices 0 to 67 exist; they cover the
    // top pole, two full rings and part of the third.
    const TestMesh templ = makeSphere({0, 0, 0}, 0.1f, 24, 16); // 720 faces
};

TEST_F(MotionCaptureFiles, LandmarksAndTrackedPartIndexTheHead)
{
    // The head repeats the template's sphere exactly, so a template vertex and the head vertex of
    // the same number coincide.
    const vendrill::Mesh head = toMesh(makeSphere({0, 0, 0}, 0.1f, 24, 16));
    // The sphere has 720 faces: a limit of 1000 is not reached, and 0 stands for no limit, not for
    // an empty mesh. Only 200 calls for a reduction.
    const struct {
        size_t limit;
        size_t most;
    } limits[] = {{1000, 720}, {0, 720}, {200, 200}};
    for (const auto& [limit, most] : limits) {
        // The runs write to the same folder, so the landmark files read after the loop come from
        // the last one, with limit 200.
        vendrill::computeDataForMotionCapture(toMesh(templ), head, output.path(), limit, 2);
        std::vector<cv::Point3f> vertices;
        vendrill::Faces faces;
        ASSERT_TRUE(quillet::loadModelFromBinPLY(output / "motion_capture_submesh.ply", &vertices, nullptr, &faces,
                                                 nullptr, nullptr, nullptr, nullptr));
        // Reducing the faces must leave the vertex list whole, since the faces that remain index
        // the head's own vertices.
        EXPECT_EQ(vertices.size(), head.vertices.size());
        EXPECT_LE(faces.size(), most) << limit;
        // The lower bound catches a reduction that goes too far: for a limit of 200 the count must
        // lie between 181 and 200, for 720 between 649 and 720.
        EXPECT_GT(faces.size(), most * 9 / 10) << limit;
        for (const auto& face : faces)
            for (const size_t v : face)
                ASSERT_LT(v, head.vertices.size());
    }

    const LandmarksConverter converter(output / "facial_landmarks.bin");
    std::vector<cv::Point3f> landmarks;
    converter.convertLandmarks(head.vertices, landmarks);
    ASSERT_EQ(landmarks.size(), 68u);
    EXPECT_LT(cv::norm(landmarks[10] - head.vertices[10]), 1e-5);
    // An untextured head gives the network nothing to read: the nod set keeps the same points.
    std::vector<cv::Point3f> nods;
    LandmarksConverter(output / "facial_landmarks_nods.bin").convertLandmarks(head.vertices, nods);
    ASSERT_EQ(nods.size(), 68u);
    for (size_t k = 0; k < nods.size(); ++k)
        if (std::isfinite(landmarks[k].x) || std::isfinite(nods[k].x)) {
            // Points lost in both sets are passed over. If just one is lost the distance is NaN,
            // the comparison is false and the check fails.
            EXPECT_LT(cv::norm(nods[k] - landmarks[k]), 1e-6) << k;
        }
}

TEST_F(MotionCaptureFiles, NoFolderWritesNothingAndAMissingResourceThrows)
{
    const vendrill::Mesh head = toMesh(templ);
    vendrill::computeDataForMotionCapture(head, head, "", 1000, 2);
    std::vector<std::string> files;
    vendrill::listFilesInDirectory(output.path(), files);
    EXPECT_TRUE(files.empty());

    std::remove((resources / "motion_capture/motion_capture_submesh.ply").c_str());
    EXPECT_ANY_THROW(vendrill::computeDataForMotionCapture(head, head, output.path(), 1000, 2));
    EXPECT_ANY_THROW(vendrill::computeDataForMotionCapture(head, head, output / "missing/folder", 1000, 2));
}

/// Converts with a converter of the given coefficients.
std::vector<cv::Point3f> pointsOf(const DecompositionCoeffs& coeffs, const std::vector<cv::Point3f>& vertices)
{
    LandmarksConverter converter{std::string()};
    converter.decompositionCoeffs = coeffs;
    std::vector<cv::Point3f> points;
    converter.convertLandmarks(vertices, points);
    return points;
}

// Points off a sphere of 10 cm, out and in along its normal, and one on a face. Weights that sum to 1 follow any affine
// motion of the vertices exactly, so the turned, stretched and shifted sphere carries each point along.
TEST(OffTheSurface, CoefficientsGiveThePointsThemselvesAndMoveWithTheSkin)
{
    const cv::Point3f centre(0.01f, 0.02f, 0.03f);
    const TestMesh sphere = makeSphere(centre, 0.1f, 24, 16);
    std::vector<cv::Point3f> points;
    // Dividing by the direction's length puts the point at exactly 0.1 + off from the centre: 10.4
    // cm, 9.8 cm and 10.05 cm.
    for (const auto& [direction, off] :
         {std::pair{cv::Point3f(0.3f, 0.5f, 0.8f), 0.004f}, std::pair{cv::Point3f(-0.9f, 0.1f, 0.4f), -0.002f},
          std::pair{cv::Point3f(0.2f, -0.7f, -0.6f), 0.0005f}})
        points.push_back(centre + direction * ((0.1f + off) / static_cast<float>(cv::norm(direction))));
    const std::vector<size_t>& face = sphere.faces[100];
    // The centroid of a face lies in its plane, so the three corner weights already reproduce it
    // and nothing needs extending.
    points.push_back((sphere.vertices[face[0]] + sphere.vertices[face[1]] + sphere.vertices[face[2]]) / 3);
    // A lost landmark: it has to come through both calls with no coefficients and without
    // disturbing its neighbours.
    points.push_back(cv::Point3f(NAN, 0, 0));
    DecompositionCoeffs coeffs;
    computeDecompositionCoeffs(sphere.vertices, sphere.faces, points, coeffs);
    // The next call changes `coeffs` in place, so the weights of the feet are copied first for the
    // comparisons below.
    const DecompositionCoeffs feet = coeffs;
    vendrill::reachOffTheSurface(sphere.vertices, sphere.faces, points, coeffs);

    cv::Matx33f turn;
    cv::Rodrigues(cv::Vec3f(0.3f, -0.2f, 0.5f), turn);
    const cv::Matx33f affine = turn * cv::Matx33f(1.2f, 0.1f, 0, 0, 0.9f, 0, 0.05f, 0, 1.1f);
    const cv::Point3f shift(0.2f, -0.1f, 0.4f);
    std::vector<cv::Point3f> moved;
    for (const cv::Point3f& v : sphere.vertices)
        moved.push_back(affine * v + shift);
    const std::vector<cv::Point3f> found = pointsOf(coeffs, sphere.vertices);
    const std::vector<cv::Point3f> carried = pointsOf(coeffs, moved);
    // Index 4 is the NaN point, which has no position to compare and is checked on its own below.
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_LT(cv::norm(found[k] - points[k]), 1e-5);
        EXPECT_LT(cv::norm(carried[k] - (affine * points[k] + shift)), 1e-5);
        float sum = 0, largest = 0;
        for (const auto& [vertex, weight] : coeffs[k]) {
            sum += weight;
            largest = std::max(largest, std::abs(weight));
        }
        // The sum matters for the shift: at 0.99 the carried point would miss 1% of a shift about
        // 46 cm long, some 4.6 mm, far beyond the tolerance.
        EXPECT_NEAR(sum, 1, 1e-5);
        // The patch about the foot is curved enough for millimetres: no weight beyond a vertex's own.
        EXPECT_LE(largest, 1.f);
    }
    // The foot of the point 4 mm out lies more than 3 mm from it: the weights did move it.
    EXPECT_GT(cv::norm(pointsOf(feet, sphere.vertices)[0] - points[0]), 0.003);
    EXPECT_EQ(coeffs[3], feet[3]) << "a point on the surface keeps its three weights";
    EXPECT_TRUE(coeffs[4].empty());

    vendrill::Faces broken = sphere.faces;
    // The vertex count is the first index out of range: with 362 vertices the last valid one is
    // 361.
    broken[0][1] = sphere.vertices.size();
    EXPECT_ANY_THROW(vendrill::reachOffTheSurface(sphere.vertices, broken, points, coeffs));
}

// Over a flat square no weights reach off its plane: the point keeps its foot.
TEST(OffTheSurface, AFlatPatchKeepsTheFoot)
{
    // All four corners have z = 0, so any weighted sum of them does too, and the 2 mm height
    // cannot be reached. The foot (0.004, 0.003, 0) lies in the first triangle with weights 0.6,
    // 0.1 and 0.3.
    const std::vector<cv::Point3f> square{{0, 0, 0}, {0.01f, 0, 0}, {0.01f, 0.01f, 0}, {0, 0.01f, 0}};
    const vendrill::Faces faces{{0, 1, 2}, {0, 2, 3}};
    const std::vector<cv::Point3f> above{{0.004f, 0.003f, 0.002f}};
    DecompositionCoeffs coeffs;
    computeDecompositionCoeffs(square, faces, above, coeffs);
    const DecompositionCoeffs feet = coeffs;
    vendrill::reachOffTheSurface(square, faces, above, coeffs);
    EXPECT_EQ(coeffs, feet);
}

/// Points given in the tilted frame in which the skeleton measures its levels.
cv::Point3f untilted(cv::Point3f p)
{
    // The tilt turns about x alone, so x stays as given; the inverse is applied here so that
    // tilting the result gives `p` back.
    PoseRT tilt;
    tilt.setRvec(-0.4, 0, 0);
    cv::Point3f out;
    project3dPoints(p, tilt.inv(), out);
    return out;
}

// The least a head needs for rigging: six marker vertices at known levels, a template with two
// meaningful points, and eyes added by the test. The marker vertices belong to no face, so the
// eyes are the only connected surfaces.
struct SkeletonHead {
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    // 2478 is the smallest size for which index 2477 exists.
    std::vector<cv::Point3f> templateVertices = std::vector<cv::Point3f>(2478, cv::Point3f(0, 0, 0));

    SkeletonHead()
    {
        // These two set the levels: the head at y = 0.1 and the chest at y = -0.1 in the tilted
        // frame, with the neck expected at 0, halfway between.
        templateVertices[2309] = untilted({0, 0.1f, 0});
        templateVertices[2477] = untilted({0, -0.1f, 0});
        // Neck level, between neck and head, head level, above it, chest level, below it.
        for (const float y : {0.f, 0.05f, 0.1f, 0.2f, -0.1f, -0.3f})
            vertices.push_back(untilted({0.05f, y, 0}));
    }
    void addEye(float x)
    {
        // The eye is placed directly in the head's own frame, without the tilt, which is why the
        // test can compare its joint with the bare centre.
        const TestMesh eye = makeSphere({x, 0.15f, 0.05f}, 0.012f, 20, 22); // 840 faces
        // Taken before the insertion, this is the number of the eye's first vertex. The first eye
        // starts at 6 and has 422 vertices, so the second starts at 428.
        const size_t offset = vertices.size();
        vertices.insert(vertices.end(), eye.vertices.begin(), eye.vertices.end());
        for (std::vector<size_t> face : eye.faces) {
            for (size_t& v : face)
                v += offset;
            faces.push_back(face);
        }
    }
};

TEST(Skeleton, LevelsWeightsEyesAndNodes)
{
    SkeletonHead head;
    head.addEye(0.03f);
    head.addEye(-0.03f);
    // The nodes for root, mesh and skeleton exist beforehand; the five joints are expected after
    // them.
    std::vector<vendrill::Node> nodes(3);
    std::vector<cv::Vec4i> indices;
    std::vector<cv::Vec4f> weights;
    vendrill::computeSkeleton(head.vertices, head.faces, head.templateVertices, nodes, indices, weights);

    ASSERT_EQ(weights.size(), head.vertices.size());
    // Slots are chest, neck and head. At y = 0.05, halfway from neck to head, the weight splits
    // evenly; beyond the head and chest levels it stays wholly with the nearer joint.
    const cv::Vec4f expected[] = {{0, 1, 0, 0}, {0, 0.5f, 0.5f, 0}, {0, 0, 1, 0},
                                  {0, 0, 1, 0}, {1, 0, 0, 0},       {1, 0, 0, 0}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_LT(cv::norm(weights[i] - expected[i]), 1e-5) << i;
        EXPECT_EQ(indices[i], cv::Vec4i(0, 1, 2, 0));
    }
    // Vertex 6 is the first of the eye at x = 0.03 and the last vertex belongs to the one at x =
    // -0.03. Joint numbers count from the chest, so joint 3 is node 6, the left eye, and joint 4
    // is node 7.
    EXPECT_EQ(indices[6], cv::Vec4i(3, 0, 0, 0));
    EXPECT_EQ(weights[6], cv::Vec4f(1, 0, 0, 0));
    EXPECT_EQ(indices.back(), cv::Vec4i(4, 0, 0, 0));

    const std::vector<std::string> names{"root", "mesh", "skeleton", "chest", "neck", "head", "eyeLeft", "eyeRight"};
    ASSERT_EQ(nodes.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(nodes[i].name, names[i]);
        EXPECT_EQ(nodes[i].isJoint, i >= 3);
    }
    EXPECT_EQ(nodes[0].children, (std::vector<int>{1, 2}));
    EXPECT_EQ(nodes[2].children, std::vector<int>{3});
    EXPECT_EQ(nodes[5].children, (std::vector<int>{6, 7}));
    EXPECT_EQ(nodes[1].mesh, 0);
    EXPECT_EQ(nodes[1].skin, 0);

    // Local translations add up to each joint's position, which the inverse bind undoes.
    const auto translation = [](const PoseRT& pose) {
        const cv::Mat t = pose.getTvec();
        return cv::Point3d(t.at<double>(0), t.at<double>(1), t.at<double>(2));
    };
    // Each pose is relative to its parent, so the chain from chest through neck to head has to be
    // summed.
    const cv::Point3d headPosition =
        translation(nodes[3].pose) + translation(nodes[4].pose) + translation(nodes[5].pose);
    EXPECT_LT(cv::norm(headPosition - cv::Point3d(untilted({0, 0.1f, 0}))), 1e-6);
    EXPECT_LT(cv::norm(headPosition + translation(nodes[5].inverseBindPose)), 1e-6);
    const cv::Point3d leftEye = headPosition + translation(nodes[6].pose);
    EXPECT_LT(cv::norm(leftEye - cv::Point3d(0.03, 0.15, 0.05)), 1e-6);
}

TEST(Skeleton, RefusesHeadsItCannotRig)
{
    std::vector<vendrill::Node> nodes;
    std::vector<cv::Vec4i> indices;
    std::vector<cv::Vec4f> weights;
    const auto refuses = [&](const SkeletonHead& head) {
        EXPECT_ANY_THROW(
            vendrill::computeSkeleton(head.vertices, head.faces, head.templateVertices, nodes, indices, weights));
    };
    SkeletonHead noEyes;
    refuses(noEyes);
    // Two eyes are not enough: both have positive x here, so the right side has none.
    SkeletonHead twoLeft;
    twoLeft.addEye(0.03f);
    twoLeft.addEye(0.04f);
    refuses(twoLeft);
    SkeletonHead shortTemplate;
    shortTemplate.addEye(0.03f);
    shortTemplate.addEye(-0.03f);
    // Cutting to 2400 keeps point 2309 but drops 2477, so just one of the two levels can be read.
    shortTemplate.templateVertices.resize(2400);
    refuses(shortTemplate);
    SkeletonHead noNeck;
    noNeck.vertices = {untilted({0.05f, 0.3f, 0})};
    refuses(noNeck);
    SkeletonHead upsideDown;
    std::swap(upsideDown.templateVertices[2309], upsideDown.templateVertices[2477]);
    refuses(upsideDown);
}

} // namespace
