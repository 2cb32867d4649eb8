#pragma once

// Falling snow for the festive mode: small white flakes that drift down in front of the avatar and start again at
// the top when they leave the view. Time is the caller's clock in seconds.

#include "scene/Math.h"
#include "scene/Node.h"

#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace plumora {

class SnowParticles {
public:
    static constexpr int flakeCount = 240;
    /// The flakes fall from the node's origin down this far, spread over this width and depth.
    static constexpr float fallHeight = 4, width = 3, depth = 0.6f;

    explicit SnowParticles(unsigned seed = 7);

    /// Sideways push of the wind, in metres per second squared; the fall itself is steady.
    scene::Vec3 acceleration{0, 0, 0};

    /// The node that carries the flakes; add it under the snow's carrier.
    const std::shared_ptr<scene::Node>& node() const { return node_; }
    /// Moves the flakes to this moment. The first call only notes the time.
    void update(double now);
    /// Scatters the flakes anew and forgets the time.
    void reset();

private:
    struct Flake {
        scene::Vec3 position;
        float speed;
        float drift = 0;
        float size;
    };
    void rebuild();

    std::mt19937 random_;
    std::vector<Flake> flakes_;
    std::optional<double> last_;
    std::shared_ptr<scene::Node> node_ = scene::Node::make("snow");
};

} // namespace plumora
