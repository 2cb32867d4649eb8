/*
 * Checks the positions and normals that deformedMesh returns for morphed and skinned nodes, and
 * the input that morphers and skinners refuse. Expected values are worked out in the tests from
 * rotations, offsets and weights, so that they do not repeat the deformer's own steps. Some bad
 * input is refused when a Skinner is built, and some only when the mesh is deformed.
 */
#include "MadeMeshes.h"

#include "scene/Renderer.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace plumora::scene;

namespace {

/// Rotation about z, then y, then x, written out for the row convention.
Mat4 rotationZYX(float x, float y, float z)
{
    const auto about = [](int axis, float angle) {
        const float c = std::cos(angle), s = std::sin(angle);
        Mat4 r;
        // For axis 2 this gives a = 0 and b = 1, so a quarter turn takes the row vector (1, 0, 0)
        // to (0, 1, 0).
        const int a = (axis + 1) % 3, b = (axis + 2) % 3;
        r(a, a) = c, r(a, b) = s, r(b, a) = -s, r(b, b) = c;
        return r;
    };
    return about(2, z) * about(1, y) * about(0, x);
}

} // namespace

TEST(Deformers, MorphedAndSkinnedPositionsEqualAnIndependentEvaluation)
{
    made::SkinnedGrid grid;
    grid.addMorph();
    grid.root->setPosition({0.1f, 0.2f, -0.3f});
    grid.bones[0]->setEulerAngles({0.05f, 0.1f, -0.02f});
    grid.bones[1]->setEulerAngles({0.3f, -0.2f, 0.4f});
    grid.bones[2]->setEulerAngles({-0.25f, 0.15f, 0.35f});
    grid.mesh->morpher->setWeights({0.7f, -0.5f, 9.0f}); // the third weight has no target

    // Bone world transforms from first principles: local rotation, then local position, then the parents.
    const Mat4 rootWorld = Mat4::translation({0.1f, 0.2f, -0.3f});
    const Mat4 middle = rotationZYX(0.05f, 0.1f, -0.02f) * rootWorld;
    // Row vectors pass through a product from left to right, so a child bone's own rotation and
    // offset come before the middle bone's transform.
    const Mat4 world[3] = {middle, rotationZYX(0.3f, -0.2f, 0.4f) * Mat4::translation({-1, 0, 0}) * middle,
                           rotationZYX(-0.25f, 0.15f, 0.35f) * Mat4::translation({1, 0, 0}) * middle};
    const Vec3 rest[3] = {{0, 0, 0}, {-1, 0, 0}, {1, 0, 0}};

    const DeformedMesh mesh = deformedMesh(*grid.mesh);
    const Geometry& geometry = *grid.mesh->geometry;
    const auto& targets = grid.mesh->morpher->targets();
    ASSERT_EQ(mesh.positions.size(), geometry.vertexCount());
    for (size_t i = 0; i < geometry.vertexCount(); ++i) {
        // Morphing comes before skinning, and the weights scale offsets from the base shape.
        const Vec3 morphed = geometry.positions[i] + targets[0][i] * 0.7f + targets[1][i] * -0.5f;
        const int bone = grid.mesh->skinner->boneIndices()[i][0];
        // Bones rest unrotated, so subtracting the rest position does the work of the inverse bind
        // matrix. Only the first influence is read, which expects each vertex to follow one bone
        // fully.
        const Vec3 expected = world[bone].transformPoint(morphed - rest[bone]);
        EXPECT_NEAR(mesh.positions[i].x, expected.x, 1e-5f) << i;
        EXPECT_NEAR(mesh.positions[i].y, expected.y, 1e-5f) << i;
        EXPECT_NEAR(mesh.positions[i].z, expected.z, 1e-5f) << i;
    }
}

TEST(Deformers, NormalizedTargetsBlendTowardsWholeShapesAndZeroWeightsCostNothing)
{
    const auto node = Node::make();
    node->geometry = made::grid(2, 1);
    const std::vector<Vec3>& base = node->geometry->positions;
    std::vector<Vec3> shape = base;
    shape[0] = {5, 5, 5};
    auto morpher = std::make_shared<Morpher>();
    morpher->calculationMode = MorpherCalculationMode::normalized;
    morpher->setTargets({shape});
    node->morpher = morpher;

    EXPECT_EQ(deformedMesh(*node).positions, base);
    morpher->setWeight(0, 0.5f);
    // There is only target 0, so this weight must leave the result below unchanged.
    morpher->setWeight(7, 1.0f);
    morpher->setWeight(0, std::nanf("")); // not finite: no weight
    EXPECT_EQ(morpher->weight(0), 0.0f);
    morpher->setWeight(0, 0.5f);
    const DeformedMesh half = deformedMesh(*node);
    // A normalized target is a whole shape: base + 0.5 * (5 - base) = (base + 5) / 2.
    EXPECT_NEAR(half.positions[0].x, (base[0].x + 5) / 2, 1e-6f);
    for (size_t i = 1; i < base.size(); ++i)
        EXPECT_EQ(half.positions[i], base[i]);
    morpher->calculationMode = MorpherCalculationMode::additive; // the same target, now taken as offsets
    // shape[1] equals base[1], so taken as an offset at weight 0.5 it gives 1.5 times the base.
    EXPECT_NEAR(deformedMesh(*node).positions[1].x, base[1].x + shape[1].x / 2, 1e-6f);

    // Setting a target of the wrong length is accepted; the mismatch throws once the mesh is
    // deformed.
    morpher->setTargets({std::vector<Vec3>(2)});
    morpher->setWeight(0, 1);
    EXPECT_THROW(deformedMesh(*node), std::runtime_error);
}

TEST(Deformers, SkinsRefuseInfluencesOfMissingBones)
{
    const auto bone = Node::make();
    EXPECT_THROW(Skinner({bone}, {}, {}, {}), std::runtime_error);
    EXPECT_THROW(Skinner({bone}, {Mat4()}, {{1, 0, 0, 0}}, {{1, 0, 0, 0}}), std::runtime_error);
    // An index past the last bone is allowed where its weight is 0, so unused influence slots may
    // hold any number.
    EXPECT_NO_THROW(Skinner({bone}, {Mat4()}, {{1, 0, 0, 0}}, {{0, 0, 0, 0}}));
    EXPECT_THROW(Skinner({bone}, {Mat4()}, {{0, 0, 0, 0}}, {{std::nanf(""), 0, 0, 0}}), std::runtime_error);

    made::SkinnedGrid grid;
    // The skinner now has one influence entry more than the mesh has vertices.
    grid.mesh->geometry->positions.pop_back();
    EXPECT_THROW(deformedMesh(*grid.mesh), std::runtime_error);
}

TEST(Deformers, NormalsAreSharedAcrossSeamsAndFollowTheMorph)
{
    // Two mirrored quads meeting in a ridge whose vertices are split, as a texture seam splits them.
    const auto node = Node::make();
    auto geometry = std::make_shared<Geometry>();
    geometry->positions = {{0, 0, 0},    {1, 0, 0.5f}, {1, 1, 0.5f}, {0, 1, 0},
                           {1, 0, 0.5f}, {2, 0, 0},    {2, 1, 0},    {1, 1, 0.5f}};
    geometry->elements.push_back({PrimitiveType::triangles, {0, 1, 2, 0, 2, 3, 5, 7, 4, 5, 6, 7}});
    node->geometry = geometry;

    const DeformedMesh rest = deformedMesh(*node);
    EXPECT_EQ(rest.normals[1], rest.normals[4]);
    EXPECT_EQ(rest.normals[2], rest.normals[7]);
    // The left slope's face normal is (-0.5, 0, 1) and the right one's (0.5, 0, 1), so their sum
    // points straight up.
    EXPECT_NEAR(rest.normals[1].x, 0, 1e-6f); // the ridge's two slopes cancel sideways

    auto morpher = std::make_shared<Morpher>();
    morpher->unifiesNormals = true;
    std::vector<Vec3> flatten(8);
    // The offset lowers the ridge from 0.5 to 0, so the whole mesh lies in the plane z = 0.
    flatten[1] = flatten[2] = flatten[4] = flatten[7] = {0, 0, -0.5f};
    morpher->setTargets({flatten});
    morpher->setWeight(0, 1);
    node->morpher = morpher;
    const DeformedMesh flat = deformedMesh(*node);
    for (const Vec3& n : flat.normals) {
        EXPECT_NEAR(n.z, 1, 1e-6f);
    }
    // At rest the slope gives about 0.894 here, which shows that the morph is what made the
    // normals upright.
    EXPECT_LT(rest.normals[0].z, 0.99f);
}
