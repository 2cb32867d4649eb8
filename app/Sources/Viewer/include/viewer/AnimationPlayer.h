#pragma once

// Plays keyframe animations on scene nodes. Time is the scene's own clock in seconds (doubles: a scene time base
// near 8e8 s keeps its milliseconds). An animation's begin time counts from the moment it was added; inside a group
// the members' begin times count from the group's start. Values between keys are linear (orientations along the
// shorter arc); an animation that ends, or has not begun, leaves the model value.

#include "viewer/GltfSceneBuilder.h"

#include "scene/Math.h"
#include "scene/Node.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plumora {

/// The value of one animated property at a local time in seconds, or nothing outside the animation.
std::optional<std::vector<float>> sampleKeyframes(const KeyframeAnimation& animation, double localTime);

class AnimationPlayer {
public:
    /// Starts the animation under the key (replacing one of that key) at `sceneTime`. With a fade it blends in from
    /// the model value over `fadeInDuration` seconds.
    void addAnimation(const GltfSceneAnimationTargetPair& animation, const std::string& key, double sceneTime,
                      double fadeInDuration = 0);
    /// Blends the animation out over the duration, from `sceneTime` on, then drops it.
    void removeAnimation(const std::string& key, double sceneTime, double fadeOutDuration = 0);
    /// Drops every animation and puts the model values back.
    void removeAllAnimations();
    /// Drops the animations of one node at once and puts its model values back.
    void removeAnimations(const scene::Node& node);
    bool hasAnimation(const std::string& key) const { return playing_.count(key) != 0; }
    std::vector<std::string> animationKeys() const;

    /// Writes the animated values of this moment into the nodes.
    void apply(double sceneTime);

private:
    /// One animated property of one node.
    struct Channel {
        std::weak_ptr<scene::Node> node;
        std::string keyPath;
        bool operator<(const Channel& other) const;
    };
    struct Playing {
        GltfSceneAnimationTargetPair animation;
        double startTime = 0;
        double fadeIn = 0;
        std::optional<double> fadeOutStart;
        double fadeOut = 0;
    };

    static std::vector<float> read(scene::Node& node, const std::string& keyPath);
    static void write(scene::Node& node, const std::string& keyPath, const std::vector<float>& value);
    void remember(const std::shared_ptr<scene::Node>& node, const std::string& keyPath);

    std::map<std::string, Playing> playing_;
    /// The values that the nodes had before any animation touched them.
    std::map<Channel, std::vector<float>> modelValues_;
};

} // namespace plumora
