/*
 * Checks the mesh class as a whole: how its members travel through copies, moves, merges, subsets
 * and poses, how adjacency and centroids are derived, and what a save and load keeps.
 * fullySetSquare gives a mesh with its members filled in, so data lost on the way shows up, and
 * expectSameMembers does the comparing. Per-vertex and per-face lists must stay in step with
 * vertices and faces, and the adjacency tables must be rebuilt when the faces change. The
 * MeshFiles tests work in a temporary directory.
 */
#include "core/Mesh.h"

#include "base/Check.h"
#include "core/MeshAdjacency.h"
#include "core/MeshMeasures.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <fstream>

namespace vendrill {
namespace {

/// Two triangles sharing the edge (1, 2) of a unit square, with every member of the mesh set.
Mesh fullySetSquare()
{
    Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    mesh.verticesNormals.assign(4, cv::Point3f(0, 0, 1));
    mesh.faces = {{0, 1, 2}, {2, 1, 3}};
    mesh.parametrization.texture = cv::Mat(4, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    // The mapping is in pixels: the texture has 4 rows and 8 columns, so x reaches 7 and y reaches
    // 3.
    mesh.parametrization.uvMapping = {{{0, 0}, {7, 0}, {0, 3}}, {{0, 3}, {7, 0}, {7, 3}}};
    // Face 1 belongs to no patch, which noIndex marks.
    mesh.parametrization.faceIndex2patchIndex = {0, noIndex};
    Patch patch;
    patch.patchImage = cv::Mat(2, 2, CV_8UC1, cv::Scalar(9));
    patch.imageIndex = 2;
    mesh.parametrization.patches = {patch};
    mesh.parametrization.camera.setIntrinsicParameters(10, 10, 4, 2);
    // These two derive their tables from the faces, so they must come after the face list is set.
    mesh.fillVertex2faces();
    mesh.findEdgesFast(false);
    mesh.verticesColors = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
    mesh.verticesWeights = {0.1f, 0.2f, 0.3f, 0.4f};
    mesh.texturesFilenames = {"skin.png", "eyes.png"};
    mesh.facesTextureIndices = {0, 1};
    mesh.needEncryption = true;
    mesh.physicalUnits = PhysicalUnits::millimeters;
    mesh.additionalTextures["normals"] = cv::Mat(2, 2, CV_8UC3, cv::Scalar(5));
    mesh.blendshapes["smile"] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    return mesh;
}

// Compares member by member, so a member added to Mesh needs a line here and a value in
// fullySetSquare, or its loss would go unnoticed. Textures are compared by size and the camera by
// its element count, not by content.
void expectSameMembers(const Mesh& actual, const Mesh& expected)
{
    EXPECT_EQ(actual.vertices, expected.vertices);
    EXPECT_EQ(actual.verticesNormals, expected.verticesNormals);
    EXPECT_EQ(actual.faces, expected.faces);
    EXPECT_EQ(actual.parametrization.uvMapping, expected.parametrization.uvMapping);
    EXPECT_EQ(actual.parametrization.texture.size(), expected.parametrization.texture.size());
    EXPECT_EQ(actual.parametrization.faceIndex2patchIndex, expected.parametrization.faceIndex2patchIndex);
    // A failed ASSERT leaves just this helper, not the calling test. It has to stop here because
    // the sizes must agree before patches are used.
    ASSERT_EQ(actual.parametrization.patches.size(), expected.parametrization.patches.size());
    EXPECT_EQ(actual.parametrization.camera.cameraMatrix.total(), expected.parametrization.camera.cameraMatrix.total());
    EXPECT_EQ(actual.edges, expected.edges);
    EXPECT_EQ(actual.vertex2faces, expected.vertex2faces);
    EXPECT_EQ(actual.neighboringFaces, expected.neighboringFaces);
    EXPECT_EQ(actual.verticesColors, expected.verticesColors);
    EXPECT_EQ(actual.verticesWeights, expected.verticesWeights);
    EXPECT_EQ(actual.texturesFilenames, expected.texturesFilenames);
    EXPECT_EQ(actual.facesTextureIndices, expected.facesTextureIndices);
    EXPECT_EQ(actual.isWatertight, expected.isWatertight);
    EXPECT_EQ(actual.needEncryption, expected.needEncryption);
    EXPECT_EQ(actual.physicalUnits, expected.physicalUnits);
    EXPECT_EQ(actual.additionalTextures.size(), expected.additionalTextures.size());
    EXPECT_EQ(actual.blendshapes, expected.blendshapes);
}

TEST(Mesh, EveryMemberSurvivesCopyMoveAndSwap)
{
    const Mesh source = fullySetSquare();
    const Mesh copied(source);
    expectSameMembers(copied, source);
    Mesh assigned;
    assigned = source;
    expectSameMembers(assigned, source);

    Mesh moved(std::move(assigned));
    expectSameMembers(moved, source);
    Mesh moveAssigned;
    moveAssigned = std::move(moved);
    expectSameMembers(moveAssigned, source);

    Mesh other;
    other.vertices = {{5, 5, 5}};
    // Keeping a copy allows both directions of the swap to be checked.
    const Mesh otherBefore = other;
    other.swap(moveAssigned);
    expectSameMembers(other, source);
    expectSameMembers(moveAssigned, otherBefore);

    // Textures are shared, patches are deep.
    cv::Mat sharedTexture = copied.parametrization.texture;
    sharedTexture.at<cv::Vec3b>(0, 0) = cv::Vec3b(200, 200, 200);
    EXPECT_EQ(source.parametrization.texture.at<cv::Vec3b>(0, 0), cv::Vec3b(200, 200, 200));
    EXPECT_NE(copied.parametrization.patches[0].patchImage.data, source.parametrization.patches[0].patchImage.data);
}

TEST(Mesh, ClearEmptiesPerVertexAndPerFaceData)
{
    Mesh mesh = fullySetSquare();
    mesh.clear();
    EXPECT_TRUE(mesh.vertices.empty() && mesh.faces.empty() && mesh.verticesNormals.empty());
    EXPECT_TRUE(mesh.verticesColors.empty() && mesh.verticesWeights.empty() && mesh.facesTextureIndices.empty());
    EXPECT_TRUE(mesh.blendshapes.empty() && mesh.edges.empty() && mesh.vertex2faces.empty());
    EXPECT_TRUE(mesh.parametrization.texture.empty() && mesh.parametrization.patches.empty());
    // A cleared camera has the image size (-1, -1), not (0, 0).
    EXPECT_EQ(mesh.parametrization.camera.imageSize, cv::Size(-1, -1));
    // File names, units and the encryption flag describe the mesh as a whole, and clear leaves
    // them alone.
    EXPECT_EQ(mesh.texturesFilenames.size(), 2u);
    EXPECT_EQ(mesh.physicalUnits, PhysicalUnits::millimeters);
    EXPECT_TRUE(mesh.needEncryption);
}

TEST(Mesh, AddMeshPadsAndDropsAttributes)
{
    Mesh first;
    first.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    first.faces = {{0, 1, 2}};
    first.verticesNormals.assign(3, cv::Point3f(0, 0, 1));
    first.verticesWeights = {1, 2, 3};
    first.blendshapes["a"] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
    Mesh second = first;
    second.blendshapes.clear();
    second.blendshapes["b"] = {{5, 5, 5}, {6, 6, 6}, {7, 7, 7}};
    // The two meshes now differ on purpose: normals and blendshape "a" exist in the first alone,
    // the mapping and "b" in the second alone, and weights in both.
    second.verticesNormals.clear();
    second.parametrization.uvMapping = {{{1, 1}, {2, 2}, {3, 3}}};

    first.addMesh(second);
    EXPECT_EQ(first.vertices.size(), 6u);
    // The indices of the added faces are shifted by the 3 vertices already present.
    EXPECT_EQ(first.faces[1], (std::vector<size_t>{3, 4, 5}));
    ASSERT_EQ(first.parametrization.uvMapping.size(), 2u);
    // The first mesh had no mapping, so its face is padded with zeros to keep one entry per face.
    // Normals are treated differently and dropped altogether.
    EXPECT_EQ(first.parametrization.uvMapping[0], std::vector<cv::Point2d>(3, cv::Point2d(0, 0)));
    EXPECT_EQ(first.parametrization.uvMapping[1][2], cv::Point2d(3, 3));
    EXPECT_TRUE(first.verticesNormals.empty()) << "only the first had normals";
    EXPECT_EQ(first.verticesWeights, (std::vector<float>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(first.blendshapes["a"][3], cv::Point3f(0, 0, 0)) << "the second mesh at rest";
    EXPECT_EQ(first.blendshapes["b"][0], cv::Point3f(0, 0, 0));
    // Indices 0 to 2 are the first mesh at rest, 3 to 5 the shape of the second, so index 5 is its
    // third point.
    EXPECT_EQ(first.blendshapes["b"][5], cv::Point3f(7, 7, 7));
}

TEST(Mesh, UvConversions)
{
    Mesh mesh;
    mesh.parametrization.uvMapping = {{{0.5, 0.5}}};
    cv::Mat texture(100, 200, CV_8UC3);
    // Setting a texture turns a relative mapping into pixels: 0.5 of 200 columns is 100, 0.5 of
    // 100 rows is 50.
    mesh.setTexture(texture);
    EXPECT_EQ(mesh.parametrization.uvMapping[0][0], cv::Point2d(100, 50));
    normalizeMapping(mesh.parametrization.uvMapping, texture);
    // Going back does not give exactly 0.5. The exact double is compared, so any change in the
    // arithmetic will show.
    EXPECT_EQ(mesh.parametrization.uvMapping[0][0].x, 0.4999999888241291);
    // A texture without columns has no width to divide by and is refused.
    EXPECT_THROW(normalizeMapping(mesh.parametrization.uvMapping, cv::Mat(5, 0, CV_8UC1)), CheckFailure);
}

TEST(Mesh, SubsetsFilterPerFaceDataAndRebuildAdjacency)
{
    const Mesh source = fullySetSquare();
    Mesh subset;
    // Taking faces keeps the four vertices and their indices, even vertex 0, which no face uses
    // any more. The per-face lists shrink to the entry of face 1.
    source.getMeshSubsetFromFaces(std::vector<size_t>{1}, subset);
    EXPECT_EQ(subset.vertices.size(), 4u);
    EXPECT_EQ(subset.faces, (std::vector<std::vector<size_t>>{{2, 1, 3}}));
    EXPECT_EQ(subset.facesTextureIndices, std::vector<int>{1});
    EXPECT_EQ(subset.parametrization.uvMapping[0], source.parametrization.uvMapping[1]);
    EXPECT_TRUE(subset.edges.empty());
    // There is still one list per face, but it is empty, since a lone triangle has no neighbour.
    EXPECT_EQ(subset.neighboringFaces, (std::vector<std::vector<size_t>>{{}}));
    EXPECT_FALSE(subset.isWatertight);

    Mesh compact;
    // Dropping vertex 0 renumbers 1, 2, 3 to 0, 1, 2, so the face {2, 1, 3} becomes {1, 0, 2}.
    // Colours, weights and blendshapes must drop the same entry.
    subset.removeUnreferencedVertices(compact);
    EXPECT_EQ(compact.vertices, (std::vector<cv::Point3f>{{1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
    EXPECT_EQ(compact.faces, (std::vector<std::vector<size_t>>{{1, 0, 2}}));
    EXPECT_EQ(compact.verticesColors.size(), 3u);
    EXPECT_EQ(compact.verticesColors[0], cv::Vec4b(5, 6, 7, 8));
    EXPECT_EQ(compact.verticesWeights, (std::vector<float>{0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(compact.blendshapes.at("smile")[0], cv::Point3f(1, 0, 1));
    EXPECT_EQ(compact.physicalUnits, PhysicalUnits::millimeters);
    EXPECT_TRUE(compact.needEncryption);
    EXPECT_EQ(compact.texturesFilenames, source.texturesFilenames);

    Mesh inPlace = subset;
    inPlace.removeUnreferencedVertices();
    EXPECT_EQ(inPlace.blendshapes.at("smile").size(), 3u);

    Mesh removed;
    // Removal tolerates repeated and unknown face indices, whereas selecting an unknown face, as
    // further down, throws.
    source.removeFacesFromMesh(std::vector<size_t>{0, 0, 7}, removed);
    EXPECT_EQ(removed.faces, (std::vector<std::vector<size_t>>{{2, 1, 3}}));
    EXPECT_EQ(removed.facesTextureIndices, std::vector<int>{1});

    Mesh threeOfFour;
    // The mask has one entry per vertex, and a face survives when its three corners are marked.
    // Without vertex 3, face {2, 1, 3} goes and face {0, 1, 2} stays.
    source.getMeshSubset((cv::Mat_<uchar>(4, 1) << 255, 255, 255, 0), threeOfFour);
    EXPECT_EQ(threeOfFour.faces.size(), 1u);
    EXPECT_EQ(threeOfFour.parametrization.texture.data, source.parametrization.texture.data);
    EXPECT_THROW(source.getMeshSubset(cv::Mat(4, 1, CV_8UC3), threeOfFour), cv::Exception);
    EXPECT_THROW(source.getMeshSubsetFromFaces(std::vector<size_t>{5}, subset), CheckFailure);
    // As a face mask it needs one row per face; the mesh has two faces, so three rows are refused.
    EXPECT_THROW(source.getMeshSubsetFromFaces(cv::Mat(3, 1, CV_8UC1), subset), CheckFailure);

    // An output that is the input.
    Mesh self = source;
    self.getMeshSubsetFromFaces(std::vector<size_t>{1}, self);
    EXPECT_EQ(self.faces, (std::vector<std::vector<size_t>>{{2, 1, 3}}));
    // removeUnreferencedVertices relies on vertex2faces, so the table is rebuilt for the remaining
    // face first.
    self.vertex2faces.clear();
    self.fillVertex2faces();
    self.removeUnreferencedVertices(self);
    EXPECT_EQ(self.vertices.size(), 3u);
    EXPECT_EQ(self.verticesWeights.size(), 3u);

    Mesh noAdjacency;
    noAdjacency.vertices = {{0, 0, 0}};
    // A mesh whose table was not filled is refused; otherwise each vertex would look unused.
    EXPECT_THROW(noAdjacency.removeUnreferencedVertices(compact), CheckFailure);

    std::vector<bool> flags;
    Mesh tilted = source;
    // Vertex 3 now lies 0.001 above the plane z = 0, far beyond the tolerance of 1e-6. With the
    // last argument true a face needs its three corners on or below the plane, so face 1 fails;
    // with false a single corner is enough.
    tilted.vertices[3].z = 0.001f;
    tilted.getFacesOnPlaneOrBelow({0, 0, 1, 0}, &flags, nullptr, 1e-6f, true);
    EXPECT_EQ(flags, (std::vector<bool>{true, false}));
    tilted.getFacesOnPlaneOrBelow({0, 0, 1, 0}, &flags, nullptr, 1e-6f, false);
    EXPECT_EQ(flags, (std::vector<bool>{true, true}));
}

TEST(Mesh, MovesCarryBlendshapes)
{
    const Mesh source = fullySetSquare();
    PoseRT pose;
    // A quarter turn about z takes (1, 0, 0) to (0, 1, 0), and the shift then gives (1, 1, 0).
    // Blendshapes hold positions and take both steps, but normals are just turned: a shifted one
    // would end at (1, 0, 1).
    pose.setRvec(0, 0, CV_PI / 2);
    pose.setTvec(1, 0, 0);
    Mesh moved;
    source.project3d(pose, moved);
    EXPECT_LT(cv::norm(moved.vertices[1] - cv::Point3f(1, 1, 0)), 1e-6);
    EXPECT_LT(cv::norm(moved.blendshapes.at("smile")[1] - cv::Point3f(1, 1, 1)), 1e-6);
    EXPECT_LT(cv::norm(moved.verticesNormals[0] - cv::Point3f(0, 0, 1)), 1e-6);

    Mesh inPlace = source;
    inPlace.project3d(pose);
    EXPECT_EQ(inPlace.vertices, moved.vertices);
    Mesh self = source;
    // The output may be the mesh itself. The results are compared exactly, so the forms of the
    // call must compute the same thing.
    self.project3d(pose, self);
    EXPECT_EQ(self.vertices, moved.vertices);
    EXPECT_EQ(self.blendshapes, moved.blendshapes);
}

TEST(Mesh, Centroids)
{
    Mesh cube;
    cube.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    cube.faces = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                  {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    cv::Point3f centre;
    float volume = 0;
    calcCenterOfMass(cube.vertices, cube.faces, centre, &volume);
    EXPECT_LT(cv::norm(centre - cv::Point3f(0.5f, 0.5f, 0.5f)), 1e-6);
    EXPECT_FLOAT_EQ(volume, 1);
    // The volume is meaningful because the mesh is closed and wound consistently; that is also
    // when getCentroid(false) agrees with the centre of mass.
    EXPECT_TRUE(isMeshWatertight(cube.faces));
    EXPECT_LT(cv::norm(cube.getCentroid(false) - centre), 1e-6);

    // An open mesh of right-angled triangles, each with its right angle at the first corner, weighs nothing.
    Mesh corners;
    corners.vertices = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {4, 4, 0}};
    corners.faces = {{0, 1, 2}, {3, 2, 1}};
    // Vertex 3 is moved so that the two triangles form a square and the second also has its right
    // angle at its first corner.
    corners.vertices[3] = {2, 2, 0};
    const cv::Point3f mean = corners.getCentroid(true);
    const cv::Point3f weighted = corners.getCentroid(false);
    EXPECT_FALSE(std::isnan(weighted.x));
    // The total weight is zero, and dividing by it would give NaN. The result falls back to the
    // plain mean of the vertices, here (1, 1, 0).
    EXPECT_EQ(weighted, mean);
    // An empty mesh has no mean, so it throws.
    EXPECT_THROW(Mesh().getCentroid(true), cv::Exception);
}

TEST(Mesh, Adjacency)
{
    Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {5, 5, 5}};
    mesh.faces = {{0, 1, 2}, {2, 1, 3}};
    mesh.findEdgesFast(true);
    EXPECT_EQ(mesh.neighboringFaces, (std::vector<std::vector<size_t>>{{1}, {0}}));
    EXPECT_EQ(mesh.edges.size(), 1u);
    // edges maps a pair of faces to the pair of vertices they share: faces 0 and 1 meet along the
    // edge 1-2.
    EXPECT_EQ(mesh.edges.at({0, 1}), std::make_pair(size_t{1}, size_t{2}));
    EXPECT_FALSE(mesh.isWatertight);
    Mesh allPairs = mesh;
    allPairs.findEdges();
    EXPECT_EQ(allPairs.edges, mesh.edges);

    std::vector<cv::Point3f> normals;
    computeVerticesNormals(mesh.vertices, mesh.faces, normals);
    EXPECT_EQ(normals[3], cv::Point3f(0, 0, 1));
    // Vertex 4 belongs to no face, so it has no direction and gets NaN here. computeVertexNormal
    // below throws for the same vertex.
    EXPECT_TRUE(std::isnan(normals[4].x));

    std::vector<size_t> boundary;
    computeBoundaryVertices(mesh.faces, boundary);
    // The vertices come out sorted. Vertex 4 is missing because it lies on no edge at all.
    EXPECT_EQ(boundary, (std::vector<size_t>{0, 1, 2, 3}));
    std::vector<std::vector<size_t>> adjacency;
    computeVerticesAdjacency(mesh, adjacency);
    // The neighbours of a vertex are not sorted, so code using them must not count on rising
    // order.
    EXPECT_EQ(adjacency[1], (std::vector<size_t>{2, 0, 3}));

    mesh.fillVertex2faces();
    EXPECT_THROW(mesh.computeVertexNormal({{0, 0, 1}, {0, 0, 1}}, 4), cv::Exception);
    // The face normals need not have unit length, but the result does: (0, 0, 2) and (0, 0, 1)
    // give (0, 0, 1).
    EXPECT_EQ(mesh.computeVertexNormal({{0, 0, 2}, {0, 0, 1}}, 1), cv::Point3f(0, 0, 1));

    // Two identical triangles share three pairs: three entries each for the fast finder, none for the other.
    Mesh twins;
    twins.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    twins.faces = {{0, 1, 2}, {2, 0, 1}};
    twins.findEdgesFast(false);
    EXPECT_EQ(twins.neighboringFaces[0], (std::vector<size_t>{1, 1, 1}));
    // Each of the three edges has two faces, so the pair counts as watertight although it encloses
    // nothing.
    EXPECT_TRUE(twins.isWatertight);
    twins.findEdges();
    EXPECT_TRUE(twins.neighboringFaces[0].empty());
}

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
class MeshFiles : public testing::Test {
protected:
    test_support::TemporaryDirectory folder;
};

TEST_F(MeshFiles, SaveAndLoadRoundTrip)
{
    Mesh mesh = fullySetSquare();
    // With the flag set the written files would be enciphered; this test reads the plain form.
    mesh.needEncryption = false;
    mesh.save(folder / "square.ply", folder / "square.png", true, true);
    EXPECT_EQ(mesh.parametrization.uvMapping[0][1], cv::Point2d(7, 0)) << "saving keeps pixels";

    Mesh textured(folder / "square.ply", true, true, true, nullptr);
    EXPECT_EQ(textured.vertices, mesh.vertices);
    EXPECT_EQ(textured.faces, mesh.faces);
    EXPECT_EQ(textured.parametrization.texture.size(), cv::Size(8, 4));
    ASSERT_EQ(textured.parametrization.uvMapping.size(), 2u);
    // Unlike the vertices, the mapping is compared with a tolerance, since its pixel values may
    // come back slightly rounded.
    EXPECT_NEAR(textured.parametrization.uvMapping[0][1].x, 7, 1e-4);
    EXPECT_EQ(textured.neighboringFaces, (std::vector<std::vector<size_t>>{{1}, {0}}));
    EXPECT_EQ(textured.physicalUnits, PhysicalUnits::millimeters);

    Mesh replaced = fullySetSquare();
    // Reading into a filled mesh replaces it: the shapes and colours of the old square must not
    // linger beside the new vertices. The edges are found again from the file's faces.
    replaced.read(folder / "square.ply");
    EXPECT_TRUE(replaced.blendshapes.empty());
    EXPECT_TRUE(replaced.verticesColors.empty());
    EXPECT_FALSE(replaced.edges.empty());

    // This reader leaves normals and edges empty, so a caller who needs them has to compute them
    // afterwards.
    replaced.readTexturedMesh(folder / "square.ply");
    EXPECT_TRUE(replaced.verticesNormals.empty());
    EXPECT_TRUE(replaced.edges.empty());
    EXPECT_EQ(replaced.parametrization.texture.size(), cv::Size(8, 4));

    std::ifstream stream(folder / "square.ply", std::ios::binary);
    std::string textureName;
    // A stream has no folder to look for a texture in, so the file's texture name is handed back
    // and the mapping stays empty.
    const Mesh streamed(&stream, "square.ply", true, true, true, &textureName);
    EXPECT_EQ(streamed.vertices, mesh.vertices);
    EXPECT_TRUE(streamed.parametrization.uvMapping.empty()) << "no texture from a stream";
    EXPECT_NE(textureName.find("square.png"), std::string::npos);
}

TEST_F(MeshFiles, RefusesWhatItCannotReadOrWrite)
{
    const Mesh mesh = fullySetSquare();
    EXPECT_THROW(mesh.save(folder / "square.fbx", "", true, false), std::exception);
    EXPECT_THROW(mesh.save(folder / "square.xyz", "", true, false), std::exception);
    // The file exists and has content, so the refusal comes from its format and not from a missing
    // file.
    test_support::writeFile(folder / "square.xyz", "1 2 3\n");
    EXPECT_THROW(Mesh(folder / "square.xyz"), std::exception);
    EXPECT_THROW(Mesh(folder / "missing.ply"), CheckFailure);

    std::istringstream stream("not a model");
    EXPECT_THROW(Mesh(&stream, "model.obj", true, true, false, nullptr), std::exception);

    // A file whose face names a vertex beyond the list.
    Mesh broken;
    broken.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    broken.faces = {{0, 1, 9}};
    // Saving does not check the face indices: 9 is written although there are three vertices. It
    // is loading that refuses it.
    broken.save(folder / "broken.ply", "", true, false);
    EXPECT_THROW(Mesh(folder / "broken.ply"), std::exception);
}

TEST_F(MeshFiles, EnciphersOnlyATextureThisCallWrote)
{
    Mesh mesh = fullySetSquare();
    const std::string texture = folder / "old.png";
    cv::imwrite(texture, cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
    const std::string before = test_support::readFile(texture);
    // STL files carry no texture and are never enciphered: the save fails and the old file stays as it was.
    EXPECT_THROW(mesh.save(folder / "square.stl", texture, true, false), std::exception);
    EXPECT_EQ(test_support::readFile(texture), before);
    mesh.needEncryption = false;
    // With the flag off the save succeeds, but it must still not touch the texture, as nothing is
    // written to that path.
    mesh.save(folder / "square.stl", texture, true, false);
    EXPECT_EQ(test_support::readFile(texture), before);
    mesh.needEncryption = true;

    mesh.save(folder / "square.ply", folder / "new.png", true, false);
    const std::string written = test_support::readFile(folder / "new.png");
    // A plain PNG file has the letters "PNG" in bytes 1 to 3, right after its first byte.
    EXPECT_NE(written.substr(1, 3), "PNG") << "the written texture is enciphered";
}

TEST_F(MeshFiles, NormalsAreRepairedOrRecomputed)
{
    test_support::writeFile(folder / "zero.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 0\nvn 0 0 0\nvn 0 0 0\n"
                                                 "f 1//1 2//2 3//3\n");
    // Normals that are present but zero are dropped, not recomputed, in contrast to the file
    // without normals below.
    const Mesh zero(folder / "zero.obj");
    EXPECT_TRUE(zero.verticesNormals.empty()) << "every normal was zero";
    test_support::writeFile(folder / "none.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    const Mesh none(folder / "none.obj");
    ASSERT_EQ(none.verticesNormals.size(), 3u);
    // The corners run counterclockwise seen from above, so the computed normal points along +z.
    EXPECT_EQ(none.verticesNormals[0], cv::Point3f(0, 0, 1));
}

} // namespace
} // namespace vendrill
