/*
 * Checks the scene library's matrix, quaternion, node and geometry code against values worked out
 * by hand or by a second route, without drawing anything. The convention behind the expected
 * values is that points are row vectors, so the left factor of a product acts first. The two
 * expectNear overloads compare component by component with an absolute tolerance, and axisRotation
 * supplies rotation matrices that owe nothing to the quaternion code under test. Each test builds
 * its own nodes or geometry, so their order does not matter.
 */
#include "scene/Geometry.h"
#include "scene/Math.h"
#include "scene/Node.h"

#include <gtest/gtest.h>

using namespace plumora::scene;

namespace {

void expectNear(const Vec3& a, const Vec3& b, float tolerance = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

void expectNear(const Mat4& a, const Mat4& b, float tolerance = 1e-5f)
{
    for (size_t i = 0; i < 16; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "entry " << i;
}

/// The rotation about one axis written out in the row convention, independently of quaternions.
Mat4 axisRotation(int axis, float angle)
{
    // For axis 2 this gives a = 0 and b = 1, so the x axis turns towards y for a positive angle.
    // The entries of the axis itself are not written, which relies on a default Mat4 being the
    // identity.
    const float c = std::cos(angle), s = std::sin(angle);
    Mat4 r;
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    r(a, a) = c, r(a, b) = s, r(b, a) = -s, r(b, b) = c;
    return r;
}

} // namespace

TEST(SceneMath, RotationsFollowTheRowConvention)
{
    expectNear(Mat4::rotation(Vec3{0, 0, 1}, float(M_PI / 2)).transformPoint({1, 0, 0}), {0, 1, 0});
    expectNear(Mat4::rotation(Vec3{0, 1, 0}, float(M_PI / 2)).transformPoint({0, 0, 1}), {1, 0, 0});
    // The origin is moved to (1, 2, 3) first and then doubled; the opposite order would leave it
    // at (1, 2, 3).
    expectNear((Mat4::translation({1, 2, 3}) * Mat4::scaling({2, 2, 2})).transformPoint({0, 0, 0}), {2, 4, 6});

    const Vec3 angles{0.3f, -0.7f, 1.1f};
    const Mat4 expected = axisRotation(2, angles.z) * axisRotation(1, angles.y) * axisRotation(0, angles.x);
    expectNear(Mat4::rotation(quaternionFromEuler(angles)), expected);
    // Quaternion products have to follow the same left-first order as matrix products, here z
    // before x.
    const Quat q = Quat::fromAxisAngle({0, 0, 1}, angles.z) * Quat::fromAxisAngle({1, 0, 0}, angles.x);
    expectNear(Mat4::rotation(q), axisRotation(2, angles.z) * axisRotation(0, angles.x));
}

TEST(SceneMath, ComposeDecomposeAndInverseRoundTrip)
{
    const Quat orientation = quaternionFromEuler({0.4f, 0.9f, -0.25f});
    const Mat4 m = Mat4::compose({1, -2, 3}, orientation, {2, 0.5f, 1.5f});
    Vec3 position, scale;
    Quat back;
    decompose(m, position, back, scale);
    expectNear(position, {1, -2, 3});
    expectNear(scale, {2, 0.5f, 1.5f});
    // The orientations are compared as matrices because q and -q stand for the same rotation.
    expectNear(Mat4::rotation(back), Mat4::rotation(orientation));
    expectNear(m * inverse(m), Mat4::identity());
}

TEST(SceneNode, EulerAnglesRoundTripWithThreeAngles)
{
    const auto node = Node::make();
    // The middle angle stays well within a quarter turn, where a rotation has just one such triple
    // and the angles can be read back.
    const Vec3 angles{0.5f, -0.35f, 0.8f};
    node->setEulerAngles(angles);
    expectNear(node->eulerAngles(), angles);
    // A point is rolled about z first, then yawed, then pitched.
    const Vec3 p{0.2f, 0.7f, -1.3f};
    const Vec3 expected =
        Mat4::rotation(Vec3{1, 0, 0}, angles.x)
            .transformPoint(Mat4::rotation(Vec3{0, 1, 0}, angles.y)
                                .transformPoint(Mat4::rotation(Vec3{0, 0, 1}, angles.z).transformPoint(p)));
    expectNear(node->transform().transformPoint(p), expected);
}

TEST(SceneNode, WorldTransformsPivotsAndConversions)
{
    const auto root = Node::make("root");
    const auto arm = Node::make("arm");
    const auto hand = Node::make("hand");
    root->addChild(arm);
    arm->addChild(hand);
    arm->setPosition({1, 0, 0});
    arm->setEulerAngles({0, 0, float(M_PI / 2)});
    hand->setPosition({2, 0, 0});

    // The hand's origin is (2, 0, 0) in the arm's space; the quarter turn takes it to (0, 2, 0)
    // and the arm's position adds 1 to x.
    expectNear(hand->worldTransform().transformPoint({0, 0, 0}), {1, 2, 0});
    expectNear(hand->convertPositionTo({0, 0, 0}, arm.get()), {2, 0, 0});
    // A null node stands for world space, so this is the way back from the line above.
    expectNear(arm->convertPositionFrom({1, 2, 0}, nullptr), {2, 0, 0});

    hand->setPivot(Mat4::translation({0.5f, 0, 0}));
    // The pivot is the point of the hand's own space that lands on its position, so (0.5, 0, 0)
    // now takes the place the origin had.
    expectNear(hand->convertPositionTo({0.5f, 0, 0}, arm.get()), {2, 0, 0});

    const Mat4 given = Mat4::compose({3, 1, 0}, quaternionFromEuler({0.1f, 0.2f, 0.3f}), {1, 2, 1});
    // The pivot is still set, and a transform assigned whole must nevertheless read back
    // unchanged.
    hand->setTransform(given);
    expectNear(hand->transform(), given);
}

TEST(SceneNode, ChildrenMoveBetweenParentsAndRefuseCycles)
{
    const auto a = Node::make("a");
    const auto b = Node::make("b");
    const auto c = Node::make("c");
    a->addChild(b);
    b->addChild(c);
    EXPECT_THROW(c->addChild(a), std::runtime_error);
    EXPECT_THROW(b->addChild(b), std::runtime_error);

    // Adding a node that already has a parent moves it, so b must lose c.
    a->addChild(c);
    EXPECT_EQ(c->parent(), a.get());
    EXPECT_TRUE(b->children().empty());
    // Here c is already the second child of a; inserting it again reorders the list and must not
    // enter it twice, which the count of 1 after its removal confirms.
    a->insertChild(c, 0);
    EXPECT_EQ(a->children().front(), c);
    EXPECT_EQ(a->childNamed("c"), c);
    EXPECT_EQ(a->childNamed("missing"), nullptr);

    c->removeFromParent();
    EXPECT_EQ(c->parent(), nullptr);
    EXPECT_EQ(a->children().size(), 1u);
}

TEST(SceneNode, BoundingBoxCoversTheSubtreeInTheNodesSpace)
{
    const auto root = Node::make();
    EXPECT_FALSE(root->boundingBox());
    const auto child = Node::make();
    child->geometry = Geometry::plane(2, 4);
    child->setPosition({10, 0, 0});
    child->setScale({1, 1, 1});
    child->setEulerAngles({0, 0, float(M_PI / 2)});
    root->addChild(child);

    const auto box = root->boundingBox();
    ASSERT_TRUE(box);
    // The plane is 2 wide and 4 high; the quarter turn swaps the two, giving 10 - 2 to 10 + 2 in x
    // and -1 to 1 in y.
    expectNear(box->min, {8, -1, 0});
    expectNear(box->max, {12, 1, 0});
    const BoundingSphere sphere = root->boundingSphere();
    expectNear(sphere.center, {10, 0, 0});
    EXPECT_NEAR(sphere.radius, std::sqrt(5.0f), 1e-5f);
}

TEST(SceneGeometry, IndicesOfEverySizeAreWidenedAndChecked)
{
    // The length is passed because the bytes contain zeros, at which a plain literal would end.
    // Indices are little-endian: 02 01 reads as 2 + 256 = 258.
    const std::string bytes2("\x01\x00\x02\x01\x03\x00", 6);
    EXPECT_EQ(GeometryElement::fromBytes(PrimitiveType::triangles, bytes2, 2).indices,
              (std::vector<std::uint32_t>{1, 258, 3}));
    EXPECT_EQ(GeometryElement::fromBytes(PrimitiveType::points, "\x05\x06", 1).indices,
              (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(GeometryElement::fromBytes(PrimitiveType::lines, std::string("\x01\x00\x00\x01", 4), 4).indices,
              (std::vector<std::uint32_t>{0x01000001}));
    // Three bytes do not divide into two-byte indices, and three is itself no accepted index size.
    EXPECT_THROW(GeometryElement::fromBytes(PrimitiveType::triangles, "\x01\x02\x03", 2), std::runtime_error);
    EXPECT_THROW(GeometryElement::fromBytes(PrimitiveType::triangles, "\x01\x02\x03", 3), std::runtime_error);

    Geometry geometry = *Geometry::plane(1, 1);
    geometry.validate();
    geometry.elements[0].indices.back() = 4;
    EXPECT_THROW(geometry.validate(), std::runtime_error);
    // The index is made valid again so that the next failure comes from the missing normal alone.
    geometry.elements[0].indices.back() = 3;
    geometry.normals.pop_back();
    EXPECT_THROW(geometry.validate(), std::runtime_error);
}
