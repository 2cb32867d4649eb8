#include "viewer/AvatarNode.h"

#include "viewer/AnimationClips.h"
#include "viewer/PlyNode.h"
#include "viewer/ViewMath.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "kit/Storage.h"
#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Image.h"
#include "scene/Material.h"

#include <algorithm>
#include <cstdio>

namespace plumora {
namespace {

constexpr float jointTwistLimit = 0.2f;
constexpr float modelTilt = 0.1f;
constexpr float skinRoughnessIntensity = 1.1f;

std::vector<std::string_view> appleNames()
{
    return {blendshapeNames.begin(), blendshapeNames.end()};
}

/// The stored eye style of the avatar; on when nothing (or no flag) is stored.
bool eyeStyleOf(const kit::AvatarModel& avatar)
{
    try {
        return kit::customUserDefaults().boolean(avatar.responseAvatarModel()->code + "_eyeStyle").value_or(true);
    } catch (const std::exception&) {
        return true;
    }
}

std::optional<std::string> avatarFile(const kit::AvatarModel& avatar, const char* name)
{
    const std::string path = avatar.folder->generateURL(name);
    return vendrill::doesFileExist(path) ? std::optional(path) : std::nullopt;
}

scene::Mat4 rotation(float x, float y, float z)
{
    return eulerRotationMatrix(x, y, z).toScene();
}

} // namespace

AvatarNode::AvatarNode(std::shared_ptr<kit::AvatarModel> model) : avatarModel(std::move(model))
{
    build();
}

AvatarNode::~AvatarNode()
{
    std::fprintf(stderr, "deinit AvatarNode\n");
}

void AvatarNode::loadMesh()
{
    const std::shared_ptr<kit::MeshItem>& main = avatarModel->meshItem;
    const auto* ply = dynamic_cast<const kit::PlyItem*>(main.get());
    if (main && main->isDownloaded()) {
        if (ply != nullptr) {
            avatarNode =
                avatarNodeWithPly(ply->meshFileURL, ply->textureFileURL, appleNames(), ply->blendshapesFolderURL);
        } else {
            GltfSceneAsset asset = loadGltfSceneAsset(main->meshFileURL);
            const auto& root = asset.defaultScene ? asset.defaultScene->rootNode() : nullptr;
            if (!root || root->children().empty())
                return;
            avatarNode = root->children().front();
            avatarNode->removeFromParent();
            sceneAnimations = std::move(asset.animations);
        }
        modelType = AvatarNodeType::final;
        return;
    }
    const auto* styled = dynamic_cast<const kit::PlyItem*>(avatarModel->styledMeshItem.get());
    if (styled != nullptr && styled->isDownloaded()) {
        avatarNode =
            avatarNodeWithPly(styled->meshFileURL, styled->textureFileURL, appleNames(), styled->blendshapesFolderURL);
        modelType = AvatarNodeType::styled;
        return;
    }
    const auto* intermediate = dynamic_cast<const kit::PlyItem*>(avatarModel->intermediateMeshItem.get());
    if (intermediate != nullptr && intermediate->isDownloaded()) {
        avatarNode =
            avatarNodeWithPly(intermediate->meshFileURL, intermediate->textureFileURL, appleNames(), std::nullopt);
        avatarNode->geometry->firstMaterial()->lightingModel = scene::LightingModel::blinn;
        modelType = AvatarNodeType::intermediate;
    }
}

void AvatarNode::build()
{
    try {
        loadMesh();
    } catch (const std::exception& error) {
        // An unreadable mesh is no avatar: show nothing rather than an empty model that claims to be finished.
        LOG(ERROR) << "The avatar " << avatarModel->responseAvatarModel()->code
                   << " cannot be loaded: " << error.what();
        avatarNode.reset();
        sceneAnimations.reset();
        modelType = AvatarNodeType::none;
    }
    if (!avatarNode)
        avatarNode = scene::Node::make();

    collectNodes(*avatarNode);
    if (headNode->name != "head" || headNode->geometry)
        headNode = textureNode;
    setUpSkinMaterial();
    node_->addChild(avatarNode);
    headAdditionaTransform = scene::inverse(headNode->worldTransform());
    // The chest joint of a generated glTF avatar (first child of its second node) moves to its parent's origin only
    // after the head correction was taken: accessories rely on that order.
    if (avatarNode->children().size() >= 2 && !avatarNode->children()[1]->children().empty())
        avatarNode->children()[1]->children().front()->setPosition({0, 0, 0});
    collectNodes(*avatarNode);
    avatarNode->setPosition({0, 0, 0});
    avatarNode->setEulerAngles({modelTilt, 0, 0});
}

void AvatarNode::setUpSkinMaterial()
{
    if (!textureNode->geometry || textureNode->geometry->materials.empty())
        return;
    scene::Material& material = *textureNode->geometry->materials.front();
    const std::optional<std::string> metallic = avatarFile(*avatarModel, "metallic_map.jpg");
    if (eyeStyleOf(*avatarModel) && metallic) {
        try {
            material.metalness.setImage(scene::Image::load(*metallic));
            if (const std::optional<std::string> roughness = avatarFile(*avatarModel, "roughness_map.jpg"))
                material.roughness.setImage(scene::Image::load(*roughness));
            else
                material.roughness.image.reset();
            material.roughness.intensity = skinRoughnessIntensity;
            return;
        } catch (const std::exception& error) {
            LOG(WARNING) << error.what();
        }
    }
    material.metalness.setNumber(0);
    material.roughness.setNumber(1);
}

void AvatarNode::collectNodes(scene::Node& in)
{
    in.forEach([this](scene::Node& node) {
        const std::shared_ptr<scene::Node> shared = node.shared_from_this();
        if (!node.geometry && !node.name.empty()) {
            const std::pair<const char*, std::pair<std::shared_ptr<scene::Node>*, scene::Mat4*>> joints[] = {
                {"head", {&headNode, &headTransform}},
                {"neck", {&neckNode, &neckTransform}},
                {"chest", {&chestNode, &chestTransform}},
                {"eyeLeft", {&eyeLeftNode, &eyeLeftTransform}},
                {"eyeRight", {&eyeRightNode, &eyeRightTransform}}};
            for (const auto& [name, fields] : joints)
                if (node.name == name) {
                    *fields.first = shared;
                    *fields.second = node.transform();
                }
        }
        if (node.morpher)
            morpherNode = shared;
        if (node.geometry && !node.geometry->materials.empty())
            textureNode = shared;
    });
}

bool AvatarNode::usesLegacyOrder() const
{
    const std::optional<std::string>& pipeline = avatarModel->responseAvatarModel()->pipeline;
    return pipeline && *pipeline == "animated_face";
}

void AvatarNode::applyWeights(scene::Node& node, const AvatarBlendshapes& blendshapes) const
{
    if (!node.morpher)
        return;
    const std::vector<double> weights = blendshapes.blendshapesArray(!usesLegacyOrder());
    node.morpher->setWeights(std::vector<float>(weights.begin(), weights.end()));
}

void AvatarNode::setBlendshapes(const AvatarBlendshapes& blendshapes)
{
    applyWeights(*morpherNode, blendshapes);
}

void AvatarNode::setBlendshapes(const AvatarBlendshapes& blendshapes, const scene::Mat4& transform)
{
    applyWeights(*morpherNode, blendshapes);
    if (modelType != AvatarNodeType::final) {
        avatarNode->setTransform(transform * node_->transform());
        return;
    }
    const auto scratch = scene::Node::make();
    scratch->setTransform(transform);
    const scene::Vec3 angles = scratch->eulerAngles();
    const auto limit = [](float value) { return std::max(std::min(value, jointTwistLimit), -jointTwistLimit); };
    headNode->setTransform(rotation(angles.x / 4, angles.y / 4, limit(angles.z / 4)) * headTransform);
    neckNode->setTransform(rotation(angles.x / 2, angles.y / 2, limit(angles.z / 2)) * neckTransform);
    chestNode->setTransform(rotation(angles.x / 4, angles.y / 4, limit(angles.z / 4)) * chestTransform);
    eyeLeftNode->setTransform(eyeLeftTransform);
    eyeRightNode->setTransform(eyeRightTransform);
}

void AvatarNode::setBlendshapes(const AvatarBlendshapes& blendshapes, const std::vector<scene::Mat4>& transforms)
{
    applyWeights(*morpherNode, blendshapes);
    if (transforms.empty())
        return;
    if (modelType != AvatarNodeType::final) {
        avatarNode->setTransform(transforms.front() * node_->transform());
        return;
    }
    const std::pair<scene::Node*, const scene::Mat4*> joints[] = {{headNode.get(), &headTransform},
                                                                  {neckNode.get(), &neckTransform},
                                                                  {chestNode.get(), &chestTransform},
                                                                  {eyeLeftNode.get(), &eyeLeftTransform},
                                                                  {eyeRightNode.get(), &eyeRightTransform}};
    const size_t count = std::min(transforms.size(), std::size(joints));
    for (size_t i = 0; i < count; ++i)
        joints[i].first->setTransform(transforms[i] * *joints[i].second);
}

std::vector<GltfSceneAnimationTargetPair> AvatarNode::loadAnimation(const std::optional<std::string>& name)
{
    if (sceneAnimations && name) {
        if (const auto found = sceneAnimations->find(*name); found != sceneAnimations->end())
            return found->second;
    }
    std::vector<GltfSceneAnimationTargetPair> loaded;
    if (name)
        loaded = loadBundledAnimation(morpherNode, *name, !usesLegacyOrder()).value_or(loaded);
    if (sceneAnimations && name)
        (*sceneAnimations)[*name] = loaded;
    return loaded;
}

std::shared_ptr<AvatarNode> AvatarModelLoader::avatarNode(const std::shared_ptr<kit::AvatarModel>& avatarModel)
{
    static std::map<std::string, std::shared_ptr<AvatarNode>> nodeCache;
    const std::string& code = avatarModel->responseAvatarModel()->code;
    if (dynamic_cast<const kit::GLTFItem*>(avatarModel->meshItem.get()) != nullptr) {
        if (const auto cached = nodeCache.find(code); cached != nodeCache.end())
            return cached->second;
    }
    nodeCache.clear();
    auto node = std::make_shared<AvatarNode>(avatarModel);
    if (node->modelType == AvatarNodeType::final)
        nodeCache[code] = node;
    return node;
}

} // namespace plumora
