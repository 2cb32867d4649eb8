/*
 * Checks applyLOD by writing small avatar files into temporary folders, cutting them to a
 * level-of-detail template and reading the results back. The template goes in as a stream of PLY
 * bytes, the files as pairs of input and output path. The template lists all six avatar vertices,
 * so the faces alone decide which are kept. The first test follows a mesh, a skeleton and a
 * blendshape folder through one call; the second covers a template whose faces do not fit its
 * vertices.
 */
#include "assembly/LodExport.h"

#include "base/FileSystem.h"
#include "core/SkeletonFiles.h"
#include "io/BlendshapeFiles.h"
#include "io/ModelFormats.h"
#include "io/PlyFiles.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using test_support::TemporaryDirectory;
using Faces = std::vector<std::vector<size_t>>;

/// Two squares side by side; the level keeps the second one, whose vertices are 1, 2, 4 and 5.
struct Avatar {
    std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}};
    Faces faces{{0, 1, 2}, {0, 2, 3}, {1, 4, 5}, {1, 5, 2}};
    Faces levelFaces{{1, 4, 5}, {1, 5, 2}};
    // One list per entry of levelFaces, in the same order, with one coordinate per corner.
    std::vector<std::vector<cv::Point2d>> levelUv{{{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 1}, {0, 1}}};
};

// Returns the bytes of the saved PLY. EXPECT is used because the fatal ASSERT macros need a
// function returning void, so after a failed save the read still runs.
std::string levelTemplate(const Avatar& avatar, const TemporaryDirectory& folder, const Faces& faces)
{
    const std::string path = folder / "template_lod.ply";
    EXPECT_TRUE(quillet::saveModel(path, &avatar.vertices, nullptr, &faces, &avatar.levelUv, "", nullptr, nullptr,
                                   nullptr, vendrill::PhysicalUnits::meters, false));
    return test_support::readFile(path);
}

TEST(LevelOfDetail, CutsMeshSkeletonAndBlendshapesToTheLevelsVertices)
{
    const Avatar avatar;
    TemporaryDirectory in, out;
    ASSERT_TRUE(quillet::saveModel(in / "model.ply", &avatar.vertices, nullptr, &avatar.faces, nullptr, "model.jpg",
                                   nullptr, nullptr, nullptr, vendrill::PhysicalUnits::meters, false));
    std::vector<cv::Vec<float, 4>> weights;
    std::vector<cv::Vec<int, 4>> bones;
    // Each vertex gets its own index as its first bone, so a record read back later tells which
    // vertex it came from.
    for (int i = 0; i < 6; ++i) {
        weights.push_back({1, 0, 0, 0});
        bones.push_back({i, 0, 0, 0});
    }
    vendrill::makeDirectoryWithParents(in / "rig");
    saveSkeletonData(in / "rig/skeleton.bin", {{0, 0, 0}, {0, 1, 0}}, {{0, 1}}, weights, bones);
    // Here x equals the vertex index, for the same purpose.
    std::vector<std::vector<cv::Point3f>> shapes{{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}}};
    saveBinBlendshapes(in / "blendshapes/base/mobile_51", {"jawOpen"}, shapes, 0);
    std::vector<cv::Point3f> extra = avatar.vertices;
    // A seventh vertex makes this mesh differ in size from the six-vertex template.
    extra.push_back({9, 9, 9});
    ASSERT_TRUE(quillet::saveModel(in / "other.ply", &extra, nullptr, nullptr, nullptr, "", nullptr, nullptr, nullptr,
                                   vendrill::PhysicalUnits::meters, false));

    std::istringstream level(levelTemplate(avatar, in, avatar.levelFaces));
    applyLOD(level, {{in / "model.ply", out / "LOD0.ply"},
                     {in / "rig/skeleton.bin", out / "skeleton.bin"},
                     {in / "blendshapes", out / "blendshapes"},
                     {in / "other.ply", out / "other.ply"},
                     {in / "missing.ply", out / "missing.ply"}});

    std::vector<cv::Point3f> vertices;
    Faces faces;
    std::vector<std::vector<cv::Point2d>> uv;
    std::string texture;
    ASSERT_TRUE(quillet::loadModel(out / "LOD0.ply", &vertices, nullptr, &faces, &uv, nullptr, &texture, nullptr));
    EXPECT_EQ(vertices, (std::vector<cv::Point3f>{{1, 0, 0}, {1, 1, 0}, {2, 0, 0}, {2, 1, 0}}));
    // Kept vertices 1, 2, 4, 5 become 0, 1, 2, 3, so face (1, 4, 5) turns into (0, 2, 3) and (1,
    // 5, 2) into (0, 3, 1).
    EXPECT_EQ(faces, (Faces{{0, 2, 3}, {0, 3, 1}}));
    // The input model was saved without texture coordinates, so these two lists come from the
    // template.
    EXPECT_EQ(uv.size(), 2u);
    const std::string header = test_support::readFile(out / "LOD0.ply");
    // The leading space and the line end make the match cover the whole name, without a folder in
    // front.
    EXPECT_NE(header.find(" model.jpg\n"), std::string::npos) << "the texture is named as the input names it";
    EXPECT_EQ(header.find(in.path()), std::string::npos);

    std::vector<cv::Point3f> joints;
    Faces pairs;
    loadSkeletonData(out / "skeleton.bin", joints, pairs, weights, bones);
    ASSERT_EQ(bones.size(), 4u);
    // New vertex 2 is old vertex 4.
    EXPECT_EQ(bones[2], (cv::Vec<int, 4>{4, 0, 0, 0}));
    EXPECT_EQ(joints.size(), 2u);

    std::vector<std::vector<cv::Point3f>> cut;
    ASSERT_TRUE(loadBinBlendshapes(out / "blendshapes/base/mobile_51", 4, {"jawOpen"}, cut));
    EXPECT_EQ(cut[0][3], cv::Point3f(5, 0, 0));

    // A mesh of another vertex count comes through byte for byte, and an absent input yields no
    // output.
    EXPECT_EQ(test_support::readFile(out / "other.ply"), test_support::readFile(in / "other.ply"));
    EXPECT_FALSE(vendrill::doesFileExist(out / "missing.ply"));
}

TEST(LevelOfDetail, RefusesALevelFaceBeyondTheTemplate)
{
    const Avatar avatar;
    TemporaryDirectory folder;
    std::string bytes = levelTemplate(avatar, folder, avatar.levelFaces);
    // Five vertices, and a face that names the sixth.
    std::vector<cv::Point3f> few(avatar.vertices.begin(), avatar.vertices.begin() + 5);
    ASSERT_TRUE(quillet::saveModel(folder / "bad.ply", &few, nullptr, &avatar.levelFaces, nullptr, "", nullptr, nullptr,
                                   nullptr, vendrill::PhysicalUnits::meters, false));
    std::istringstream bad(test_support::readFile(folder / "bad.ply"));
    EXPECT_ANY_THROW(applyLOD(bad, {}));
    // The same faces with all six vertices pass, which ties the throw above to index 5 and not to
    // the empty file list.
    std::istringstream good(bytes);
    EXPECT_NO_THROW(applyLOD(good, {}));
}

} // namespace
