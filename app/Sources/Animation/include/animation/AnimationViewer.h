#pragma once

// What the animation road needs of a viewer and its avatar node.

#include "blendshapes/AvatarBlendshapes.h"
#include "viewer/AvatarRenderer.h"
#include "viewer/SceneViewer.h"
#include "viewer/ViewMath.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumora::animation {

/// One clip animation with the node it drives: attached under a key on a scene-time base, removed again.
class GltfSceneAnimationTargetPair {
public:
    virtual ~GltfSceneAnimationTargetPair() = default;
    virtual double duration() const = 0;
    /// Attaches the animation under `key`, starting at scene time `beginTime`, with 0.5 s fades.
    virtual void attach(const std::string& key, double beginTime) = 0;
    /// The node it drives; pairs with equal targets drive one node.
    virtual const void* target() const = 0;
    /// Removes every animation from the target node.
    virtual void removeAllAnimations() = 0;
};
using AnimationPairs = std::vector<std::shared_ptr<GltfSceneAnimationTargetPair>>;

/// The avatar in a viewer: morph weights and the five driven bones.
class AnimatedAvatarNode {
public:
    virtual ~AnimatedAvatarNode() = default;
    /// Transforms of head, neck, chest, left eye and right eye, in this order.
    virtual void setBlendshapes(const AvatarBlendshapes& blendshapes, const std::array<SceneMatrix, 5>& transforms) = 0;
    /// The clip of that name, or nothing.
    virtual AnimationPairs loadAnimation(const std::string&) { return {}; }
    /// The avatar's motion-capture folder.
    virtual std::string motionCaptureFolder() const = 0;
};

/// The viewer whose avatar the providers drive.
class AnimationViewer {
public:
    virtual ~AnimationViewer() = default;
    /// The weights and one head transform.
    virtual void setAvatarBlendshapes(const AvatarBlendshapes& blendshapes, const SceneMatrix& transform) = 0;
    virtual AnimatedAvatarNode* avatarNode() = 0;
    /// None when the viewer shows nothing.
    virtual SceneView* sceneView() = 0;
    virtual bool useTraceAnimation() const { return true; }
    virtual void stopAnimation() {}
    virtual void setAvatarRenderer(std::weak_ptr<SCNAvatarRenderer>) {}
    virtual void setAnimationDelegate(std::weak_ptr<AvatarTranslationDelegate>) {}
    /// Around each virtual-camera frame: the scene made ready for it off screen, and put back for the screen.
    virtual void beginOffscreenFrame() {}
    virtual void endOffscreenFrame() {}
};

/// The application's viewer and its avatar node as the animation road drives them.
class SceneViewerTarget final : public AnimationViewer, public AnimatedAvatarNode {
public:
    explicit SceneViewerTarget(std::weak_ptr<SCNAvatarViewer> viewer) : viewer_(std::move(viewer)) {}

    void setAvatarBlendshapes(const AvatarBlendshapes& blendshapes, const SceneMatrix& transform) override;
    AnimatedAvatarNode* avatarNode() override;
    SceneView* sceneView() override;
    bool useTraceAnimation() const override;
    void setAvatarRenderer(std::weak_ptr<SCNAvatarRenderer> renderer) override;
    void setAnimationDelegate(std::weak_ptr<AvatarTranslationDelegate> delegate) override;
    void beginOffscreenFrame() override;
    void endOffscreenFrame() override;

    void setBlendshapes(const AvatarBlendshapes& blendshapes, const std::array<SceneMatrix, 5>& transforms) override;
    /// The avatar node's clip, played by the viewer's scene view: every frame it renders or shows takes the clip's
    /// values at its scene time.
    AnimationPairs loadAnimation(const std::string& name) override;
    /// The avatar folder, with "motion_capture" appended for avatars of the subtype "vendrill/mobile_with_bones".
    std::string motionCaptureFolder() const override;

private:
    std::weak_ptr<SCNAvatarViewer> viewer_;
};

} // namespace plumora::animation
