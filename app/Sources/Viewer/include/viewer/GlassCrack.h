#pragma once

// A cracked-glass picture over the avatar, as if the screen broke, in four growing stages. It draws after
// everything else and ignores depth, so the avatar never covers it. Time is the caller's clock in seconds.

#include "scene/Image.h"
#include "scene/Node.h"

#include <array>
#include <memory>
#include <optional>

namespace plumora {

class GlassCrack {
public:
    static constexpr double fadeOutDuration = 0.5;
    /// A new stage's picture eases in over the last one in this time.
    static constexpr double imageChangeDuration = 0.1;

    /// Invisible until the first stage; at (0, 0, -0.8), the plane turned to face away from +z (seen from both
    /// sides) and scaled to 1.5. The pictures are the bundle's "glassCrack1.png" to "glassCrack4.png".
    GlassCrack();

    /// The node to add to the scene's root.
    const std::shared_ptr<scene::Node>& node() const { return node_; }
    std::shared_ptr<scene::Node> positioningNode = scene::Node::make("positioning");
    std::shared_ptr<scene::Node> crackNode = scene::Node::make("crack");
    /// The picture a stage change replaces, shown under `crackNode` while the new picture eases in.
    std::shared_ptr<scene::Node> previousNode = scene::Node::make("previousCrack");
    std::array<std::shared_ptr<const scene::Image>, 4> images;

    /// Stage 1 to 4 makes the node fully opaque at once and eases that picture in over 0.1 s; none hides.
    /// Another number changes no picture.
    void show(std::optional<int> stage, double now);
    /// Fades out over 0.5 s from `now`; a second call while fading changes nothing.
    void hide(double now);
    /// Applies the picture change and the fade at this moment.
    void update(double now);

    /// Draws the subtree last and over everything (on top), or in the usual order.
    static void applyOverlayOrder(scene::Node& node, bool onTop);

private:
    std::shared_ptr<scene::Node> node_ = scene::Node::make("glassCrack");
    std::optional<double> fadeStart_;
    std::optional<double> changeStart_;
};

} // namespace plumora
