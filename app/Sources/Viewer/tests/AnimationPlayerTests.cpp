#include "viewer/AnimationClips.h"
#include "viewer/AnimationPlayer.h"

#include "scene/Deformers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace plumora;

namespace {

/// A node with a morpher of `count` targets over one vertex.
std::shared_ptr<scene::Node> morphed(size_t count)
{
    auto node = scene::Node::make("face");
    node->morpher = std::make_shared<scene::Morpher>();
    node->morpher->setTargets(std::vector<std::vector<scene::Vec3>>(count, std::vector<scene::Vec3>(1)));
    return node;
}

/// A clip of three frames whose weight 0 runs 0.3, 0.6, 0.9.
GltfSceneAnimationTargetPair threeFrames(const std::shared_ptr<scene::Node>& target)
{
    std::vector<AvatarBlendshapes> frames;
    for (const double w : {0.3, 0.6, 0.9}) {
        std::vector<double> weights(51, 0);
        weights[0] = w;
        frames.push_back(AvatarBlendshapes::initWithAppleBlendshapes(weights));
    }
    return *clipAnimation(frames, target, true);
}

} // namespace

// The scene time base is large, as the application's is: the player must keep sub-frame precision there.
constexpr double base = 8e8;

TEST(AnimationPlayer, PlaysAClipEndlesslyAndRestoresTheModelValues)
{
    const auto face = morphed(51);
    face->morpher->setWeight(0, 0.05f);
    AnimationPlayer player;
    player.addAnimation(threeFrames(face), "clip", base);
    const auto at = [&](double t) {
        player.apply(base + t);
        return face->morpher->weight(0);
    };
    EXPECT_FLOAT_EQ(at(0), 0.3f);
    EXPECT_NEAR(at(clipFrameDuration), 0.6f, 1e-4f);
    EXPECT_NEAR(at(1.5 * clipFrameDuration), 0.75f, 1e-3f);
    EXPECT_NEAR(at(2.5 * clipFrameDuration), 0.9f, 1e-4f); // the last frame holds its 1/30 s
    EXPECT_NEAR(at(3 * clipFrameDuration + 0.001), 0.3f + 0.3f * 0.001f / clipFrameDuration, 1e-3f); // again
    const double cycle = static_cast<double>(3 * clipFrameDuration);
    EXPECT_NEAR(at(1000 * cycle + 0.5 * clipFrameDuration), 0.45f, 1e-3f);
    player.removeAllAnimations();
    EXPECT_FLOAT_EQ(face->morpher->weight(0), 0.05f);
    EXPECT_TRUE(player.animationKeys().empty());
}

TEST(AnimationPlayer, FadesInAndOutFromTheModelValue)
{
    const auto face = morphed(51);
    AnimationPlayer player;
    player.addAnimation(threeFrames(face), "clip", base, 0.5);
    player.apply(base + 0.25); // half faded in, half way from the second frame to the third
    EXPECT_NEAR(face->morpher->weight(0), 0.5f * 0.75f, 1e-3f);
    player.removeAnimation("clip", base + 1, 0.5);
    player.apply(base + 1 + 0.25 + 0.0);
    const float half = face->morpher->weight(0);
    EXPECT_GT(half, 0.1f);
    EXPECT_LT(half, 0.5f);
    player.apply(base + 1.6);
    EXPECT_FALSE(player.hasAnimation("clip"));
}

TEST(AnimationPlayer, OrientationTakesTheShorterArcAndKeysBeforeTheStartLeaveTheModel)
{
    const auto joint = scene::Node::make("joint");
    const scene::Quat quarter = scene::Quat::fromAxisAngle({0, 0, 1}, static_cast<float>(M_PI / 2));
    KeyframeAnimation turn{
        "orientation", {0, 1}, {{0, 0, 0, 1}, {-quarter.x, -quarter.y, -quarter.z, -quarter.w}}, 2, 1, 0};
    AnimationPlayer player;
    player.addAnimation({turn, joint}, "turn", base);
    player.apply(base + 1);
    EXPECT_EQ(joint->orientation(), (scene::Quat{}));
    player.apply(base + 2.5);
    const scene::Quat eighth = scene::Quat::fromAxisAngle({0, 0, 1}, static_cast<float>(M_PI / 4));
    const scene::Quat q = joint->orientation();
    const float dot = q.x * eighth.x + q.y * eighth.y + q.z * eighth.z + q.w * eighth.w;
    EXPECT_NEAR(std::fabs(dot), 1, 1e-5f);
    player.apply(base + 3.5); // after the end
    EXPECT_EQ(joint->orientation(), (scene::Quat{}));
}

TEST(AnimationPlayer, NodesThatAreGoneLeaveTheModelValuesOfTheOthers)
{
    // A viewer's avatars come and go while its player stays and keeps their model values after their animations
    // ended: a node that is gone must not hide the model values of those that remain.
    std::vector<std::pair<std::shared_ptr<scene::Node>, float>> nodes; // with its model x
    for (int i = 0; i < 48; ++i) {
        nodes.emplace_back(scene::Node::make("joint"), float(i));
        nodes.back().first->setPosition({float(i), 0, 0});
    }
    const KeyframeAnimation slide{"translation", {0, 1}, {{0, 5, 0}, {0, 5, 0}}, 0, 1, 0};
    AnimationPlayer player;
    for (size_t i = 0; i < nodes.size(); ++i)
        player.addAnimation({slide, nodes[i].first}, "slide" + std::to_string(i), base);
    player.apply(base + 0.5);
    for (size_t i = 0; i < nodes.size(); ++i)
        player.removeAnimation("slide" + std::to_string(i), base + 0.5);

    // The nodes at the highest addresses go; those left sort below them by address.
    std::sort(nodes.begin(), nodes.end());
    nodes.resize(16);
    for (size_t i = 0; i < nodes.size(); ++i)
        player.addAnimation({slide, nodes[i].first}, "again" + std::to_string(i), base + 1);
    player.apply(base + 1.5);
    player.removeAllAnimations();
    for (const auto& [node, x] : nodes)
        EXPECT_EQ(node->position(), (scene::Vec3{x, 0, 0}));
}
