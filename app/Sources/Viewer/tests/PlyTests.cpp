/*
 * Checks the path from a binary PLY to a drawable node, one stage at a time: `readBinaryPly` gives
 * raw lists, `PlyMeshBuffers` turns them into vertices split at texture seams with normals, and
 * `nodeWithPly` and `nodeWithPlyItem` build geometry, material and morpher from files. The inputs
 * are tiny meshes written into a temporary folder by each test, so the expected numbers can be
 * worked out by hand.
 */
#include "PlyFiles.h"

#include "viewer/PlyMeshBuffers.h"
#include "viewer/PlyNode.h"

#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Renderer.h"

#include "blendshapes/AvatarBlendshapes.h"
#include "test_support/Files.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace plumora;
using testing::ElementsAre;
using testing::FloatEq;
using testing::HasSubstr;

namespace {

// The views refer to the characters behind `blendshapeNames` and copy no text.
std::vector<std::string_view> appleNames()
{
    return {blendshapeNames.begin(), blendshapeNames.end()};
}

} // namespace

// The face has four corners but six texture numbers, u and v for three corners; both lists must
// come back at their own lengths.
TEST(PlyReader, ReadsPositionsFacesAndFlippedTexcoordsWhateverTheVertexRecord)
{
    test_support::TemporaryDirectory folder;
    const std::vector<float> positions{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    const std::vector<made::PlyFace> faces{{{0, 1, 2, 3}, {0, 0.25f, 1, 0.25f, 1, 1}}};
    test_support::writeFile(folder / "plain.ply", made::plyBytes(positions, faces, true));
    // Normal, flags, colour and weight: 24 more bytes per vertex, skipped.
    const std::string extras = "property float nx\nproperty float ny\nproperty float nz\nproperty int flags\n"
                               "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n"
                               "property float w\n";
    // The extras take 3 * 4 + 4 + 4 * 1 + 4 = 24 bytes. The filler is not zero, so a reader that
    // steps by the wrong size picks up values that differ from the expected positions.
    test_support::writeFile(folder / "wide.ply",
                            made::plyBytes(positions, faces, true, extras, std::string(24, '\x7f')));

    for (const char* name : {"plain.ply", "wide.ply"}) {
        std::vector<float> readPositions, texcoords;
        std::vector<std::vector<std::int64_t>> readFaces;
        readBinaryPly(folder / name, &readPositions, &readFaces, &texcoords);
        EXPECT_EQ(readPositions, positions) << name;
        EXPECT_THAT(readFaces, ElementsAre(ElementsAre(0, 1, 2, 3))) << name;
        // The file's v is turned over as 1 - v: 0.25 becomes 0.75 and 1 becomes 0, while u stays.
        EXPECT_THAT(texcoords, ElementsAre(0, 0.75f, 1, 0.75f, 1, 0)) << name;

        // Lists that are not wanted are still stepped over.
        std::vector<float> onlyTexcoords;
        readBinaryPly(folder / name, nullptr, nullptr, &onlyTexcoords);
        EXPECT_EQ(onlyTexcoords, texcoords) << name;
        std::vector<std::vector<std::int64_t>> onlyFaces;
        readBinaryPly(folder / name, nullptr, &onlyFaces, nullptr);
        EXPECT_EQ(onlyFaces, readFaces) << name;
    }
}

TEST(PlyReader, RefusesCutHostileAndForeignFiles)
{
    test_support::TemporaryDirectory folder;
    const std::string good = made::seamSquare();
    // "end_header\n" is 11 characters long, so `header` is the offset of the first data byte.
    const size_t header = good.find("end_header\n") + 11;
    std::string farVertex = good;
    // Four vertices of 12 bytes and the face's one count byte come first, so this is offset 49 of
    // the data: the low byte of a little-endian corner index that was 0.
    farVertex[header + 4 * 12 + 1] = 9; // the first face's first corner becomes vertex 9
    std::string hugeCount = good;
    // Only the count in the header grows; the data still holds two faces.
    hugeCount.replace(hugeCount.find("element face 2"), 14, "element face 99999999");
    // The six-corner second face brings the face data to 9 + 25 = 34 bytes, more than the 26 of
    // two plain triangles, so the total length does not give away the short first face.
    std::string twoCorners =
        made::plyBytes({0, 0, 0, 1, 0, 0, 1, 1, 0}, {{{0, 1}, {}}, {{0, 1, 2, 0, 1, 2}, {}}}, false);
    std::string fewTexcoords = made::plyBytes({0, 0, 0, 1, 0, 0, 1, 1, 0}, {{{0, 1, 2}, {0, 0}}}, true);

    // Each case pairs a file's bytes with a part of the expected message; an empty reason means
    // the file must be read. The cuts fall in the last texture coordinate, inside the "end_header"
    // line, and 20 bytes into the 48 bytes of vertices.
    const std::pair<std::string, std::string> cases[] = {
        {good.substr(0, good.size() - 3), "ends too early"},
        {good.substr(0, header - 4), "no end"},
        {good.substr(0, header + 20), "bytes left"},
        {farVertex, "missing vertex 9"},
        {hugeCount, "too short"},
        {twoCorners, "fewer than three corners"},
        {fewTexcoords, "fewer than six texture coordinates"},
        {made::plyBytes({0, 0, 0}, {}, false, "", "", "ascii 1.0"), "binary little-endian"},
        {made::plyBytes({0, 0, 0}, {}, false, "", "", "binary_big_endian 1.0"), "binary little-endian"},
        {made::plyBytes({0, 0, 0}, {}, false, "property double s\n", std::string(8, '\0')), "not read"},
        {made::plyBytes({0, 0, 0}, {}, false, "property float s\n", std::string(4, '\0')), ""},
        {"ply\nformat binary_little_endian 1.0\nelement vertex 1x\nend_header\n", "not a number"},
        {"PLY\n", "start"},
        {"", "no end"},
    };
    for (const auto& [bytes, reason] : cases) {
        test_support::writeFile(folder / "bad.ply", bytes);
        std::vector<float> positions, texcoords;
        std::vector<std::vector<std::int64_t>> faces;
        try {
            readBinaryPly(folder / "bad.ply", &positions, &faces, &texcoords);
            // An unknown float property is skipped like the known extras.
            EXPECT_TRUE(reason.empty()) << "accepted a file that should fail with " << reason;
        } catch (const std::runtime_error& error) {
            // Needed beside the next check, because every message contains the empty string.
            EXPECT_FALSE(reason.empty()) << error.what();
            EXPECT_THAT(error.what(), HasSubstr(reason));
        }
    }
    // A file that cannot be opened is an error even when no list is asked for.
    EXPECT_THROW(readBinaryPly(folder / "missing.ply", nullptr, nullptr, nullptr), std::runtime_error);
}

TEST(PlyMeshBuffers, SplitsSeamsAndSharesNormalsAcrossThem)
{
    test_support::TemporaryDirectory folder;
    // A ridge: two triangles that meet along the edge 0-2 at an angle, mapped to two islands of the texture.
    test_support::writeFile(
        folder / "ridge.ply",
        made::plyBytes({0, 0, 0, 1, 0, 1, 1, 1, 0, -1, 1, 1},
                       {{{0, 1, 2}, {0, 0, 1, 0, 1, 1}}, {{0, 2, 3}, {0.5f, 0.5f, 0.6f, 0.6f, 0.5f, 0.6f}}}, true));
    PlyMeshBuffers mesh;
    mesh.loadFromPlyFile(folder / "ridge.ply");
    EXPECT_EQ(mesh.fileVertexCount, 4);
    // Vertex 0 is used with the coordinates (0, 0) and (0.5, 0.5), vertex 2 with (1, 1) and (0.6,
    // 0.6). The first use keeps the file's index and the second gets a copy at the end, so 0
    // becomes 4 and 2 becomes 5.
    EXPECT_EQ(mesh.vertexCount, 6); // 0 and 2 are split
    EXPECT_THAT(mesh.sourceVertex, ElementsAre(0, 1, 2, 3, 0, 2));
    // The second triangle, 0, 2, 3 in the file, now uses the copies; vertex 3 has one coordinate
    // pair and keeps its index.
    EXPECT_THAT(mesh.triangleIndices, ElementsAre(0, 1, 2, 4, 5, 3));
    for (const auto& [copy, source] : {std::pair{4, 0}, std::pair{5, 2}})
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(mesh.positions[3 * copy + k], mesh.positions[3 * source + k]);
            EXPECT_EQ(mesh.normals[3 * copy + k], mesh.normals[3 * source + k]);
        }
    // Eight floats in is vertex 4, the first copy; its v and that of vertex 5 are flipped too, 1 -
    // 0.6 = 0.4.
    EXPECT_THAT(std::vector<float>(mesh.texcoords.begin() + 8, mesh.texcoords.end()),
                ElementsAre(0.5f, 0.5f, FloatEq(0.6f), FloatEq(0.4f)));
    // The shared edge's normal averages both faces; a lone corner keeps its face's normal.
    EXPECT_NEAR(mesh.normals[0], 0, 1e-6f);
    // The faces' cross products are (-1, 1, 1) and (1, -1, 2), with the sum (0, 0, 3), which
    // normalizes to +z. They have to be added at their full lengths: unit normals would leave x at
    // about -0.12.
    EXPECT_NEAR(mesh.normals[2], 1, 1e-6f);
    // Vertex 1 belongs to the first face alone, x = -1 / sqrt(3), about -0.58; vertex 3 to the
    // second, x = 1 / sqrt(6), about 0.41.
    EXPECT_LT(mesh.normals[3], -0.3f);
    EXPECT_GT(mesh.normals[9], 0.3f);

    // A morph target of the same mesh lines up with the split vertices.
    test_support::writeFile(folder / "moved.ply", made::plyBytes({0, 0, 5, 1, 0, 6, 1, 1, 7, -1, 1, 8}, {}, false));
    // The target file lists the four unsplit vertices and no faces. `sourceVertex` spreads them
    // over six, so copy 4 takes z = 5 from vertex 0 and copy 5 takes z = 7 from vertex 2.
    const std::vector<float> target = mesh.readMorphTargetPositions(folder / "moved.ply");
    ASSERT_EQ(target.size(), 18u);
    EXPECT_EQ(target[3 * 4 + 2], 5);
    EXPECT_EQ(target[3 * 5 + 2], 7);
    test_support::writeFile(folder / "short.ply", made::plyBytes({0, 0, 5}, {}, false));
    // A target with one vertex cannot be matched to a mesh read from four.
    EXPECT_THROW(mesh.readMorphTargetPositions(folder / "short.ply"), std::runtime_error);
}

TEST(PlyMeshBuffers, WithoutTexcoordsNothingSplitsAndDegenerateFacesAddNothing)
{
    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "flat.ply",
                            made::plyBytes({0, 0, 0, 1, 0, 0, 1, 1, 0, 2, 2, 0, 5, 5, 5},
                                           {{{0, 1, 2, 3}, {}}, {{0, 1, 3}, {}}, {{0, 0, 0}, {}}}, false));
    PlyMeshBuffers mesh;
    mesh.loadFromPlyFile(folder / "flat.ply");
    EXPECT_EQ(mesh.vertexCount, 5);
    EXPECT_EQ(mesh.triangleCount, 3u);
    EXPECT_THAT(std::vector<float>(mesh.texcoords.begin(), mesh.texcoords.begin() + 2), ElementsAre(0, 0));
    // The face 0, 0, 0 has no area, so the normal of vertex 0 stays that of the flat faces around
    // it.
    EXPECT_THAT(std::vector<float>(mesh.normals.begin(), mesh.normals.begin() + 3), ElementsAre(0, 0, 1));
    // No face uses vertex 4, so its normal stays zero instead of being divided by a zero length,
    // and its texture coordinates are -1, unlike the 0, 0 of a used vertex.
    EXPECT_THAT(std::vector<float>(mesh.normals.begin() + 12, mesh.normals.end()), ElementsAre(0, 0, 0));
    EXPECT_THAT(std::vector<float>(mesh.texcoords.begin() + 8, mesh.texcoords.end()), ElementsAre(-1, -1));
}

TEST(PlyMeshBuffers, GeometryCopiesAtOnePositionShareOneNormal)
{
    // Two triangles folded along x = 1, the fold's vertices duplicated as a glTF seam would.
    const std::vector<scene::Vec3> positions{{0, 0, 0}, {1, 0, 1}, {1, 1, 1}, {1, 0, 1}, {2, 0, 0}, {1, 1, 1}};
    const scene::GeometryElement triangles{scene::PrimitiveType::triangles, {0, 1, 2, 3, 4, 5}};
    const std::vector<scene::Vec3> normals = NormalComputer::computeNormalsForVertex(positions, triangles);
    ASSERT_EQ(normals.size(), 6u);
    // The fold's copies get the sum of both faces, (-1, 0, 1) + (1, 0, 1), which points along +z,
    // though no index is shared. Corners 0 and 4 lie in one face each and keep the two different
    // directions.
    EXPECT_EQ(normals[1], normals[3]);
    EXPECT_EQ(normals[2], normals[5]);
    EXPECT_NE(normals[0], normals[4]);
    // Lines have no faces, and the result is empty rather than a list of zero normals.
    EXPECT_TRUE(NormalComputer::computeNormalsForVertex(positions, {scene::PrimitiveType::lines, {0, 1}}).empty());
}

TEST(PlyNode, BuildsTheAvatarGeometryAndMorphsOnlyWithTheOriginalShape)
{
    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "model.ply", made::seamSquare());
    scene::savePng(*scene::Image::filled(4, 4, 1, 0, 0), folder / "model.png");

    const auto plain = nodeWithPly(folder / "model.ply", folder / "model.png");
    EXPECT_EQ(plain->name, "");
    // The square has four vertices in the file; its seam splits two of them.
    EXPECT_EQ(plain->geometry->vertexCount(), 6u);
    EXPECT_EQ(plain->geometry->materials[0]->lightingModel, scene::LightingModel::blinn);
    EXPECT_FALSE(plain->geometry->materials[0]->doubleSided);
    ASSERT_TRUE(plain->geometry->materials[0]->diffuse.image);
    EXPECT_EQ(plain->geometry->materials[0]->diffuse.image->rgba[0], 255);

    // A `PlyItem` gives the avatar's names and a double-sided material, unlike the plain node
    // above; without a blendshapes folder there is no morpher.
    const auto noFolder = nodeWithPlyItem(kit::PlyItem(folder / "model.ply", folder / "model.png", std::nullopt),
                                          appleNames(), std::nullopt);
    EXPECT_EQ(noFolder->name, "avatar");
    EXPECT_EQ(noFolder->geometry->name, "avatarGeometry");
    EXPECT_EQ(noFolder->geometry->materials[0]->name, "PBR");
    EXPECT_TRUE(noFolder->geometry->materials[0]->doubleSided);
    EXPECT_EQ(noFolder->morpher, nullptr);

    // A blendshapes folder without the original shape gives no morpher, not a target of zeros.
    std::filesystem::create_directories(folder / "blendshapes");
    EXPECT_EQ(
        nodeWithPlyItem(kit::PlyItem(folder / "model.ply", "", std::nullopt), appleNames(), folder / "blendshapes")
            ->morpher,
        nullptr);

    test_support::writeFile(folder / "blendshapes/temp_model_original.ply", made::seamSquare(2));
    const auto head =
        nodeWithPlyItem(kit::PlyItem(folder / "model.ply", "", std::nullopt), appleNames(), folder / "blendshapes");
    // Built without any shape names, to show that names whose files are not in the folder add no
    // targets: both nodes end up with the original shape alone.
    const auto other =
        nodeWithPlyItem(kit::PlyItem(folder / "model.ply", "", std::nullopt), {}, folder / "blendshapes");
    ASSERT_NE(head->morpher, nullptr);
    EXPECT_EQ(head->morpher->calculationMode, scene::MorpherCalculationMode::normalized);
    EXPECT_EQ(head->morpher->targets(), other->morpher->targets());
    ASSERT_EQ(head->morpher->targetCount(), 1u);
    // The target has six positions, not the file's four, because it must follow the split vertices
    // of the geometry.
    EXPECT_EQ(head->morpher->targets()[0].size(), head->geometry->vertexCount());
    // Halfway between the model at z = 0 and the original shape at z = 2, so each vertex lands on
    // z = 1.
    head->morpher->setWeight(0, 0.5f);
    for (const scene::Vec3& p : scene::deformedMesh(*head).positions)
        EXPECT_EQ(p.z, 1);

    // The first 200 characters end inside the header, before "end_header"; the reader's error has
    // to reach the caller of `nodeWithPly`.
    test_support::writeFile(folder / "cut.ply", made::seamSquare().substr(0, 200));
    EXPECT_THROW(nodeWithPly(folder / "cut.ply", ""), std::runtime_error);
}
