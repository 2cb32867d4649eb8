#pragma once

#include "animation/AnimationProviders.h"
#include "capture/CaptureSessionCoordinator.h"
#include "capture/FaceTracking.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace plumora::animation {

enum class SCNAnimationPlaybackState { stopped, playing, paused };

/// Plays one clip at a time in frames of 1/30 s and reports its end once.
class SCNAnimationController : public std::enable_shared_from_this<SCNAnimationController> {
public:
    ~SCNAnimationController();

    /// Attaches the clip and returns its start time in scene seconds.
    double playAnimations(const AnimationPairs& pairs);
    bool animateNextFrame();
    void animationIsOver();
    void stopAnimations();
    /// Puts back the orientations and morph weights recorded in `orientationTargets` and `morpherTarget`.
    void removeStickerAnimation();

    /// Orientations (quaternions) to put back after a sticker.
    std::vector<std::pair<std::shared_ptr<scene::Node>, scene::Quat>> orientationTargets;
    /// A node and the morph weights to put back after a sticker.
    std::optional<std::pair<std::shared_ptr<scene::Node>, std::vector<float>>> morpherTarget;

    SceneView* sceneView = nullptr; ///< the view whose own clock the clip takes over
    std::function<void()> animationCallback;
    double currentAnimationTime = 0;
    SCNAnimationPlaybackState state() const { return state_; }
    /// The clock of `playAnimations`, seconds since 1 January 2001.
    std::function<double()> now;

private:
    SCNAnimationPlaybackState state_ = SCNAnimationPlaybackState::stopped;
    double currentAnimationDuration_ = 0;
    std::string animationId_ = "id";
    AnimationPairs animatedNodes_;
};

/// The folded state of one tracking channel.
struct LiveRecordingTrackingStatus {
    enum class Kind { normal, cancelled, failed, stopped } kind = Kind::normal;
    int stoppedCount = 0; ///< failed reports in a row after the first, while `stopped`
    friend bool operator==(const LiveRecordingTrackingStatus&, const LiveRecordingTrackingStatus&) = default;
};

class LiveAnimationManagerDelegate {
public:
    virtual ~LiveAnimationManagerDelegate() = default;
    virtual void liveAnimationDidUpdate() {}
    virtual void videoTrackingStatusChanged(LiveRecordingTrackingStatus, const std::optional<std::string>&) {}
    virtual void audioTrackingStatusChanged(LiveRecordingTrackingStatus, const std::optional<std::string>&) {}
};

/// Owns what moves one avatar on screen and in the virtual camera: the provider, the clip controller, the face
/// tracking session, the off-screen renderer and the frame sink. Make it with `create`, use it on the main thread.
class AnimationManager final : public std::enable_shared_from_this<AnimationManager>,
                               public AvatarRendererDelegate,
                               public AvatarTranslationDelegate,
                               public capture::CaptureSessionCoordinatorDelegate,
                               public capture::FaceTrackingDelegate {
public:
    struct Options {
        capture::FaceTracking::Options faceTracking;
        std::string clipFolder; ///< bone tracks and blendshape clips of the idle provider; empty: the bundle's
    };
    static std::shared_ptr<AnimationManager> create(Options options);
    ~AnimationManager() override;

    void setViewer(std::weak_ptr<AnimationViewer> viewer);
    void startFaceTracking();
    void stopFaceTracking();
    void setAnimationProvider(std::shared_ptr<AnimationProvider> provider);
    void startRecording(std::function<void()> didBegin);
    void cancelRecording();
    void attachFrameRendering();
    void renderVirtualCameraFrame(double timestamp);
    /// Waits for the call's frames being drawn and hands them to the sink now.
    void finishFrames();
    void playAnimation(const std::string& name, bool useTimer);
    void stop();

    FrameSink* assetGenerator() override { return assetGenerator_.get(); }
    void setAssetGenerator(std::shared_ptr<capture::CaptureSessionCoordinator> sink)
    {
        assetGenerator_ = std::move(sink);
    }

    void animateTranslation(Point offset) override;
    void translationIsOver() override;
    void coordinatorDidFinishRecording(capture::CaptureSessionCoordinator& coordinator,
                                       const std::optional<std::string>& url,
                                       const std::optional<std::string>& error) override;
    void didUpdateBlendshapes(const std::vector<float>& weights, const std::vector<double>& transforms,
                              double timestamp) override;
    void faceTrackingVideoUpdated(bool ok, const std::string& error) override;
    void faceTrackingAudioUpdated(bool ok, const std::string& error) override;
    void faceTrackingVideoFailed(const std::string& error) override;
    void faceTrackingAudioFailed(const std::string& error) override;

    /// One failed or successful report folded into a status.
    static LiveRecordingTrackingStatus fold(LiveRecordingTrackingStatus status, bool ok);

    std::shared_ptr<SCNAnimationController> animationController = std::make_shared<SCNAnimationController>();
    std::weak_ptr<LiveAnimationManagerDelegate> liveDelegate;
    LiveRecordingTrackingStatus videoLiveStatus, audioLiveStatus;
    std::shared_ptr<AnimationProvider> animationProvider;
    std::shared_ptr<capture::FaceTracking> faceSession;
    bool useContinuesAnimation = true;
    std::string currentAnimation = "idle";
    const std::shared_ptr<SCNAvatarRenderer>& avatarRenderer() const { return avatarRenderer_; }

private:
    explicit AnimationManager(Options options) : options_(std::move(options)) {}
    void fallBackToIdle();
    void switchTo(std::shared_ptr<AnimationProvider> provider);
    void ensureRenderer();
    void updateLiveStatus(bool video, bool ok, const std::string& message);
    void applyLiveFrame(const std::vector<double>& weights, const std::vector<double>& transforms, double timestamp);

    Options options_;
    bool activity_ = false;
    std::shared_ptr<SCNAvatarRenderer> avatarRenderer_;
    std::weak_ptr<AnimationViewer> viewer_;
    std::shared_ptr<capture::CaptureSessionCoordinator> assetGenerator_;
};

} // namespace plumora::animation
