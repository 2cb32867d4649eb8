/*
 * Checks how bone weights are carried from a skinned template to the vertices of another mesh, and
 * how quaternions multiply. A finder built over the template's triangles serves the transfer,
 * which blends the bones of the corners around the closest point and writes four weights and four
 * bone indices per vertex. The finder, vertices and faces passed together must describe the same
 * template, so a test that alters the vertices does so before building the finder.
 */
#include "core/ClosestPointFinder.h"
#include "core/Mesh.h"
#include "texture_tools/SkeletonTransfer.h"

#include <gtest/gtest.h>

namespace {

// One triangle with up to four bones per corner; weights[v][k] belongs to bone indices[v][k].
// Slots of weight 0 still hold an index, such as bone 0 at corner 0 and bone 9 at corner 2.
struct Template {
    std::vector<cv::Point3f> vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::vector<std::vector<size_t>> faces{{0, 1, 2}};
    std::vector<cv::Vec4f> weights{{1, 0, 0, 0}, {0.5f, 0.5f, 0, 0}, {0.6f, 0.2f, 0.2f, 0}};
    std::vector<cv::Vec4i> indices{{3, 0, 0, 0}, {3, 7, 0, 0}, {1, 2, 5, 9}};
};

TEST(SkeletonTransfer, InterpolatesTheStrongestBonesAndFadesWithDistance)
{
    const Template t;
    const ClosestPointFinder finder(t.vertices, t.faces);
    vendrill::Mesh mesh;
    // At corner 0 itself; at the middle of edge 0-1; at corner 0 but 0.0165 above the template.
    mesh.vertices = {{0, 0, 0}, {0.5f, 0, 0}, {0, 0, 0.0165f}};
    std::vector<cv::Vec4f> weights;
    std::vector<cv::Vec4i> indices;
    transferSkeleton(finder, t.vertices, t.faces, t.weights, t.indices, mesh, weights, indices, 0.f);
    ASSERT_EQ(weights.size(), 3u);
    EXPECT_EQ(indices[0][0], 3);
    EXPECT_NEAR(weights[0][0], 1.f, 1e-6);
    // Bones named only by zero-weight corners come next with weight 0, in index order.
    EXPECT_EQ(indices[0][1], 1);
    EXPECT_NEAR(weights[0][1], 0.f, 1e-6);
    // Halfway along the edge, bone 3 gets 0.5 * 1 + 0.5 * 0.5 = 0.75 and bone 7 gets 0.5 * 0.5 =
    // 0.25.
    EXPECT_EQ(indices[1][0], 3);
    EXPECT_NEAR(weights[1][0], 0.75f, 1e-6);
    EXPECT_EQ(indices[1][1], 7);
    EXPECT_NEAR(weights[1][1], 0.25f, 1e-6);
    // The fade scales the weights without renormalising them, so bone 3 drops to 0.5 and no other
    // bone makes up the rest. With 1 as the last argument, below, the same vertex keeps its full
    // weight.
    EXPECT_NEAR(weights[2][0], 0.5f, 1e-5);

    transferSkeleton(finder, t.vertices, t.faces, t.weights, t.indices, mesh, weights, indices, 1.f);
    EXPECT_NEAR(weights[2][0], 1.f, 1e-5);
}

TEST(SkeletonTransfer, ADegenerateTriangleSharesItsCornersEqually)
{
    // Three corners on one line, each with a bone of its own.
    Template t;
    // A triangle of zero area has no barycentric coordinates to divide out, so each corner counts
    // 1/3, even though the query at x = 0.2 lies nearest corner 0.
    t.vertices = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    t.weights = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
    t.indices = {{4, 0, 0, 0}, {6, 0, 0, 0}, {5, 0, 0, 0}};
    const ClosestPointFinder finder(t.vertices, t.faces);
    vendrill::Mesh mesh;
    mesh.vertices = {{0.2f, 0, 0}};
    std::vector<cv::Vec4f> weights;
    std::vector<cv::Vec4i> indices;
    transferSkeleton(finder, t.vertices, t.faces, t.weights, t.indices, mesh, weights, indices, 1.f);
    ASSERT_EQ(weights.size(), 1u);
    EXPECT_EQ(indices[0], cv::Vec4i(4, 5, 6, 0)) << "equal weights go in bone order";
    for (int k = 0; k < 3; ++k)
        EXPECT_FLOAT_EQ(weights[0][k], 1.f / 3);
    EXPECT_EQ(weights[0][3], 0.f);
}

TEST(SkeletonTransfer, RefusesShortBoneListsAndVerticesWithoutAFace)
{
    Template t;
    const ClosestPointFinder finder(t.vertices, t.faces);
    vendrill::Mesh mesh;
    // A NaN position has no closest face. The valid vertex before it must not lead to partial
    // output: the 9s in weights have to survive the throw.
    mesh.vertices = {{0, 0, 0}, {NAN, 0, 0}};
    std::vector<cv::Vec4f> weights(1, cv::Vec4f(9, 9, 9, 9));
    std::vector<cv::Vec4i> indices;
    EXPECT_ANY_THROW(transferSkeleton(finder, t.vertices, t.faces, t.weights, t.indices, mesh, weights, indices, 1));
    EXPECT_EQ(weights, std::vector<cv::Vec4f>(1, cv::Vec4f(9, 9, 9, 9)));
    // Without the NaN vertex, only the shortened index list is left to cause the second throw.
    mesh.vertices.pop_back();
    t.indices.pop_back();
    EXPECT_ANY_THROW(transferSkeleton(finder, t.vertices, t.faces, t.weights, t.indices, mesh, weights, indices, 1));
}

TEST(SkeletonTransfer, MultipliesQuaternions)
{
    // Quaternions are stored as x, y, z, w, so (0, 0, 0, 1) is the identity. The last check is i *
    // j = k, which also fixes the operand order, as j * i would give -k.
    const cv::Vec4f q(0.1f, 0.2f, 0.3f, 0.9f);
    EXPECT_EQ(multiplyQuaternions(cv::Vec4f(0, 0, 0, 1), q), q);
    EXPECT_EQ(multiplyQuaternions(cv::Vec4f(1, 0, 0, 0), cv::Vec4f(0, 1, 0, 0)), cv::Vec4f(0, 0, 1, 0));
}

} // namespace
