/*
 * Turns tracked numbers, named clips and random idle steps into morph weights and head or bone
 * rotations for the viewer. The live provider applies what it is given, while the skeleton
 * provider steps a clip through the shared controller and moves the view's scene time along with
 * it. The idle provider runs on its own timer, mixing a head step with an independent face step,
 * and borrows the skeleton playback for its full "idle" clip. Providers hold viewer and controller
 * weakly and do without them when they are gone. A running playback timer keeps its provider
 * alive, so playback must be stopped to release it.
 */
#include "animation/AnimationProviders.h"

#include "animation/AnimationManager.h"
#include "viewer/AnimationClips.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace plumora::animation {
namespace {

SceneMatrix identity()
{
    return SceneMatrix{};
}

} // namespace

const std::vector<double>& neutralPoseWeights()
{
    static const std::vector<double> weights(52, 0.0);
    return weights;
}

AvatarBlendshapes blendshapesFromWeights(const std::vector<double>& weights)
{
    return AvatarBlendshapes::initWithAppleBlendshapes(weights);
}

// Each angle fills one pair of weights according to its sign, and an angle of 0 leaves both of its
// pairs at 0. For yaw -0.2 and pitch 0.4, positions 12 and 15 get 0.3 and positions 10 and 11 get
// 0.6.
AvatarBlendshapes eyeLookBlendshapes(double yaw, double pitch)
{
    std::vector<double> w(52, 0.0);
    // Only the upper limit needs a check, since each branch passes a positive value: a pitch of
    // 0.8 would give 1.2 and is cut to 1.
    auto store = [&](size_t i, double v) { w[i] = double(float(std::min(1.0, v))); };
    if (pitch > 0) {
        store(10, 1.5 * pitch);
        store(11, 1.5 * pitch);
    }
    if (yaw < 0) {
        store(12, -1.5 * yaw);
        store(15, -1.5 * yaw);
    }
    if (yaw > 0) {
        store(13, 1.5 * yaw);
        store(14, 1.5 * yaw);
    }
    if (pitch < 0) {
        store(16, -1.5 * pitch);
        store(17, -1.5 * pitch);
    }
    return AvatarBlendshapes::initWithAppleBlendshapes(std::move(w));
}

SceneMatrix eulerAnglesTransform(float x, float y, float z)
{
    // Row vectors: roll (z) applies first, then yaw (y), then pitch (x).
    return axisAngleRotation(0, 0, 1, double(z)) * axisAngleRotation(0, 1, 0, double(y)) *
           axisAngleRotation(1, 0, 0, double(x));
}

AvatarBlendshapes sumBlendshapes(const AvatarBlendshapes& a, const AvatarBlendshapes& b)
{
    const auto& x = a.appleBlendshapes();
    const auto& y = b.appleBlendshapes();
    std::vector<double> sum(std::min(x.size(), y.size()));
    // Adds in float precision and sets no upper limit: 0.75 and 0.5 give 1.25.
    for (size_t i = 0; i < sum.size(); ++i)
        sum[i] = double(float(x[i]) + float(y[i]));
    return AvatarBlendshapes::initWithAppleBlendshapes(std::move(sum));
}

// Only the pointer is stored and the destructor still prints it, so the name must outlive the
// provider, as a string literal does.
AnimationProvider::AnimationProvider(const char* typeName) : typeName_(typeName)
{
    std::printf("init\n");
}
AnimationProvider::~AnimationProvider()
{
    std::printf("deinit %s\n", typeName_);
}

void LiveAnimationProvider::update(const std::vector<double>& blendshapes, const std::vector<double>& transforms,
                                   double timestamp)
{
    std::array<SceneMatrix, 5> bones;
    for (size_t k = 0; k < 5; ++k) {
        // Bone k reads positions 3k to 3k + 2. With four numbers the head gets all three angles,
        // the neck only its first, and the other bones stay unrotated.
        auto at = [&](size_t i) { return i < transforms.size() ? float(transforms[i]) : 0.0f; };
        bones[k] = eulerAnglesTransform(at(3 * k), at(3 * k + 1), at(3 * k + 2));
    }
    if (auto shown = viewer.lock())
        if (auto* node = shown->avatarNode())
            node->setBlendshapes(AvatarBlendshapes::initWithAppleBlendshapes(blendshapes), bones);
    // Comes after the pose is set, so that a virtual-camera frame drawn from this callback shows
    // the new pose.
    if (frameWasAnimated)
        frameWasAnimated(timestamp);
}

// Loads the clip from the viewer's avatar, so the viewer must be set beforehand. A name without a
// clip gives an empty list, which ends on the first processed frame.
void SkeletonAnimationProvider::playAnimation(const std::string& name, bool useTimer, std::function<void()> completion)
{
    animationName = name;
    auto controller = animationController.lock();
    auto shown = viewer.lock();
    if (controller)
        controller->sceneView = shown ? shown->sceneView() : nullptr;
    // Clears the weights and head rotation left by the previous source before the clip takes over.
    if (shown)
        shown->setAvatarBlendshapes(blendshapesFromWeights(neutralPoseWeights()), identity());
    if (controller) {
        std::weak_ptr<AnimationProvider> self = weak_from_this();
        controller->animationCallback = [self, completion] {
            // Calls stopPlayback and not stop, so an idle provider's own timer goes on after its
            // clip. It runs before the completion because that may install another provider.
            if (auto provider = std::dynamic_pointer_cast<SkeletonAnimationProvider>(self.lock()))
                provider->stopPlayback();
            if (completion)
                completion();
        };
    }
    if (!shown || !shown->avatarNode())
        return;
    AnimationPairs pairs = shown->avatarNode()->loadAnimation(name);
    double start = controller ? controller->playAnimations(pairs) : 0;
    // Clip time 0 lies at this scene time; processNextFrame adds the time played to it.
    initialSceneTime = start;
    if (SceneView* view = shown->sceneView())
        view->sceneTime = start;
    // Without the timer the clip moves only when the caller runs processNextFrame.
    if (useTimer) {
        auto self = std::static_pointer_cast<SkeletonAnimationProvider>(shared_from_this());
        // The timer holds the provider until the playback stops.
        playbackTimer = std::make_unique<capture::RepeatingTimer>(framePeriod, [self] { self->processNextFrame(); });
    }
}

// Returns false when the clip has ended or the controller is gone, and leaves scene time alone
// then. Scene time is set before the callback, so a frame drawn from it shows the clip at the new
// time.
bool SkeletonAnimationProvider::processNextFrame()
{
    auto controller = animationController.lock();
    if (!controller || !controller->animateNextFrame())
        return false;
    const double t = controller->currentAnimationTime;
    if (!initialSceneTime)
        return true;
    if (auto shown = viewer.lock())
        if (SceneView* view = shown->sceneView())
            view->sceneTime = *initialSceneTime + t;
    if (frameWasAnimated)
        frameWasAnimated(t);
    return true;
}

void SkeletonAnimationProvider::stopPlayback()
{
    // The controller is stopped first, which also keeps a waiting end report from calling the
    // completion.
    if (auto controller = animationController.lock())
        controller->stopAnimations();
    if (playbackTimer) {
        playbackTimer->invalidate();
        // The timer's action holds this provider: let it go after this turn.
        capture::runOnMain([timer = std::shared_ptr<capture::RepeatingTimer>(std::move(playbackTimer))] {});
    }
    if (auto shown = viewer.lock())
        shown->stopAnimation();
}

const std::vector<std::string>& IdleAnimationProvider::idleBonesAnimationNames()
{
    // The order matters for loading, which ends at the first track that cannot be read.
    static const std::vector<std::string> names{"b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8"};
    return names;
}

const std::vector<std::string>& IdleAnimationProvider::idleBlendshapeAnimationNames()
{
    // "blink" must stay first: the random choice of a named clip starts at position 1, and blinks
    // are drawn separately.
    static const std::vector<std::string> names{"blink", "fbx_head_smile", "mouth_left_right", "surprise",
                                                "fbx_head_wink"};
    return names;
}

const std::vector<double>& IdleAnimationProvider::smilePoseWeights()
{
    static const std::vector<double> weights = [] {
        std::vector<double> w(52, 0.0);
        w[43] = w[44] = 0.5;
        return w;
    }();
    return weights;
}

std::optional<std::vector<Vector3>> loadBonesTrack(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    std::vector<Vector3> frames;
    for (const auto& [x, y, z] : parseBonesAnimation(text.str()))
        frames.push_back({x, y, z});
    return frames;
}

bool IdleAnimationProvider::loadBonesAnimation(const std::string& name, const std::string& clipFolder)
{
    auto track = loadBonesTrack(clipFolder + "/" + name + ".txt");
    if (!track)
        return false;
    bonesAnimations[name] = std::move(*track);
    return true;
}

IdleAnimationProvider::IdleAnimationProvider(const AnimationProvider* previousProvider, const std::string& clipFolder,
                                             bool startTimer)
    : SkeletonAnimationProvider("IdleAnimationProvider")
{
    // The action holds a plain pointer, since shared_from_this is not available in a constructor.
    // The timer must therefore not run on after the provider is gone; stop() ends it.
    if (startTimer)
        idleTimer = std::make_unique<capture::RepeatingTimer>(framePeriod, [this] { generateNextIdleStep(); });
    // Taking over the last head angle lets the first Still step turn the head back gradually
    // instead of with a jump.
    if (auto* live = dynamic_cast<const LiveAnimationProvider*>(previousProvider))
        currentHeadRotation = live->currentHeadRotation;
    else if (auto* trace = dynamic_cast<const TraceAnimationProvider*>(previousProvider))
        currentHeadRotation = trace->currentHeadRotation;
    for (const auto& name : idleBonesAnimationNames())
        if (!loadBonesAnimation(name, clipFolder))
            break; // the tracks before it stay; nothing later is read
    // Face clips are read only after all the bone tracks: if "b3" is missing, "b1" and "b2" stay
    // and no face clip is loaded. The face steps then find no clip and fall back to Still.
    if (bonesAnimations.size() == idleBonesAnimationNames().size())
        for (const auto& name : idleBlendshapeAnimationNames()) {
            auto clip = loadBlendshapeAnimation(clipFolder + "/" + name + ".yml");
            if (!clip.empty())
                blendshapeAnimations[name] = std::move(clip);
        }
}

// Ends both timers: stopPlayback covers a running "idle" clip, the rest covers the idle steps.
void IdleAnimationProvider::stop()
{
    stopPlayback();
    if (idleTimer)
        idleTimer->invalidate();
    idleTimer.reset();
}

// One tick of idle motion. Head and face keep separate frame counters, so their steps start and
// end independently. A tick on which a step ends only chooses the next one, whose first frame
// comes a tick later.
void IdleAnimationProvider::generateNextIdleStep()
{
    auto shown = viewer.lock();
    if (!shown)
        return;
    if (!shown->useTraceAnimation()) {
        shown->setAvatarBlendshapes(blendshapesFromWeights(smilePoseWeights()), SceneMatrix{});
        return;
    }
    if (std::holds_alternative<Idle>(idleAnimation.first)) {
        // The clip is moved by its own playback timer, so the idle ticks have nothing to do until
        // its completion clears this flag.
        if (animationInProgress)
            return;
        animationInProgress = true;
        currentHeadRotation = {};
        shown->setAvatarBlendshapes(AvatarBlendshapes::empty(), eulerRotationMatrix(0, 0, 0));
        std::weak_ptr<AnimationProvider> self = weak_from_this();
        playAnimation("idle", true, [self] {
            if (auto provider = std::dynamic_pointer_cast<IdleAnimationProvider>(self.lock())) {
                // Clearing the flag and choosing the next step belong together: if Idle is drawn
                // again, the next tick starts the clip anew. The frame counter is still 0 from the
                // step before, so a bone track begins at its first frame.
                provider->animationInProgress = false;
                provider->idleAnimation.first = provider->nextBonesAnimation(provider->idleAnimation.first);
            }
        });
        return;
    }
    if (auto rotation = nextBonesStep()) {
        currentHeadRotation = *rotation;
        ++currentFrame;
    } else {
        currentFrame = 0;
        idleAnimation.first = nextBonesAnimation(idleAnimation.first);
    }
    // The rotation stores pitch in x and yaw in y, while the function takes yaw first.
    AvatarBlendshapes eyes = eyeLookBlendshapes(currentHeadRotation.y, currentHeadRotation.x);
    AvatarBlendshapes face = AvatarBlendshapes::empty();
    if (auto weights = nextBlendshapeStep()) {
        face = *weights;
        ++currentBlendshapeFrame;
    } else {
        currentBlendshapeFrame = 0;
        idleAnimation.second = nextBlendshapeAnimation(idleAnimation.second);
    }
    AvatarBlendshapes combined = sumBlendshapes(eyes, face);
    if (auto still = viewer.lock())
        still->setAvatarBlendshapes(combined,
                                    eulerRotationMatrix(float(currentHeadRotation.x), float(currentHeadRotation.y),
                                                        float(currentHeadRotation.z)));
}

std::optional<Vector3> IdleAnimationProvider::nextBonesStep()
{
    const auto& step = idleAnimation.first;
    if (std::holds_alternative<Still>(step)) {
        // The share per frame is fixed once, from the angle at the start: a pitch of 0.5 gives
        // -0.02 for each of 25 frames. Working it out on each frame would shrink the steps and not
        // reach 0.
        if (currentFrame == 0)
            nextHeadRotation = {-currentHeadRotation.x / returnToRestFrames,
                                -currentHeadRotation.y / returnToRestFrames,
                                -currentHeadRotation.z / returnToRestFrames};
        if (currentFrame == returnToRestFrames) {
            // Setting exact zeros removes the rounding error left by the 25 additions.
            currentHeadRotation = {};
            return std::nullopt;
        }
        return Vector3{currentHeadRotation.x + nextHeadRotation.x, currentHeadRotation.y + nextHeadRotation.y,
                       currentHeadRotation.z + nextHeadRotation.z};
    }
    if (std::holds_alternative<Idle>(step))
        return std::nullopt;
    auto found = bonesAnimations.find(std::get<std::string>(step));
    // A missing track counts as finished, just like one that has reached its end, so the caller
    // goes on to the next step.
    if (found == bonesAnimations.end() || currentFrame < 0 || size_t(currentFrame) >= found->second.size())
        return std::nullopt;
    return found->second[size_t(currentFrame)];
}

std::optional<AvatarBlendshapes> IdleAnimationProvider::nextBlendshapeStep()
{
    const auto& step = idleAnimation.second;
    if (std::holds_alternative<Still>(step)) {
        // Frames 0 to 79 show the resting face, about 2.7 s at 30 frames a second.
        if (currentBlendshapeFrame == neutralFaceFrames)
            return std::nullopt;
        return AvatarBlendshapes::empty();
    }
    const std::string name = std::holds_alternative<Blink>(step) ? "blink" : std::get<std::string>(step);
    auto found = blendshapeAnimations.find(name);
    if (found == blendshapeAnimations.end() || currentBlendshapeFrame < 0 ||
        size_t(currentBlendshapeFrame) >= found->second.size())
        return std::nullopt;
    return found->second[size_t(currentBlendshapeFrame)];
}

IdleAnimationProvider::BonesAnimation IdleAnimationProvider::nextBonesAnimation(const BonesAnimation& after)
{
    // A track may end with the head turned, so a Still step follows to bring it back to 0.
    if (std::holds_alternative<std::string>(after))
        return Still{};
    std::uint64_t bits = (std::uint64_t(random_()) << 32) | random_();
    // The two lowest bits are 0 in one case out of four, so the full clip is drawn with a chance
    // of 3/4 and each of the eight tracks with 1/32.
    if ((bits & 3) != 0)
        return Idle{};
    const auto& names = idleBonesAnimationNames();
    return names[std::uniform_int_distribution<size_t>(0, names.size() - 1)(random_)];
}

IdleAnimationProvider::BlendshapeAnimation
IdleAnimationProvider::nextBlendshapeAnimation(const BlendshapeAnimation& after)
{
    // After a blink or a clip the face rests for one Still step before anything new is drawn.
    if (!std::holds_alternative<Still>(after))
        return Still{};
    // Eleven equally likely values: 0 picks one of the four named clips, 1 to 3 a blink, and 4 to
    // 10 another rest, so the chances are 1/11, 3/11 and 7/11.
    const int r = std::uniform_int_distribution<int>(0, 10)(random_);
    if (r == 0) {
        const auto& names = idleBlendshapeAnimationNames();
        return names[std::uniform_int_distribution<size_t>(1, names.size() - 1)(random_)];
    }
    if (r <= 3)
        return Blink{};
    return Still{};
}

} // namespace plumora::animation
