/*
 * The landmark tables, the patch marking, the box selection, the selection transfer through PLY
 * files and the rendered detection each get a test here, most of them on icospheres or tiny
 * hand-written meshes. The table functions name a landmark by face index and corner, so an
 * expected position can be read straight from the mesh. A row without a place stays in the list
 * with NaN in x, which keeps 68 rows in fixed positions. The rendered test alone needs installed
 * resources, and its fixture holds them for as long as the detector and network live.
 */
#include "fitting/MeshLandmarks.h"

#include "TestShapes.h"
#include "core/ClosestPointFinder.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "io/PlyFiles.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A row is in one of three states: a placeholder, a landmark that depends on the first flag, or a
// landmark that is there either way. The placeholder has NaN in x and exactly 0 in y, so a caller
// has to test x to tell whether a row has a place.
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
    // With the first flag off these rows have no place either; y is still a number, so a test of y
    // alone would take them for landmarks.
    for (size_t i : {8u, 17u, 26u})
        EXPECT_TRUE(std::isnan(landmarks[i].x) && !std::isnan(landmarks[i].y)) << i;
    // Exact equality holds because a landmark is a copy of a mesh vertex: row 31 is corner 2 of
    // face 3984, with no averaging or projection.
    EXPECT_EQ(landmarks[31], head.vertices[head.faces[3984][2]]);
    EXPECT_EQ(landmarks[32], head.vertices[head.faces[4188][1]]);

    mesh2landmarks_new(head.vertices, head.faces, landmarks, true, false);
    EXPECT_FALSE(std::isnan(landmarks[8].x));
    // A smaller mesh lacks some of the named faces: those rows have no place.
    const Shape small = makeIcosphere(4, 0.1f);
    // Level 4 has 20 * 4^4 = 5120 faces. Faces 3984 and 4188 still exist, so row 31 keeps its
    // place, while row 17 names a face past the end and must become a NaN row instead of reading
    // out of range.
    mesh2landmarks_new(small.vertices, small.faces, landmarks, true, false);
    EXPECT_TRUE(std::isnan(landmarks[17].x));
    EXPECT_EQ(landmarks[17].y, 0.0f);
    EXPECT_FALSE(std::isnan(landmarks[31].x));
}

// Only faces that carry the searched flag form patches. The largest patch keeps its flag and the
// other flagged faces get the replacement value; faces with a different flag are left as they are.
TEST(MeshLandmarks, MarkConnectedFacesKeepsTheFirstLargestPatch)
{
    // Three strips of two triangles, the last larger; the first two equal.
    const std::vector<std::vector<size_t>> faces = {{0, 1, 2},  {1, 3, 2},   {4, 5, 6},    {5, 7, 6},
                                                    {8, 9, 10}, {9, 11, 10}, {10, 11, 12}, {20, 21, 22}};
    // Faces 0-1 and 2-3 tie at two faces each, so the first pair keeps 255 and the second becomes
    // 1, as does the lone face 7. The strip of three is larger, but its flag is 0 and it does not
    // compete.
    std::vector<uint8_t> flags = {255, 255, 255, 255, 0, 0, 0, 255};
    markConnectedFaces(faces, flags, 255, 1);
    EXPECT_EQ(flags, (std::vector<uint8_t>{255, 255, 1, 1, 0, 0, 0, 1}));
    // Without a single face of flag 255 there is no largest patch, and the flags must come back
    // unchanged.
    std::vector<uint8_t> none(faces.size(), 3);
    markConnectedFaces(faces, none, 255, 1);
    EXPECT_EQ(none, std::vector<uint8_t>(faces.size(), 3));
}

TEST(MeshLandmarks, EarlierTableDropsNoseAndLipsToo)
{
    const Shape head = makeIcosphere(5, 0.1f);
    std::vector<cv::Point3f> earlier, newer;
    mesh2landmarks(head.vertices, head.faces, earlier, true, false);
    mesh2landmarks_new(head.vertices, head.faces, newer, true, false);
    ASSERT_EQ(earlier.size(), 68u);
    for (size_t i = 0; i < 68; ++i) {
        const bool differs = (i >= 31 && i <= 35) || (i >= 60 && i <= 67);
        // Rows without a place in the newer table are skipped, since NaN compares unequal even to
        // itself.
        if (!differs && !std::isnan(newer[i].x)) {
            EXPECT_EQ(earlier[i], newer[i]) << i;
        }
    }
    EXPECT_TRUE(std::isnan(earlier[60].x) && earlier[60].y == 0) << "a placeholder row in the earlier table";
    EXPECT_NE(earlier[33], newer[33]);
    // With the flag off this table also empties rows 31, 35, 61 and 67, whereas the newer one
    // still gives row 31 a place. Row 36 stays in both settings.
    mesh2landmarks(head.vertices, head.faces, earlier, false, false);
    for (size_t i : {8u, 17u, 26u, 31u, 35u, 61u, 67u})
        EXPECT_TRUE(std::isnan(earlier[i].x)) << i;
    EXPECT_FALSE(std::isnan(earlier[36].x));
    EXPECT_THROW(mesh2landmarks(std::string("/nonexistent/head.ply"), earlier, false, false), std::exception);
}

// A face survives only if its three vertices lie in the box. The kept vertices are renumbered in
// their old order, and the texture rows follow their faces.
TEST(MeshLandmarks, SelectFacesInBoundingBoxKeepsWholeFacesInside)
{
    // Vertex 3 lies outside the box and vertex 4 has a NaN, which is inside no box, so faces 1 and
    // 2 go. Vertex 5 moves up to index 3, which turns face {1, 5, 2} into {1, 3, 2}.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 2, 0}, {nan, 0, 0}, {1, 1, 0}};
    const std::vector<std::vector<size_t>> faces = {{0, 1, 2}, {1, 3, 2}, {0, 4, 1}, {1, 5, 2}};
    // One point per face is enough here: it labels the row, so the result shows that rows 0 and 3
    // were the ones carried over.
    const std::vector<std::vector<cv::Point2d>> uv = {{{0, 0}}, {{1, 1}}, {{2, 2}}, {{3, 3}}};
    std::vector<cv::Point3f> outVertices;
    std::vector<std::vector<size_t>> outFaces;
    std::vector<std::vector<cv::Point2d>> outUv;
    // The box ends exactly on (1, 1, 0): bounds belong to it.
    selectFacesInBoundingBox(vertices, faces, &uv, outVertices, outFaces, &outUv, {0, 0, 0}, {1, 1, 0});
    EXPECT_EQ(outVertices, (std::vector<cv::Point3f>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
    EXPECT_EQ(outFaces, (std::vector<std::vector<size_t>>{{0, 1, 2}, {1, 3, 2}}));
    EXPECT_EQ(outUv, (std::vector<std::vector<cv::Point2d>>{{{0, 0}}, {{3, 3}}}));
    // Texture rows passed in need somewhere to go, and there must be one row for each face; both
    // calls below break one of these rules.
    EXPECT_THROW(selectFacesInBoundingBox(vertices, faces, &uv, outVertices, outFaces, nullptr, {0, 0, 0}, {1, 1, 0}),
                 std::exception);
    const std::vector<std::vector<cv::Point2d>> shortUv(2);
    EXPECT_THROW(
        selectFacesInBoundingBox(vertices, faces, &shortUv, outVertices, outFaces, &outUv, {0, 0, 0}, {1, 1, 0}),
        std::exception);
}

// The selection marks vertices of the source, the marks pass to the target, and the target keeps
// the faces whose vertices are all marked. Both ways of passing the marks are covered: by index
// for equal vertex counts, by position otherwise.
TEST(MeshLandmarks, TransferSelectionCutsTheTargetToTheMarkedPart)
{
    test_support::TemporaryDirectory folder;
    const Shape grid = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 0, 0}, {2, 1, 0}},
                        {{0, 1, 2}, {1, 3, 2}, {1, 4, 3}, {4, 5, 3}}};
    const std::vector<float> weights = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    // The weights come last and may be null; only the target carries them, to show that they are
    // cut together with the vertices.
    const auto save = [&](const std::string& name, const std::vector<cv::Point3f>& vertices,
                          const std::vector<std::vector<size_t>>& faces, const std::vector<float>* w) {
        quillet::saveModelToBinPLY(folder / name, &vertices, nullptr, &faces, nullptr, "", nullptr, nullptr, nullptr,
                                   vendrill::PhysicalUnits(1), false, nullptr, w);
    };
    // The selection holds the left square; the source is the target moved, so the match goes by index.
    save("selection.ply", {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}, {1, 1, 5}}, {{0, 1, 2}}, nullptr);
    std::vector<cv::Point3f> moved = grid.vertices;
    for (cv::Point3f& p : moved)
        p.z = 5;
    save("source.ply", moved, grid.faces, nullptr);
    save("target.ply", grid.vertices, grid.faces, &weights);
    transferSelectionApp(folder / "selection.ply", folder / "source.ply", folder / "target.ply", folder / "out.ply");
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<float> outWeights;
    vendrill::PhysicalUnits units{};
    ASSERT_TRUE(quillet::loadModelFromBinPLY(folder / "out.ply", &vertices, nullptr, &faces, nullptr, nullptr, nullptr,
                                             &units, nullptr, &outWeights));
    EXPECT_EQ(faces.size(), 2u);
    EXPECT_EQ(vertices.size(), 4u);
    EXPECT_EQ(outWeights, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));

    // A source of another size: target vertices without a twin there are kept, the rest go by the selection.
    save("source.ply", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{0, 1, 2}}, nullptr);
    // Target vertices 0 and 1 have twins that are selected, and vertex 4 at (2, 0, 0) has a twin
    // that is not. Vertices 2, 3 and 5 have no twin. Dropping vertex 4 removes faces {1, 4, 3} and
    // {4, 5, 3}. The point (9, 9, 9) matches nothing in the source.
    save("selection.ply", {{0, 0, 0}, {1, 0, 0}, {9, 9, 9}}, {{0, 1, 2}}, nullptr);
    transferSelectionApp(folder / "selection.ply", folder / "source.ply", folder / "target.ply", folder / "out.ply");
    ASSERT_TRUE(quillet::loadModelFromBinPLY(folder / "out.ply", &vertices, nullptr, &faces, nullptr, nullptr, nullptr,
                                             &units, nullptr, &outWeights));
    EXPECT_EQ(faces.size(), 2u) << "the faces on (2, 0, 0) go";
    EXPECT_EQ(outWeights.size(), vertices.size());
}

class RenderedLandmarks : public testing::Test {
protected:
    // As a fixture member this is built before the test body runs and destroyed after the body's
    // locals, so it outlives the detector and the network.
    const vendrill::InstalledResources served_ = vendrill::InstalledResources::enciphered(FACE_RESOURCES);
};

TEST_F(RenderedLandmarks, LandmarksLieOnTheMeshOrHaveNoPlace)
{
    // A faceless head: the network runs on the centred square, and every landmark is on the head or off the picture.
    const Shape sphere = makeIcosphere(4, 0.1f);
    vendrill::Mesh head;
    head.vertices = sphere.vertices;
    head.faces = sphere.faces;
    head.parametrization.texture = cv::Mat(4, 4, CV_8UC3, cv::Scalar(150, 170, 200));
    // Each corner points at the middle of a one-coloured texture, so the rendering has no facial
    // features to detect.
    head.parametrization.uvMapping.assign(head.faces.size(), std::vector<cv::Point2d>(3, cv::Point2d(2, 2)));
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 600, 0, 160, 0, 600, 120, 0, 0, 1);
    const PinholeCamera camera(K, cv::Mat(), PoseRT(), cv::Size(320, 240));
    // At 0.6 m and a focal length of 600 the sphere of radius 0.1 spans about 100 pixels around
    // (160, 120), so it fits into the 240 rows.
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
        // A missing landmark is NaN in all three coordinates here, unlike the placeholder rows of
        // the tables with their y of 0.
        if (std::isnan(p.x)) {
            EXPECT_TRUE(std::isnan(p.y) && std::isnan(p.z));
            continue;
        }
        EXPECT_LT(cv::norm(finder.getClosestPoint(p) - p), 1e-5);
        ++onMesh;
    }
    // Without this count the loop would also pass if each landmark were NaN.
    EXPECT_GT(onMesh, 30u);
}

} // namespace
