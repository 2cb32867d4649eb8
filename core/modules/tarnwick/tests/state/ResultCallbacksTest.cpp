/*
 * Checks how a mesh passed to the result callback becomes the flat arrays of the store behind
 * vars(). The store outlives each test, so every test first fills it with a known mesh and then
 * looks at what a second call replaces or leaves.
 */
#include "tarnwick/results.h"

#include "TarnwickVars.h"

#include "base/Check.h"
#include "core/Mesh.h"

#include <gmock/gmock.h>

using tarnwick::vars;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

vendrill::Mesh texturedTriangles()
{
    vendrill::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.5f}};
    mesh.faces = {{0, 1, 2}, {1, 3, 2}};
    mesh.parametrization.uvMapping = {{{0, 0}, {4, 0}, {0, 4}}, {{4, 0}, {4, 4}, {0, 4}}};
    mesh.parametrization.texture = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    return mesh;
}

} // namespace

TEST(ResultCallbacks, TheResultCallbackReplacesTheWholeStore)
{
    vars().loadedMeshFile = "/avatars/model.ply";
    vendrill::Mesh mesh = texturedTriangles();
    tarnwick::resultCallback(mesh);
    EXPECT_EQ(vars().loadedMeshFile, "");
    EXPECT_THAT(vars().resultVertices, ElementsAre(0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0.5f));
    EXPECT_THAT(vars().resultFaces, ElementsAre(0, 1, 2, 1, 3, 2));
    // The callback keeps UVs in texture pixels, 0 to 4 here, without scaling them to 0..1.
    EXPECT_THAT(vars().resultUVMapping, ElementsAre(0, 0, 4, 0, 0, 4, 4, 0, 4, 4, 0, 4));
    EXPECT_EQ(vars().resultTexture.data, mesh.parametrization.texture.data) << "pixels are shared";

    // With no faces, UVs or texture, this mesh shows that leftovers of the previous result are
    // cleared too.
    vendrill::Mesh points;
    points.vertices = {{7, 8, 9}};
    tarnwick::ResultCallback copy = tarnwick::resultCallback;
    copy(points);
    EXPECT_THAT(vars().resultVertices, ElementsAre(7, 8, 9));
    EXPECT_THAT(vars().resultFaces, IsEmpty());
    EXPECT_THAT(vars().resultUVMapping, IsEmpty());
    EXPECT_TRUE(vars().resultTexture.empty());
}

TEST(ResultCallbacks, AFaultyMeshLeavesTheStoreAsItWas)
{
    vendrill::Mesh mesh = texturedTriangles();
    tarnwick::resultCallback(mesh);
    vendrill::Mesh broken = texturedTriangles();
    broken.vertices.push_back({5, 5, 5});
    // A face of two corners fails the check. The extra vertex would make 15 values, so finding 12
    // afterwards shows that nothing was stored before the faces were checked.
    broken.faces[1] = {1, 3};
    EXPECT_THROW(tarnwick::resultCallback(broken), vendrill::CheckFailure);
    EXPECT_EQ(vars().resultVertices.size(), 12u);
    EXPECT_EQ(vars().resultFaces.size(), 6u);
}

TEST(ResultCallbacks, TheEmptyCallbackTouchesNothing)
{
    vendrill::Mesh mesh = texturedTriangles();
    tarnwick::resultCallback(mesh);
    // Storing this empty mesh would bring the vertex values down from 12 to 0.
    vendrill::Mesh other;
    tarnwick::emptyResultCallback(other);
    EXPECT_EQ(vars().resultVertices.size(), 12u);
}
