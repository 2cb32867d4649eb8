#pragma once

#include "animation/AnimationViewer.h"
#include "capture/MainThread.h"

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace plumora::animation {

struct Vector3 {
    double x = 0, y = 0, z = 0; ///< pitch, yaw, roll in radians
    friend bool operator==(const Vector3&, const Vector3&) = default;
};

inline constexpr double framePeriod = 1.0 / 30;

/// 52 zero weights.
const std::vector<double>& neutralPoseWeights();
AvatarBlendshapes blendshapesFromWeights(const std::vector<double>& weights);
/// Eye-look weights that follow a head rotation: 52 Apple weights, all 0 but positions 10 to 17.
AvatarBlendshapes eyeLookBlendshapes(double yaw, double pitch);
/// The rotation that a node's Euler angles (x, y, z) give: roll first, then yaw, then pitch.
SceneMatrix eulerAnglesTransform(float x, float y, float z);

class SCNAnimationController;

/// One source of motion for the avatar of a viewer. Lives on the main thread.
class AnimationProvider : public std::enable_shared_from_this<AnimationProvider> {
public:
    explicit AnimationProvider(const char* typeName);
    virtual ~AnimationProvider();

    virtual bool processNextFrame() { return false; }
    /// Weights in the Apple order (then whatever the source appends), 15 rotation numbers, the frame's time.
    virtual void update(const std::vector<double>&, const std::vector<double>&, double) {}
    virtual void stop() {}
    const char* typeName() const { return typeName_; }

    std::weak_ptr<AnimationViewer> viewer;
    std::optional<double> initialSceneTime;
    std::function<void(double)> frameWasAnimated;

private:
    const char* typeName_;
};

class LiveAnimationProvider final : public AnimationProvider {
public:
    /// Applies one tracked frame. A short rotation list counts its missing numbers as 0.
    void update(const std::vector<double>& blendshapes, const std::vector<double>& transforms,
                double timestamp) override;
    LiveAnimationProvider() : AnimationProvider("LiveAnimationProvider") {}
    Vector3 currentHeadRotation;
};

class TraceAnimationProvider final : public AnimationProvider {
public:
    TraceAnimationProvider() : AnimationProvider("TraceAnimationProvider") {}
    Vector3 currentHeadRotation;
};

class EmptyAnimationProvider final : public AnimationProvider {
public:
    EmptyAnimationProvider() : AnimationProvider("EmptyAnimationProvider") {}
};

class StickerAnimationProvider final : public AnimationProvider {
public:
    StickerAnimationProvider() : AnimationProvider("StickerAnimationProvider") {}
    std::shared_ptr<SCNAnimationController> animationController;
    std::function<void()> completionHandler;
};

/// Plays one named clip through the controller and steps scene time by 1/30 s a frame.
class SkeletonAnimationProvider : public AnimationProvider {
public:
    void playAnimation(const std::string& name, bool useTimer, std::function<void()> completion);
    bool processNextFrame() override;
    virtual void stopPlayback();
    void stop() override { stopPlayback(); }
    SkeletonAnimationProvider() : AnimationProvider("SkeletonAnimationProvider") {}

    std::unique_ptr<capture::RepeatingTimer> playbackTimer;
    std::weak_ptr<SCNAnimationController> animationController;
    std::optional<std::string> animationName;

protected:
    explicit SkeletonAnimationProvider(const char* typeName) : AnimationProvider(typeName) {}
};

/// Random idle steps every 1/30 s while no face is tracked: a head motion and a face motion, eyes following.
class IdleAnimationProvider final : public SkeletonAnimationProvider {
public:
    struct Still {};
    struct Idle {};
    struct Blink {};
    using BonesAnimation = std::variant<std::string, Still, Idle>;
    using BlendshapeAnimation = std::variant<std::string, Still, Blink>;

    static const std::vector<std::string>& idleBonesAnimationNames();
    static const std::vector<std::string>& idleBlendshapeAnimationNames();
    static const std::vector<double>& smilePoseWeights();
    static constexpr int returnToRestFrames = 25;
    static constexpr int neutralFaceFrames = 80;

    /// Loads the bone tracks ("b1.txt" ...) and clips ("blink.yml" ...) of `clipFolder`, and starts its timer
    /// unless `startTimer` is false (the owner then calls `generateNextIdleStep`).
    IdleAnimationProvider(const AnimationProvider* previousProvider, const std::string& clipFolder,
                          bool startTimer = true);

    /// Reads the bone track `name`.txt of `clipFolder` into `bonesAnimations` under the name; false, storing
    /// nothing, when the file cannot be read.
    bool loadBonesAnimation(const std::string& name, const std::string& clipFolder);
    void generateNextIdleStep();
    std::optional<Vector3> nextBonesStep();
    std::optional<AvatarBlendshapes> nextBlendshapeStep();
    BonesAnimation nextBonesAnimation(const BonesAnimation& after);
    BlendshapeAnimation nextBlendshapeAnimation(const BlendshapeAnimation& after);
    void stop() override;

    int currentFrame = 0;
    int currentBlendshapeFrame = 0;
    std::pair<BonesAnimation, BlendshapeAnimation> idleAnimation{Still{}, Still{}};
    Vector3 currentHeadRotation;
    Vector3 nextHeadRotation;
    bool animationInProgress = false;
    std::unique_ptr<capture::RepeatingTimer> idleTimer;
    std::map<std::string, std::vector<Vector3>> bonesAnimations;
    std::map<std::string, std::vector<AvatarBlendshapes>> blendshapeAnimations;

private:
    std::random_device random_;
};

/// A bone track's head rotations, or nothing when the file cannot be read as text.
std::optional<std::vector<Vector3>> loadBonesTrack(const std::string& path);
/// Position-wise sums up to the shorter list, as floats.
AvatarBlendshapes sumBlendshapes(const AvatarBlendshapes& a, const AvatarBlendshapes& b);

} // namespace plumora::animation
