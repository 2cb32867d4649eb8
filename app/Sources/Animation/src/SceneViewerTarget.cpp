/*
 * Connects the animation code to a viewer it does not own: each call on the target locks a weak
 * pointer, forwards the request, and becomes a no-op or returns null, false or an empty result
 * once the viewer is gone. The target also plays the part of the avatar node, so avatarNode()
 * hands back the target itself and its node calls look up the real node again. Clips loaded here
 * are wrapped in objects that share the scene view's player, ready to be attached under a key.
 */
#include "animation/AnimationViewer.h"

#include "kit/AvatarModel.h"
#include "kit/Records.h"
#include "viewer/AnimationPlayer.h"
#include "viewer/AvatarNode.h"

#include <cstdio>
#include <variant>

namespace plumora::animation {
namespace {

/// A clip animation of the avatar node on the player of the viewer's scene view.
class PlayedAnimation final : public GltfSceneAnimationTargetPair {
public:
    PlayedAnimation(std::shared_ptr<AnimationPlayer> player, plumora::GltfSceneAnimationTargetPair pair)
        : player_(std::move(player)), pair_(std::move(pair))
    {}

    double duration() const override
    {
        // The generic lambda is compiled for every alternative of the variant, so each animation
        // type must have a duration member.
        return std::visit([](const auto& animation) { return animation.duration; }, pair_.animation);
    }

    void attach(const std::string& key, double beginTime) override
    {
        // One clip may carry several animations of one node (a turn and a move): each keeps a key of its own.
        char own[32];
        // The address tells apart animations that are alive together, while attaching the same
        // object twice under one key gives the same text again.
        std::snprintf(own, sizeof own, "/%p", static_cast<const void*>(this));
        player_->addAnimation(pair_, key + own, beginTime, fadeDuration);
    }

    const void* target() const override { return pair_.target.get(); }

    // The player is given the node and not the key built in attach(), so the request is not
    // limited to what this object added.
    void removeAllAnimations() override
    {
        if (pair_.target)
            player_->removeAnimations(*pair_.target);
    }

private:
    static constexpr double fadeDuration = 0.5;
    // Shared ownership keeps the player alive for this object even after the viewer that supplied
    // it is destroyed.
    std::shared_ptr<AnimationPlayer> player_;
    plumora::GltfSceneAnimationTargetPair pair_;
};

} // namespace

void SceneViewerTarget::setAvatarBlendshapes(const AvatarBlendshapes& blendshapes, const SceneMatrix& transform)
{
    if (auto viewer = viewer_.lock())
        viewer->setAvatarBlendshapes(blendshapes, transform.toScene());
}

AnimatedAvatarNode* SceneViewerTarget::avatarNode()
{
    auto viewer = viewer_.lock();
    return viewer && viewer->avatarNode() ? this : nullptr;
}

// The pointer leads into the viewer and the lock ends on return, so something else must keep the
// viewer alive while the caller uses it.
SceneView* SceneViewerTarget::sceneView()
{
    auto viewer = viewer_.lock();
    return viewer ? &viewer->sceneView : nullptr;
}

bool SceneViewerTarget::useTraceAnimation() const
{
    auto viewer = viewer_.lock();
    return viewer && viewer->useTraceAnimation;
}

void SceneViewerTarget::setAvatarRenderer(std::weak_ptr<SCNAvatarRenderer> renderer)
{
    if (auto viewer = viewer_.lock())
        viewer->setAvatarRenderer(std::move(renderer));
}

void SceneViewerTarget::beginOffscreenFrame()
{
    if (auto viewer = viewer_.lock())
        viewer->beginOffscreenFrame();
}

void SceneViewerTarget::endOffscreenFrame()
{
    if (auto viewer = viewer_.lock())
        viewer->endOffscreenFrame();
}

void SceneViewerTarget::setAnimationDelegate(std::weak_ptr<AvatarTranslationDelegate> delegate)
{
    if (auto viewer = viewer_.lock())
        viewer->animationDelegate = std::move(delegate);
}

void SceneViewerTarget::setBlendshapes(const AvatarBlendshapes& blendshapes,
                                       const std::array<SceneMatrix, 5>& transforms)
{
    auto viewer = viewer_.lock();
    auto node = viewer ? viewer->avatarNode() : nullptr;
    if (!node)
        return;
    std::vector<scene::Mat4> bones;
    for (const SceneMatrix& transform : transforms)
        bones.push_back(transform.toScene());
    // The matrices are passed on in the order received, so index 0 of the array is still index 0
    // here.
    node->setBlendshapes(blendshapes, bones);
}

AnimationPairs SceneViewerTarget::loadAnimation(const std::string& name)
{
    auto viewer = viewer_.lock();
    auto node = viewer ? viewer->avatarNode() : nullptr;
    // A missing viewer also gives a null node, so testing the node first keeps the viewer from
    // being dereferenced when it is null.
    if (!node || !viewer->sceneView.animationPlayer)
        return {};
    AnimationPairs pairs;
    // Pairs without a target are dropped, so the result can be shorter than the clip's list, and
    // target() is not null for those returned.
    for (auto& pair : node->loadAnimation(name))
        if (pair.target)
            pairs.push_back(std::make_shared<PlayedAnimation>(viewer->sceneView.animationPlayer, std::move(pair)));
    return pairs;
}

std::string SceneViewerTarget::motionCaptureFolder() const
{
    auto viewer = viewer_.lock();
    auto node = viewer ? viewer->avatarNode() : nullptr;
    if (!node || !node->avatarModel || !node->avatarModel->folder)
        return {};
    const auto& model = *node->avatarModel;
    const auto& record = model.responseAvatarModel();
    // A missing record or a different subtype falls through to the model's own folder.
    if (record && record->pipelineSubtype == "vendrill/mobile_with_bones")
        return model.folder->generateURL("motion_capture");
    return model.folder->generateURL();
}

} // namespace plumora::animation
