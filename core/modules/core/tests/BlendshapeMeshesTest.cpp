/*
 * Tests the blendshape functions through files in temporary directories: shapes are saved, applied
 * to tiny meshes, and the results compared with values worked out by hand. The mesh with a loose
 * vertex shows which operation drops it and which one keeps it.
 */
#include "core/BlendshapeMeshes.h"
#include "core/Mesh.h"

#include "io/BlendshapeFiles.h"
#include "io/PlyFiles.h"

#include "base/Check.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <filesystem>

using test_support::TemporaryDirectory;

namespace {

/// Four vertices; vertex 2 is used by no face.
vendrill::Mesh meshWithLooseVertex()
{
    vendrill::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {9, 9, 9}, {0, 1, 0}};
    // Every normal and weight is different, so a test can tell which vertex an entry came from.
    mesh.verticesNormals = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {1, 1, 1}};
    mesh.verticesWeights = {0.1f, 0.2f, 0.3f, 0.4f};
    mesh.faces = {{0, 1, 3}};
    return mesh;
}

} // namespace

TEST(BlendshapeMeshes, MoveVerticesDropsLooseOnesInStep)
{
    TemporaryDirectory folder;
    saveBinBlendshapes(folder / "set", {"a", "b"},
                       {{{2, 0, 0}, {0, 0, 0}, {5, 5, 5}, {0, 0, 0}}, {{0, 1, 0}, {0, 0, 0}, {5, 5, 5}, {0, 0, 4}}}, 0);
    vendrill::Mesh mesh = meshWithLooseVertex();
    moveMeshVertices(mesh, folder / "set", {0.5f, 1.0f}, {"a", "b"});
    // Vertex 0 moves by 0.5 * (2, 0, 0) + 1 * (0, 1, 0) = (1, 1, 0), and the last one by 1 * (0,
    // 0, 4). Loose vertex 2 goes, along with its normal and weight, so the face {0, 1, 3} becomes
    // {0, 1, 2}.
    EXPECT_EQ(mesh.vertices, (std::vector<cv::Point3f>{{1, 1, 0}, {1, 0, 0}, {0, 1, 4}}));
    EXPECT_EQ(mesh.verticesNormals, (std::vector<cv::Point3f>{{0, 0, 1}, {0, 1, 0}, {1, 1, 1}}));
    EXPECT_EQ(mesh.verticesWeights, (std::vector<float>{0.1f, 0.2f, 0.4f}));
    EXPECT_EQ(mesh.faces, (std::vector<std::vector<size_t>>{{0, 1, 2}}));

    vendrill::Mesh other = meshWithLooseVertex();
    // One weight for two shape names must be refused.
    EXPECT_THROW(moveMeshVertices(other, folder / "set", {0.5f}, {"a", "b"}), vendrill::CheckFailure);
}

TEST(BlendshapeMeshes, ShapesAsMeshesAndMeshFiles)
{
    TemporaryDirectory folder;
    vendrill::Mesh mesh = meshWithLooseVertex();
    savePLYBlendshapes(mesh, {"smile"}, {{{1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 2}}}, folder / "ply");
    std::vector<cv::Point3f> vertices;
    vendrill::Faces faces;
    ASSERT_TRUE(quillet::loadModelFromBinPLY(folder / "ply/smile.ply", &vertices, nullptr, &faces, nullptr, nullptr,
                                             nullptr, nullptr));
    EXPECT_EQ(vertices[0], cv::Point3f(1, 0, 0));
    // Here the loose vertex stays: vertex 3 keeps its number, and the faces match the input
    // unchanged.
    EXPECT_EQ(vertices[3], cv::Point3f(0, 1, 2));
    EXPECT_EQ(faces, mesh.faces);
    // Both a name that would lead out of the folder and a shape with three offsets for four
    // vertices must throw.
    EXPECT_THROW(savePLYBlendshapes(mesh, {"../smile"}, {std::vector<cv::Point3f>(4)}, folder / "ply"),
                 vendrill::CheckFailure);
    EXPECT_THROW(savePLYBlendshapes(mesh, {"short"}, {std::vector<cv::Point3f>(3)}, folder / "ply"),
                 vendrill::CheckFailure);

    saveBinBlendshapes(folder / "set", {"up"}, {{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}}, 0);
    const std::vector<cv::Point3f> triangle = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const vendrill::Faces oneFace = {{0, 1, 2}};
    const vendrill::UvMapping uv = {{{0, 0}, {1, 0}, {0, 1}}};
    quillet::saveModelToBinPLY(folder / "in.ply", &triangle, nullptr, &oneFace, &uv, "skin.png", nullptr, nullptr,
                               nullptr, vendrill::PhysicalUnits::millimeters, false);
    ASSERT_TRUE(applyBlendshapes(folder / "in.ply", folder / "out.ply", folder / "set", "", {{"up", 2.0f}}));
    vendrill::UvMapping readUv;
    vendrill::PhysicalUnits units{};
    ASSERT_TRUE(quillet::loadModelFromBinPLY(folder / "out.ply", &vertices, nullptr, &faces, &readUv, nullptr, nullptr,
                                             &units));
    // The weight 2 doubles the lift of 1 along z, taking (0, 1, 0) to (0, 1, 2).
    EXPECT_EQ(vertices[2], cv::Point3f(0, 1, 2));
    EXPECT_EQ(readUv, uv);
    // The input was saved as millimeters, yet the output is expected to say meters, with
    // coordinates that are not rescaled.
    EXPECT_EQ(units, vendrill::PhysicalUnits::meters);
    // An upper-case extension and a name without a dot must both be turned down, with no file left
    // behind.
    for (const char* name : {"out.FBX", "outfbx"}) {
        EXPECT_FALSE(applyBlendshapes(folder / "in.ply", folder / name, folder / "set", "", {{"up", 1.0f}}));
        EXPECT_FALSE(std::filesystem::exists(folder / name));
    }
}
