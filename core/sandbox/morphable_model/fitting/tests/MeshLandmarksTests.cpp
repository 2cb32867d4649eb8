#include "fitting/MeshLandmarks.h"

#include "TestShapes.h"
#include "core/ClosestPointFinder.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(MeshLandmarks, TableLandmarksOnTheTemplateTopology)
{
    const Shape head = makeIcosphere(5, 0.1f); // 20480 faces: more than any row of the first column names
    std::vector<cv::Point3f> landmarks;
    mesh2landmarks_new(head.vertices, head.faces, landmarks, false, false);
    ASSERT_EQ(landmarks.size(), 68u);
    for (size_t i : {0u, 7u, 9u, 16u}) {
        EXPECT_TRUE(std::isnan(landmarks[i].x)) << "placeholders never look like a landmark, row " << i;
        EXPECT_EQ(landmarks[i].y, 0.0f);
    }
    for (size_t i : {8u, 17u, 26u})
        EXPECT_TRUE(std::isnan(landmarks[i].x) && !std::isnan(landmarks[i].y)) << i;
    EXPECT_EQ(landmarks[31], head.vertices[head.faces[3984][2]]);
    EXPECT_EQ(landmarks[32], head.vertices[head.faces[4188][1]]);

    mesh2landmarks_new(head.vertices, head.faces, landmarks, true, false);
    EXPECT_FALSE(std::isnan(landmarks[8].x));
    // A smaller mesh lacks some of the named faces: those rows have no place.
    const Shape small = makeIcosphere(4, 0.1f);
    mesh2landmarks_new(small.vertices, small.faces, landmarks, true, false);
    EXPECT_TRUE(std::isnan(landmarks[17].x));
    EXPECT_EQ(landmarks[17].y, 0.0f);
    EXPECT_FALSE(std::isnan(landmarks[31].x));
}

TEST(MeshLandmarks, MarkConnectedFacesKeepsTheFirstLargestPatch)
{
    // Three strips of two triangles, the last larger; the first two equal.
    const std::vector<std::vector<size_t>> faces = {{0, 1, 2},  {1, 3, 2},   {4, 5, 6},    {5, 7, 6},
                                                    {8, 9, 10}, {9, 11, 10}, {10, 11, 12}, {20, 21, 22}};
    std::vector<uint8_t> flags = {255, 255, 255, 255, 0, 0, 0, 255};
    markConnectedFaces(faces, flags, 255, 1);
    EXPECT_EQ(flags, (std::vector<uint8_t>{255, 255, 1, 1, 0, 0, 0, 1}));
    std::vector<uint8_t> none(faces.size(), 3);
    markConnectedFaces(faces, none, 255, 1);
    EXPECT_EQ(none, std::vector<uint8_t>(faces.size(), 3));
}

class RenderedLandmarks : public testing::Test {
protected:
    void SetUp() override { vendrill::ResourceManager::initializeResourceManager(manager_); }
    void TearDown() override { vendrill::ResourceManager::cleanResourceManager(manager_.get()); }
    std::shared_ptr<vendrill::ResourceManager> manager_ = std::make_shared<vendrill::ResourceManagerFilesystem>(
        FACE_RESOURCES,
        std::make_unique<vendrill::ResourcePolicyEncrypted>(true, std::make_unique<vendrill::ResourceEncryptor>()));
};

TEST_F(RenderedLandmarks, LandmarksLieOnTheMeshOrHaveNoPlace)
{
    // A faceless head: the network runs on the centred square, and every landmark is on the head or off the picture.
    const Shape sphere = makeIcosphere(4, 0.1f);
    vendrill::Mesh head;
    head.vertices = sphere.vertices;
    head.faces = sphere.faces;
    head.parametrization.texture = cv::Mat(4, 4, CV_8UC3, cv::Scalar(150, 170, 200));
    head.parametrization.uvMapping.assign(head.faces.size(), std::vector<cv::Point2d>(3, cv::Point2d(2, 2)));
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 600, 0, 160, 0, 600, 120, 0, 0, 1);
    const PinholeCamera camera(K, cv::Mat(), PoseRT(), cv::Size(320, 240));
    PoseRT pose;
    pose.getTvec().at<double>(2) = 0.6;
    vendrill::FaceDetectorCNN detector(true);
    vendrill::DANV2Inference network(true);
    std::vector<cv::Point3f> landmarks;
    cv::Rect rect;
    cv::Mat rendering;
    std::vector<cv::Point2f> points;
    getMeshLandmarks(head, pose, camera, detector, network, landmarks, true, &rect, &rendering, &points);
    ASSERT_EQ(landmarks.size(), 68u);
    EXPECT_EQ(points.size(), 68u);
    EXPECT_EQ(rendering.size(), rect.size());
    const ClosestPointFinder finder(head.vertices, head.faces);
    size_t onMesh = 0;
    for (const cv::Point3f& p : landmarks) {
        if (std::isnan(p.x)) {
            EXPECT_TRUE(std::isnan(p.y) && std::isnan(p.z));
            continue;
        }
        EXPECT_LT(cv::norm(finder.getClosestPoint(p) - p), 1e-5);
        ++onMesh;
    }
    EXPECT_GT(onMesh, 30u);
}

} // namespace
