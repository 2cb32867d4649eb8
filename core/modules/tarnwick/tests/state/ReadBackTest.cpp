/*
 * Checks the exported getters that hand back an avatar's vertices, faces, UVs and texture as bare
 * pointers with counts. Given a folder, a getter loads its model.ply unless that file was the last
 * one read; given null, the vertex and face getters return what is already held. The held result
 * is one store, reached through tarnwick::vars() and also filled by tarnwick::resultCallback, so
 * the order of calls within a test decides what a getter returns.
 */
#include "tarnwick/results.h"
#include "tarnwick/tarnwick.h"

#include "TarnwickVars.h"

#include "base/FileSystem.h"
#include "base/LibraryError.h"
#include "core/Mesh.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>

#include <span>

using testing::DoubleNear;
using testing::ElementsAre;
using testing::Pointwise;

namespace {

/// A textured quad saved as the avatar mesh of a folder.
class AvatarFolder : public testing::Test {
protected:
    void SetUp() override
    {
        mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.5f}};
        mesh.faces = {{0, 1, 2}, {1, 3, 2}};
        // UVs are in pixels of the 8 x 4 texture here and come back from the file in 0..1: (8, 4)
        // is read as (1, 1).
        mesh.parametrization.uvMapping = {{{0, 0}, {8, 0}, {0, 4}}, {{8, 0}, {8, 4}, {0, 4}}};
        mesh.parametrization.texture = cv::Mat(4, 8, CV_8UC3, cv::Scalar(10, 20, 30));
        mesh.save(folder / "model.ply", folder / "model.png", false, false);
    }

    test_support::TemporaryDirectory folder;
    vendrill::Mesh mesh;
};

template <typename T>
std::span<const T> items(const T* data, int count, int valuesPerItem)
{
    // The count must already be set by a getter: 4 vertices of 3 values give 12, and 2 faces of 3
    // corners with 2 coordinates also give 12.
    return {data, static_cast<size_t>(count * valuesPerItem)};
}

} // namespace

TEST_F(AvatarFolder, ReadsTheFoldersMeshIntoTheResult)
{
    int count = -1, width = -1, height = -1;
    const float* vertices = getAvatarVertices(&count, folder.path().c_str());
    ASSERT_NE(vertices, nullptr);
    EXPECT_THAT(items(vertices, count, 3), ElementsAre(0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0.5f));

    const int* faces = getAvatarFaces(&count, nullptr);
    EXPECT_THAT(items(faces, count, 3), ElementsAre(0, 1, 2, 1, 3, 2));
    const double* uv = getAvatarUVMapping(&count, folder.path().c_str());
    // Texture coordinates come as the file holds them, in 0..1.
    EXPECT_THAT(items(uv, count, 6), Pointwise(DoubleNear(1e-6), {0., 0., 1., 0., 0., 1., 1., 0., 1., 1., 0., 1.}));
    const unsigned char* texture = getAvatarTexture(&width, &height, folder.path().c_str());
    ASSERT_EQ(width, 8);
    ASSERT_EQ(height, 4);
    EXPECT_THAT(std::span(texture, 3), ElementsAre(10, 20, 30));
}

TEST_F(AvatarFolder, ReadsAFolderOnlyWhenItsMeshIsNotTheOneHeld)
{
    int count = 0;
    getAvatarVertices(&count, folder.path().c_str());
    // The fifth vertex changes the file but not its path, so a count of 4 shows that the getter
    // compares paths, not contents.
    mesh.vertices.push_back({2, 2, 2});
    mesh.save(folder / "model.ply", folder / "model.png", false, false);
    getAvatarVertices(&count, folder.path().c_str());
    EXPECT_EQ(count, 4) << "the file read last is not read again";

    // The callback clears the remembered path, so the same folder no longer matches it.
    tarnwick::resultCallback(mesh);
    getAvatarVertices(&count, folder.path().c_str());
    EXPECT_EQ(count, 5) << "after a generation the folder is read again";
}

TEST_F(AvatarFolder, AFolderWithoutAMeshLeavesTheCountsAlone)
{
    test_support::TemporaryDirectory empty;
    int count = 77, width = 77, height = 77;
    EXPECT_EQ(getAvatarVertices(&count, empty.path().c_str()), nullptr);
    EXPECT_EQ(getAvatarTexture(&width, &height, empty.path().c_str()), nullptr);
    EXPECT_EQ(count, 77);
    EXPECT_EQ(width, 77);

    EXPECT_EQ(getAvatarFaces(nullptr, nullptr), nullptr);
    char error[64];
    getLastError(error, sizeof error);
    EXPECT_STREQ(error, "Error occurred in native library. Error code: -3");
}

TEST_F(AvatarFolder, AnUnreadableMeshKeepsTheHeldResultAndAMeshWithoutUVsHasNone)
{
    int count = 0;
    ASSERT_NE(getAvatarVertices(&count, folder.path().c_str()), nullptr);
    test_support::TemporaryDirectory broken;
    // The header promises 9 vertices but breaks off before end_header, so the file exists and
    // cannot be parsed.
    test_support::writeFile(broken / "model.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 9");
    count = 77;
    vendrill::setLibraryError("");
    EXPECT_EQ(getAvatarVertices(&count, broken.path().c_str()), nullptr);
    EXPECT_EQ(count, 77);
    char error[8];
    getLastError(error, sizeof error);
    EXPECT_STREQ(error, "") << "a file that does not read is no failure of the library";
    // The pointer is the store's own vector data, not a copy: the caller must not free it, and a
    // later result may invalidate it.
    EXPECT_EQ(getAvatarVertices(&count, nullptr), tarnwick::vars().resultVertices.data());
    EXPECT_EQ(count, 4);

    test_support::TemporaryDirectory bare;
    vendrill::Mesh plain;
    plain.vertices = mesh.vertices;
    plain.faces = mesh.faces;
    plain.write(bare / "model.ply");
    EXPECT_NE(getAvatarFaces(&count, bare.path().c_str()), nullptr);
    EXPECT_EQ(count, 2);
    // A mesh that loads without UVs sets the count to 0, whereas a failed load leaves it
    // untouched.
    EXPECT_EQ(getAvatarUVMapping(&count, bare.path().c_str()), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(ReadBack, ATextureViewIsCopiedIntoOneBlock)
{
    const cv::Mat image(6, 6, CV_8UC1, cv::Scalar(9));
    vendrill::Mesh mesh;
    // The view's rows hold 3 bytes but lie 6 bytes apart in the parent image, so a reader given
    // just a pointer, width and height would run into pixels outside the view.
    mesh.parametrization.texture = image(cv::Rect(1, 1, 3, 2));
    tarnwick::resultCallback(mesh);
    EXPECT_TRUE(tarnwick::vars().resultTexture.isContinuous());
    EXPECT_EQ(tarnwick::vars().resultTexture.size(), cv::Size(3, 2));
}
