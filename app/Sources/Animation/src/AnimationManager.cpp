/*
 * Decides which source of motion drives the avatar and passes its frames on to the virtual camera.
 * The manager changes source through switchTo, which stops the outgoing provider, hands its frame
 * callback and the viewer to the new one and then stores it. Tracked frames and status updates hop
 * to the main thread with a weak reference and are dropped when no face session exists. Clips run
 * on one shared controller, whose clock also feeds the scene time of off-screen frames. While
 * useContinuesAnimation is set, a finished clip or drag leads back to idle motion.
 */
#include "animation/AnimationManager.h"
#include "scene/Deformers.h"

#include "kit/TarnwickWrapper.h"

#include <QUuid>

#include <chrono>
#include <cstdio>

namespace plumora::animation {
namespace {

/// Seconds since 1 January 2001.
double absoluteTime()
{
    // From 1970 to 2001 there are 11,323 days of 86,400 s, which makes 978,307,200; subtracting it
    // moves the zero point of the system clock to 2001.
    constexpr double since1970 = 978307200.0;
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - since1970;
}

} // namespace

SCNAnimationController::~SCNAnimationController()
{
    std::printf("deinit SCNAnimationController\n");
}

// Attaches the new clip before it takes the earlier one off, so nodes that both drive pass from
// one to the other without a gap. An empty list still counts as playing, with duration 0, and ends
// on the first animateNextFrame.
double SCNAnimationController::playAnimations(const AnimationPairs& pairs)
{
    currentAnimationTime = 0;
    std::printf("start ANIMATION\n");
    const double start = now ? now() : absoluteTime();
    AnimationPairs earlier = animatedNodes_;
    animationId_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    double longest = 0;
    for (const auto& pair : pairs) {
        if (!pair)
            continue;
        pair->attach(animationId_, start);
        animatedNodes_.push_back(pair);
        // removeAllAnimations clears the whole target node, so an earlier pair that shares its
        // target with a new one must leave this list, or the clip just attached would be removed
        // with it.
        std::erase_if(earlier, [&](const auto& other) { return other->target() == pair->target(); });
        // The clip lasts as long as its longest pair: durations of 2 s and 3.5 s give 3.5 s.
        longest = std::max(longest, pair->duration());
    }
    for (const auto& pair : earlier) {
        pair->removeAllAnimations();
        std::erase(animatedNodes_, pair);
    }
    currentAnimationDuration_ = longest;
    state_ = SCNAnimationPlaybackState::playing;
    return start;
}

// Advances the clock by one frame period and returns false once the clip has run out. With a
// duration of 0.05 s the first call reaches 0.033 and returns true, the second reaches 0.067 and
// returns false. The end report holds a shared reference, so the controller lives until it has
// run.
bool SCNAnimationController::animateNextFrame()
{
    currentAnimationTime += framePeriod;
    if (currentAnimationTime < currentAnimationDuration_)
        return true;
    capture::runOnMain([self = shared_from_this()] { self->animationIsOver(); });
    return false;
}

void SCNAnimationController::animationIsOver()
{
    std::printf("animationIsOver\n");
    // A stopAnimations call that comes between the last frame and this report sets the state to
    // stopped, and the callback is then left out.
    if (state_ != SCNAnimationPlaybackState::playing)
        return;
    if (animationCallback)
        animationCallback();
    // The callback set by SkeletonAnimationProvider has already emptied this list through
    // stopAnimations if its provider is still alive. The loop matters when that provider is gone
    // or no callback is set.
    for (const auto& pair : animatedNodes_)
        pair->removeAllAnimations();
}

void SCNAnimationController::removeStickerAnimation()
{
    for (const auto& [node, orientation] : orientationTargets)
        node->setOrientation(orientation);
    // The weights are skipped when the node no longer has a morpher. The recorded targets are
    // kept, so a second call sets the same values again.
    if (morpherTarget && morpherTarget->first->morpher)
        morpherTarget->first->morpher->setWeights(morpherTarget->second);
}

// Ends the clip without calling animationCallback; the stopped state also silences an end report
// that is still waiting.
void SCNAnimationController::stopAnimations()
{
    std::printf("stop\n");
    for (const auto& pair : animatedNodes_)
        pair->removeAllAnimations();
    animatedNodes_.clear();
    state_ = SCNAnimationPlaybackState::stopped;
}

std::shared_ptr<AnimationManager> AnimationManager::create(Options options)
{
    if (options.clipFolder.empty())
        options.clipFolder = kit::bundleResourcesFolder();
    // The constructor is private, so make_shared cannot reach it. Shared ownership is required
    // because the delegates and callbacks below are made from shared_from_this and weak_from_this.
    return std::shared_ptr<AnimationManager>(new AnimationManager(std::move(options)));
}

AnimationManager::~AnimationManager()
{
    // The last owner is already gone here, so nothing that stop() reaches in this class may call
    // shared_from_this, which would throw.
    stop();
    if (animationProvider)
        animationProvider->stop(); // the idle provider that the stop installed ends with the manager
    std::printf("deinit AnimationManager\n");
}

// Any success gives normal with count 0, whatever came before. Starting from normal, three
// failures in a row give stopped 0, stopped 1 and stopped 2. A cancelled status ignores failures.
LiveRecordingTrackingStatus AnimationManager::fold(LiveRecordingTrackingStatus status, bool ok)
{
    using Kind = LiveRecordingTrackingStatus::Kind;
    if (ok)
        return {Kind::normal, 0};
    switch (status.kind) {
    case Kind::stopped: return {Kind::stopped, status.stoppedCount + 1};
    case Kind::normal:
    case Kind::failed: return {Kind::stopped, 0};
    case Kind::cancelled: return status;
    }
    return status;
}

// Hands over from the current provider but does not store the new one; switchTo does that. With a
// null provider the current one is only stopped.
void AnimationManager::setAnimationProvider(std::shared_ptr<AnimationProvider> provider)
{
    std::function<void(double)> handler;
    if (animationProvider) {
        animationProvider->stop();
        // The callback moves along with each change of provider, so a hook set once by
        // attachFrameRendering keeps working after the source changes.
        handler = animationProvider->frameWasAnimated;
    }
    if (!provider)
        return;
    provider->frameWasAnimated = handler;
    provider->viewer = viewer_;
    // The empty provider produces no frames of its own, so the neutral pose is set here; otherwise
    // the avatar would keep its last pose.
    if (dynamic_cast<EmptyAnimationProvider*>(provider.get()))
        if (auto shown = viewer_.lock())
            shown->setAvatarBlendshapes(blendshapesFromWeights(neutralPoseWeights()), SceneMatrix{});
}

void AnimationManager::switchTo(std::shared_ptr<AnimationProvider> provider)
{
    // The hand-over has to come first, because it finds the outgoing provider in
    // animationProvider.
    setAnimationProvider(provider);
    animationProvider = std::move(provider);
}

void AnimationManager::fallBackToIdle()
{
    // The outgoing provider must still be alive here: the idle provider reads its head rotation in
    // the constructor and does not keep the pointer.
    auto idle = std::make_shared<IdleAnimationProvider>(animationProvider.get(), options_.clipFolder);
    idle->animationController = animationController;
    switchTo(idle);
}

void AnimationManager::setViewer(std::weak_ptr<AnimationViewer> viewer)
{
    if (auto old = viewer_.lock()) {
        // The old viewer lets go of the renderer and the drag delegate first, so that its drags no
        // longer reach this manager.
        old->setAvatarRenderer({});
        old->setAnimationDelegate({});
    }
    viewer_ = std::move(viewer);
    auto shown = viewer_.lock();
    if (shown) {
        ensureRenderer();
        shown->setAvatarRenderer(avatarRenderer_);
    }
    if (animationProvider)
        animationProvider->viewer = viewer_;
    if (shown)
        shown->setAnimationDelegate(std::static_pointer_cast<AvatarTranslationDelegate>(shared_from_this()));
}

void AnimationManager::startFaceTracking()
{
    if (faceSession) {
        // A running session is ended, and its activity with it, before the next one starts.
        stopFaceTracking();
    }
    activity_ = true;
    switchTo(std::make_shared<LiveAnimationProvider>());
    auto shown = viewer_.lock();
    if (!shown || !shown->avatarNode())
        return;
    const std::string folder = shown->avatarNode()->motionCaptureFolder();
    faceSession = std::make_shared<capture::FaceTracking>(options_.faceTracking);
    faceSession->setDelegate(std::static_pointer_cast<capture::FaceTrackingDelegate>(shared_from_this()));
    // Must precede prepareFaceTracking, since a failure during preparation overwrites these values
    // and a later reset would hide it.
    videoLiveStatus = audioLiveStatus = {LiveRecordingTrackingStatus::Kind::normal, 0};
    bool videoFailed = false;
    {
        // A failure during preparation arrives synchronously and sets `failed`, which stays.
        faceSession->prepareFaceTracking(folder);
        videoFailed = videoLiveStatus.kind == LiveRecordingTrackingStatus::Kind::failed;
    }
    auto delegate = liveDelegate.lock();
    // A failure has already reached the delegate through faceTrackingVideoFailed, so only the
    // normal state is announced here; audio follows the same rule.
    if (!videoFailed && delegate)
        delegate->videoTrackingStatusChanged(videoLiveStatus, std::nullopt);
    if (audioLiveStatus.kind != LiveRecordingTrackingStatus::Kind::failed && delegate)
        delegate->audioTrackingStatusChanged(audioLiveStatus, std::nullopt);
    std::printf(videoFailed ? "SESSION FAILED\n" : "SESSION START\n");
}

void AnimationManager::stopFaceTracking()
{
    activity_ = false;
    if (faceSession) {
        faceSession->cancelFaceTracking();
        // Frames and status updates still waiting for the main thread check this pointer and do
        // nothing while it is null.
        faceSession.reset();
    }
    // Runs even when no session was active; stop() relies on this to get from the empty provider
    // to idle motion.
    if (useContinuesAnimation)
        fallBackToIdle();
    videoLiveStatus = audioLiveStatus = {LiveRecordingTrackingStatus::Kind::cancelled, 0};
    std::printf("SESSION STOP\n");
}

void AnimationManager::updateLiveStatus(bool video, bool ok, const std::string& message)
{
    if (!faceSession)
        return;
    auto& status = video ? videoLiveStatus : audioLiveStatus;
    status = fold(status, ok);
    if (auto delegate = liveDelegate.lock()) {
        if (video)
            delegate->videoTrackingStatusChanged(status, message);
        else
            delegate->audioTrackingStatusChanged(status, message);
    }
}

void AnimationManager::faceTrackingVideoUpdated(bool ok, const std::string& error)
{
    // The task holds the manager weakly, so a waiting report does not prolong its life, and the
    // status is folded on the main thread.
    std::weak_ptr<AnimationManager> self = weak_from_this();
    capture::runOnMain([self, ok, error] {
        if (auto manager = self.lock())
            manager->updateLiveStatus(true, ok, error);
    });
}

void AnimationManager::faceTrackingAudioUpdated(bool ok, const std::string& error)
{
    std::weak_ptr<AnimationManager> self = weak_from_this();
    capture::runOnMain([self, ok, error] {
        if (auto manager = self.lock())
            manager->updateLiveStatus(false, ok, error);
    });
}

void AnimationManager::faceTrackingVideoFailed(const std::string& error)
{
    // Set at once and not through runOnMain, because startFaceTracking reads the status straight
    // after the preparation returns.
    videoLiveStatus = {LiveRecordingTrackingStatus::Kind::failed, 0};
    if (auto delegate = liveDelegate.lock())
        delegate->videoTrackingStatusChanged(videoLiveStatus, error);
}

void AnimationManager::faceTrackingAudioFailed(const std::string& error)
{
    audioLiveStatus = {LiveRecordingTrackingStatus::Kind::failed, 0};
    if (auto delegate = liveDelegate.lock())
        delegate->audioTrackingStatusChanged(audioLiveStatus, error);
}

void AnimationManager::didUpdateBlendshapes(const std::vector<float>& weights, const std::vector<double>& transforms,
                                            double timestamp)
{
    // The task owns copies of the numbers, since the references end with this call.
    std::vector<double> widened(weights.begin(), weights.end());
    std::weak_ptr<AnimationManager> self = weak_from_this();
    capture::runOnMain([self, widened = std::move(widened), transforms, timestamp] {
        if (auto manager = self.lock())
            manager->applyLiveFrame(widened, transforms, timestamp);
    });
}

// Empty weights mean that there is nothing to apply. Idle motion then takes over from a live
// provider, but not while a sink is set, so a recording is not switched to idle.
void AnimationManager::applyLiveFrame(const std::vector<double>& weights, const std::vector<double>& transforms,
                                      double timestamp)
{
    if (!faceSession)
        return;
    const bool live = dynamic_cast<LiveAnimationProvider*>(animationProvider.get()) != nullptr;
    if (!weights.empty() && live)
        animationProvider->update(weights, transforms, timestamp);
    if (auto delegate = liveDelegate.lock())
        delegate->liveAnimationDidUpdate();
    if (weights.empty()) {
        if (live && !assetGenerator_ && useContinuesAnimation)
            fallBackToIdle();
        return;
    }
    // The first frame with weights after idle motion only brings the live provider back; the next
    // frame is the first one it applies.
    if (!live && dynamic_cast<IdleAnimationProvider*>(animationProvider.get()))
        switchTo(std::make_shared<LiveAnimationProvider>());
}

void AnimationManager::startRecording(std::function<void()> didBegin)
{
    if (!assetGenerator_)
        return;
    assetGenerator_->didBeginRecordingCallback = [didBegin] {
        if (didBegin)
            didBegin();
    };
    assetGenerator_->setDelegate(
        std::static_pointer_cast<capture::CaptureSessionCoordinatorDelegate>(shared_from_this()), true);
    // Taken from the renderer's own constants, so the sink expects the size that the renderer
    // draws.
    assetGenerator_->frameSize = {double(SCNAvatarRenderer::renderWidth), double(SCNAvatarRenderer::renderHeight)};
    assetGenerator_->startRecording();
}

void AnimationManager::cancelRecording()
{
    if (assetGenerator_) {
        // coordinatorDidFinishRecording answers an error with cancelRecording, so the delegate
        // comes off before the cancel to keep that from coming back here.
        assetGenerator_->setDelegate({}, true);
        assetGenerator_->cancelRecording();
    }
    assetGenerator_.reset();
    std::printf("cancelRecording\n");
}

void AnimationManager::attachFrameRendering()
{
    if (!animationProvider)
        return;
    // A strong reference would form a cycle, because the manager owns the provider that stores
    // this callback.
    std::weak_ptr<AnimationManager> self = weak_from_this();
    animationProvider->frameWasAnimated = [self](double t) {
        auto manager = self.lock();
        if (!manager || !manager->assetGenerator_ || manager->assetGenerator_->isProcessing() ||
            !manager->assetGenerator_->hasWatchers())
            return; // the previous frame is still on its way, or no one would see this one
        manager->renderVirtualCameraFrame(t);
    };
}

// Creates the renderer on first need and keeps it for later viewers; needs a manager that is
// already held by a shared_ptr.
void AnimationManager::ensureRenderer()
{
    if (avatarRenderer_)
        return;
    avatarRenderer_ = std::make_shared<SCNAvatarRenderer>();
    avatarRenderer_->setMainPoster([](std::function<void()> task) { capture::runOnMain(std::move(task)); });
    avatarRenderer_->setRendererDelegate(std::static_pointer_cast<AvatarRendererDelegate>(shared_from_this()));
}

void AnimationManager::renderVirtualCameraFrame(double timestamp)
{
    if (!assetGenerator_)
        return;
    ensureRenderer();
    // Clip start plus time played: a start of 1000 s after 0.5 s of playing gives 1000.5. A
    // provider without a start time counts from 0.
    const double sceneTime =
        (animationProvider && animationProvider->initialSceneTime ? *animationProvider->initialSceneTime : 0.0) +
        animationController->currentAnimationTime;
    auto shown = viewer_.lock();
    if (!shown) {
        avatarRenderer_->renderFrame(nullptr, sceneTime, false, timestamp);
        return;
    }
    // The two calls around renderFrame belong together: a return between them would leave the
    // screen's scene in its off-screen state.
    shown->beginOffscreenFrame();
    avatarRenderer_->renderFrame(shown->sceneView(), sceneTime, false, timestamp);
    shown->endOffscreenFrame();
}

void AnimationManager::finishFrames()
{
    if (avatarRenderer_)
        avatarRenderer_->finishFrames();
}

void AnimationManager::playAnimation(const std::string& name, bool useTimer)
{
    currentAnimation = name;
    auto skeleton = std::make_shared<SkeletonAnimationProvider>();
    skeleton->animationController = animationController;
    // Must come before the clip starts: it gives the provider its viewer, and it stops the
    // outgoing provider, which may stop the shared controller and would end the new clip.
    switchTo(skeleton);
    std::weak_ptr<AnimationManager> self = weak_from_this();
    skeleton->playAnimation(name, useTimer, [self] {
        if (auto manager = self.lock(); manager && manager->useContinuesAnimation)
            manager->fallBackToIdle();
    });
}

// The horizontal offset becomes yaw and the vertical one pitch: (0.2, 0.1) is stored as {0.1, 0.2,
// 0}. Live tracking and the empty provider take precedence, so drags are ignored under them.
void AnimationManager::animateTranslation(Point offset)
{
    const double x = offset.x, y = offset.y;
    if (dynamic_cast<LiveAnimationProvider*>(animationProvider.get()))
        return;
    if (dynamic_cast<EmptyAnimationProvider*>(animationProvider.get()))
        return;
    if (!dynamic_cast<TraceAnimationProvider*>(animationProvider.get()))
        switchTo(std::make_shared<TraceAnimationProvider>());
    // The static cast holds because the lines above have just put a trace provider in place if
    // there was none.
    auto* trace = static_cast<TraceAnimationProvider*>(animationProvider.get());
    // Kept so that the idle provider that follows can ease the head back from this angle.
    trace->currentHeadRotation = {y, x, 0};
    if (auto shown = trace->viewer.lock())
        shown->setAvatarBlendshapes(eyeLookBlendshapes(x, y), eulerRotationMatrix(float(y), float(x), 0));
}

void AnimationManager::translationIsOver()
{
    if (dynamic_cast<TraceAnimationProvider*>(animationProvider.get()) && useContinuesAnimation)
        fallBackToIdle();
}

void AnimationManager::stop()
{
    // The empty provider puts the avatar in its neutral pose first. With useContinuesAnimation
    // set, stopFaceTracking then replaces it, so the manager ends up idling and not empty.
    switchTo(std::make_shared<EmptyAnimationProvider>());
    std::printf("stop\n");
    animationController->stopAnimations();
    cancelRecording();
    stopFaceTracking();
}

void AnimationManager::coordinatorDidFinishRecording(capture::CaptureSessionCoordinator&,
                                                     const std::optional<std::string>& url,
                                                     const std::optional<std::string>& error)
{
    std::printf("%s %s\n", error.value_or("").c_str(), url.value_or("").c_str());
    // After a success the sink stays in place for another recording; an error drops it.
    if (error) {
        cancelRecording();
        std::printf("WRTF? %s\n", error->c_str());
    }
}

} // namespace plumora::animation
