#include "animation/AnimationViewer.h"

#include "kit/AvatarModel.h"
#include "kit/Records.h"
#include "viewer/AvatarNode.h"

namespace plumora::animation {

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
    node->setBlendshapes(blendshapes, bones);
}

std::string SceneViewerTarget::motionCaptureFolder() const
{
    auto viewer = viewer_.lock();
    auto node = viewer ? viewer->avatarNode() : nullptr;
    if (!node || !node->avatarModel || !node->avatarModel->folder)
        return {};
    const auto& model = *node->avatarModel;
    const auto& record = model.responseAvatarModel();
    if (record && record->pipelineSubtype == "vendrill/mobile_with_bones")
        return model.folder->generateURL("motion_capture");
    return model.folder->generateURL();
}

} // namespace plumora::animation
