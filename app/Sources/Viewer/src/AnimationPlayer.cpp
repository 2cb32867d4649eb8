/*
 * Plays keyframe animations on scene nodes and mixes them by fade weights. Adding an animation
 * first notes the present value of each channel it drives, a channel being a node with a key path.
 * Each call of apply starts again from those model values, lays the sampled animations over them
 * in key order and then writes the results to the nodes. Because nothing accumulates from one call
 * to the next, the result depends on the scene time and not on the frame rate. Removing all
 * animations, or those of one node, writes the model values back.
 */
#include "viewer/AnimationPlayer.h"

#include "scene/Deformers.h"

#include <algorithm>
#include <cmath>

namespace plumora {
namespace {

constexpr const char* weightPrefix = "morpher.weights[";

/// The time inside one cycle, or nothing before the start and after the last repetition.
std::optional<double> cycleTime(double localTime, double duration, double repeatDuration)
{
    // Written as negated comparisons so that NaN is refused too.
    if (!(localTime >= 0) || !(duration > 0))
        return std::nullopt;
    const double total = std::max(duration, repeatDuration);
    if (localTime > total)
        return std::nullopt;
    // The exact end maps to the full duration, where fmod would give 0 and jump back to the first
    // key. With duration 2 and repeat duration 4, time 3 gives 1 and time 4 gives 2.
    return localTime == total ? duration : std::fmod(localTime, duration);
}

std::vector<float> interpolate(const std::vector<float>& a, const std::vector<float>& b, float t, bool rotation)
{
    std::vector<float> result(std::min(a.size(), b.size()));
    float sign = 1;
    if (rotation && result.size() == 4) {
        float dot = 0;
        for (size_t i = 0; i < 4; ++i)
            dot += a[i] * b[i];
        // A quaternion and its negative are the same rotation, so b is flipped when it lies on the
        // far side of a.
        sign = dot < 0 ? -1.0f : 1.0f; // the shorter way round
    }
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = a[i] + (sign * b[i] - a[i]) * t;
    // Mixing component by component shortens a quaternion, so it is brought back to unit length; a
    // zero one is left alone to avoid dividing by 0.
    if (rotation && result.size() == 4) {
        float length = 0;
        for (const float c : result)
            length += c * c;
        length = std::sqrt(length);
        if (length > 0)
            for (float& c : result)
                c /= length;
    }
    return result;
}

std::optional<size_t> weightIndex(const std::string& keyPath)
{
    // The prefix test runs first, so back() is never called on an empty string.
    if (keyPath.rfind(weightPrefix, 0) != 0 || keyPath.back() != ']')
        return std::nullopt;
    const std::string digits =
        keyPath.substr(std::string(weightPrefix).size(), keyPath.size() - std::string(weightPrefix).size() - 1);
    // At most six digits are accepted, so stoul cannot overflow: "morpher.weights[12]" gives 12.
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<size_t>(std::stoul(digits));
}

/// Every keyframe animation of a pair, with its local time.
template <typename Visit>
void forEachKeyframes(const GltfSceneAnimationTargetPair& pair, double time, const Visit& visit)
{
    if (const auto* keys = std::get_if<KeyframeAnimation>(&pair.animation)) {
        visit(*keys, time - keys->beginTime);
        return;
    }
    const AnimationGroup& group = std::get<AnimationGroup>(pair.animation);
    // The group's clock is wrapped first and each member's begin time is taken from the wrapped
    // time, so the members repeat together with the group.
    const std::optional<double> groupTime = cycleTime(time - group.beginTime, group.duration, group.repeatDuration);
    // Members are visited even when the group is not running, with no time, so that the visitor
    // still learns their key paths.
    for (const KeyframeAnimation& keys : group.animations)
        visit(keys, groupTime ? std::optional(*groupTime - keys.beginTime) : std::nullopt);
}

} // namespace

std::optional<std::vector<float>> sampleKeyframes(const KeyframeAnimation& animation, double localTime)
{
    if (animation.values.empty() || animation.keyTimes.size() != animation.values.size())
        return std::nullopt;
    const std::optional<double> t = cycleTime(localTime, animation.duration, animation.repeatDuration);
    if (!t)
        return std::nullopt;
    // Key times are fractions of the duration. With keys at 0, 0.25, 0.5 and 0.75 and duration 2,
    // time 0.75 gives 0.375, halfway between the second and third values.
    const double u = *t / animation.duration;
    const bool rotation = animation.keyPath == "orientation";
    const std::vector<float>& keys = animation.keyTimes;
    if (u <= keys.front())
        return animation.values.front();
    for (size_t i = 1; i < keys.size(); ++i)
        if (u <= keys[i]) {
            const double span = keys[i] - keys[i - 1];
            const float f = span > 0 ? static_cast<float>((u - keys[i - 1]) / span) : 1.0f;
            return interpolate(animation.values[i - 1], animation.values[i], f, rotation);
        }
    return animation.values.back();
}

bool AnimationPlayer::Channel::operator<(const Channel& other) const
{
    // By the node's ownership, which keeps its place when the node is gone; its address would then read as null.
    if (node.owner_before(other.node))
        return true;
    if (other.node.owner_before(node))
        return false;
    return keyPath < other.keyPath;
}

std::vector<float> AnimationPlayer::read(scene::Node& node, const std::string& keyPath)
{
    if (keyPath == "orientation") {
        const scene::Quat q = node.orientation();
        return {q.x, q.y, q.z, q.w};
    }
    if (keyPath == "translation")
        return {node.position().x, node.position().y, node.position().z};
    if (keyPath == "scale")
        return {node.scale().x, node.scale().y, node.scale().z};
    if (const std::optional<size_t> index = weightIndex(keyPath); index && node.morpher)
        return {node.morpher->weight(*index)};
    // An empty result means that the path cannot be read on this node; write ignores such a value
    // because its size does not fit.
    return {};
}

void AnimationPlayer::write(scene::Node& node, const std::string& keyPath, const std::vector<float>& v)
{
    if (keyPath == "orientation" && v.size() == 4)
        node.setOrientation({v[0], v[1], v[2], v[3]});
    else if (keyPath == "translation" && v.size() == 3)
        node.setPosition({v[0], v[1], v[2]});
    else if (keyPath == "scale" && v.size() == 3)
        node.setScale({v[0], v[1], v[2]});
    else if (const std::optional<size_t> index = weightIndex(keyPath); index && node.morpher && v.size() == 1)
        node.morpher->setWeight(*index, v[0]);
}

void AnimationPlayer::remember(const std::shared_ptr<scene::Node>& node, const std::string& keyPath)
{
    const Channel channel{node, keyPath};
    // The first value noted stays. An animation added while another plays on the channel would
    // otherwise take the animated pose for the model value.
    if (!modelValues_.count(channel))
        modelValues_[channel] = read(*node, keyPath);
}

void AnimationPlayer::addAnimation(const GltfSceneAnimationTargetPair& animation, const std::string& key,
                                   double sceneTime, double fadeInDuration)
{
    if (!animation.target)
        return;
    // The time passed here does not matter; the visit serves to list the key paths, before apply
    // can change them.
    forEachKeyframes(animation, 0, [&](const KeyframeAnimation& keys, std::optional<double>) {
        remember(animation.target, keys.keyPath);
    });
    playing_[key] = Playing{animation, sceneTime, std::max(fadeInDuration, 0.0), std::nullopt, 0};
}

void AnimationPlayer::removeAnimation(const std::string& key, double sceneTime, double fadeOutDuration)
{
    const auto found = playing_.find(key);
    if (found == playing_.end())
        return;
    if (!(fadeOutDuration > 0)) {
        playing_.erase(found);
        return;
    }
    // The entry stays in playing_ during the fade, and apply erases it once the fade is over. The
    // duration is above 0 here, so apply can divide by it.
    found->second.fadeOutStart = sceneTime;
    found->second.fadeOut = fadeOutDuration;
}

void AnimationPlayer::removeAllAnimations()
{
    playing_.clear();
    for (const auto& [channel, value] : modelValues_)
        if (const std::shared_ptr<scene::Node> node = channel.node.lock())
            write(*node, channel.keyPath, value);
    modelValues_.clear();
}

void AnimationPlayer::removeAnimations(const scene::Node& node)
{
    std::erase_if(playing_, [&](const auto& entry) { return entry.second.animation.target.get() == &node; });
    std::erase_if(modelValues_, [&](const auto& entry) {
        const std::shared_ptr<scene::Node> owner = entry.first.node.lock();
        // An entry whose node is gone locks to null and so never matches; it is left in place.
        if (owner.get() != &node)
            return false;
        write(*owner, entry.first.keyPath, entry.second);
        return true;
    });
}

std::vector<std::string> AnimationPlayer::animationKeys() const
{
    std::vector<std::string> keys;
    for (const auto& entry : playing_)
        keys.push_back(entry.first);
    return keys;
}

void AnimationPlayer::apply(double sceneTime)
{
    std::erase_if(playing_, [sceneTime](const auto& entry) {
        const Playing& p = entry.second;
        return !p.animation.target || (p.fadeOutStart && sceneTime >= *p.fadeOutStart + p.fadeOut);
    });
    // Start every animated channel from its model value, then lay the animations over it in key order.
    std::map<Channel, std::vector<float>> values;
    for (const auto& entry : playing_) {
        const Playing& p = entry.second;
        const double local = sceneTime - p.startTime;
        // Both fades multiply: a quarter into the fade-in (0.25) and a quarter into the fade-out
        // (0.75) give 0.1875.
        float weight = 1;
        if (p.fadeIn > 0)
            weight = static_cast<float>(std::clamp(local / p.fadeIn, 0.0, 1.0));
        if (p.fadeOutStart)
            weight *= static_cast<float>(std::clamp(1 - (sceneTime - *p.fadeOutStart) / p.fadeOut, 0.0, 1.0));
        forEachKeyframes(p.animation, local, [&](const KeyframeAnimation& keys, std::optional<double> time) {
            const Channel channel{p.animation.target, keys.keyPath};
            std::vector<float>& value = values[channel];
            if (value.empty())
                value = modelValues_[channel];
            // The channel already holds its model value at this point, so an animation before its
            // start or after its end lets the node rest there.
            if (!time)
                return;
            // The mix starts from what earlier keys left, so an animation at weight 1 fully covers
            // those before it on the same channel.
            if (const std::optional<std::vector<float>> sampled = sampleKeyframes(keys, *time))
                value = interpolate(value, *sampled, weight, keys.keyPath == "orientation");
        });
    }
    // Writing waits until all animations are mixed, so a node gets one final value for each
    // channel.
    for (const auto& [channel, value] : values)
        if (const std::shared_ptr<scene::Node> node = channel.node.lock())
            write(*node, channel.keyPath, value);
}

} // namespace plumora
