#pragma once

// The scene node of one avatar: its loaded model, the five joints that live animation turns, the node that carries
// the morpher and the node whose material is the skin.

#include "viewer/GltfSceneBuilder.h"
#include "viewer/TextureRecolouring.h"

#include "blendshapes/AvatarBlendshapes.h"
#include "kit/AvatarModel.h"
#include "scene/Node.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumora {

/// Which mesh of the avatar the node shows.
enum class AvatarNodeType { none, intermediate, styled, final };

using SceneAnimations = std::map<std::string, std::vector<GltfSceneAnimationTargetPair>>;

class AvatarNode : public std::enable_shared_from_this<AvatarNode> {
public:
    /// Loads the best mesh of the avatar that is on disk: the finished model, else the styled PLY mesh, else the
    /// intermediate one. A mesh that cannot be read leaves the node empty, of stage `none`.
    explicit AvatarNode(std::shared_ptr<kit::AvatarModel> avatarModel);
    ~AvatarNode();
    AvatarNode(const AvatarNode&) = delete;
    AvatarNode& operator=(const AvatarNode&) = delete;

    /// The node to put into a scene; `avatarNode` is its one child.
    const std::shared_ptr<scene::Node>& node() const { return node_; }

    std::function<void()> avatarUpdateHandler;
    const std::shared_ptr<kit::AvatarModel> avatarModel;
    std::shared_ptr<scene::Node> avatarNode;
    AvatarNodeType modelType = AvatarNodeType::none;
    std::shared_ptr<scene::Node> glassesNode = scene::Node::make();
    std::shared_ptr<scene::Node> maskNode = scene::Node::make();
    /// The inverse of the head's transform within the avatar at build time; accessories take it.
    scene::Mat4 headAdditionaTransform;
    std::shared_ptr<scene::Node> headNode = scene::Node::make();
    scene::Mat4 headTransform;
    std::shared_ptr<scene::Node> neckNode = scene::Node::make();
    scene::Mat4 neckTransform;
    std::shared_ptr<scene::Node> chestNode = scene::Node::make();
    scene::Mat4 chestTransform;
    std::shared_ptr<scene::Node> eyeLeftNode = scene::Node::make();
    scene::Mat4 eyeLeftTransform;
    std::shared_ptr<scene::Node> eyeRightNode = scene::Node::make();
    scene::Mat4 eyeRightTransform;
    std::shared_ptr<scene::Node> morpherNode = scene::Node::make();
    std::shared_ptr<scene::Node> textureNode = scene::Node::make();
    std::shared_ptr<scene::Node> hairNode;
    std::optional<SceneAnimations> sceneAnimations;
    std::shared_ptr<scene::Node> hatNode = scene::Node::make();
    std::optional<AverageColor> averageEyeColor;
    std::optional<AverageColor> averageLipsColor;
    std::optional<AverageColor> averageHairColor;
    std::optional<RGBColor> avatarEyeColor;
    std::optional<RGBColor> glassesColor;
    std::optional<RGBColor> avatarHairColor;

    // The material values of the skin ("eyeColorTint", "eyeStyle", "scleraColor", "lipsColorTint"), of the hair
    // ("colorTarget", "colorTint") and of the glasses ("glassesColorTint"); a colour is red, green, blue, alpha.
    const std::optional<bool>& avatarEyeStyle() const { return avatarEyeStyle_; }
    /// Pushes the colours and sets the skin's lighting: physically based, or Blinn for an unfinished model whose
    /// style is off.
    void setAvatarEyeStyle(std::optional<bool> style);
    const std::optional<RGBColor>& avatarScleraColor() const { return avatarScleraColor_; }
    void setAvatarScleraColor(std::optional<RGBColor> color);
    const std::optional<RGBColor>& avatarLipsColor() const { return avatarLipsColor_; }
    /// Yellow to cyan lips (hue strictly between 0.15 and 0.5) are kept at 1/1.4 of their saturation.
    void setAvatarLipsColor(std::optional<RGBColor> color);
    void updateEyeColor();
    void updateScleraColor();
    void updateLipsColor();
    void updateHairColor();
    void updateGlassesColor();
    void applyGlassesShader();
    void applyHairShader();
    /// The skin's own modifier, which shows the eye, sclera and lip colours and the reveal.
    void applySkinShader();

    /// The glasses or mask "<name>.ply" fitted to this avatar, textured from the bundle's "<name>/<name>_base.png";
    /// nothing without either, or for a name that is not a plain file name.
    std::shared_ptr<scene::Node> accessoryNode(const std::string& name);
    /// The bundle's hat scene "<name>/<name>.gltf" on the head; nothing removes the hat.
    void setHat(const std::optional<std::string>& name);
    /// The first haircut is attached at once. Later ones load on a queue of their own and are attached on the main
    /// queue in the order asked, so the tree changes only there; a mesh that cannot be read leaves the old hair.
    void setHaircut(const kit::PlyItem& item);
    /// Loads and attaches at once. Returns false, leaving the old hair, when the mesh cannot be read.
    bool replaceHairNode(const kit::PlyItem& item);

    /// Starts the 3 s ease-in reveal of the skin: its material value "revealage" runs from 0 to 1, on the wall
    /// clock (seconds of `updateReveal`). Nothing happens without a skin material.
    void playRevealAnimation(double now);
    /// Writes the reveal's value at this moment; after the end the value stays 1.
    void updateReveal(double now);

    /// Records joints (nodes without geometry named "head", "neck", "chest", "eyeLeft", "eyeRight"), the morpher
    /// node and the texture node of the subtree, depth first; a later match replaces an earlier one.
    void collectNodes(scene::Node& in);

    /// Whether the morph weights are in the legacy order: only for avatars of the pipeline "animated_face".
    bool usesLegacyOrder() const;

    /// Weights only, to the morpher node.
    void setBlendshapes(const AvatarBlendshapes& blendshapes);
    /// Weights and one head rotation. A finished model shares the rotation's x and y between head (1/4), neck (1/2)
    /// and chest (1/4), each share of z limited to 0.2 radians; others turn the whole model.
    void setBlendshapes(const AvatarBlendshapes& blendshapes, const scene::Mat4& transform);
    /// The live road: weights and the rotations of head, neck, chest, left eye and right eye, each applied before the
    /// joint's rest transform. A model that is not finished turns as a whole by the first.
    void setBlendshapes(const AvatarBlendshapes& blendshapes, const std::vector<scene::Mat4>& transforms);

    /// The animations of a clip for this avatar: the scene's own clip of that name, else the bundled clip. Nothing
    /// when neither exists.
    std::vector<GltfSceneAnimationTargetPair> loadAnimation(const std::optional<std::string>& name);

private:
    void build();
    void loadMesh();
    void setUpSkinMaterial();
    void applyWeights(scene::Node& node, const AvatarBlendshapes& blendshapes) const;

    struct LoadedHair {
        std::shared_ptr<scene::Node> node;
        std::optional<AverageColor> averageColor;
    };
    static std::optional<LoadedHair> loadHair(const kit::PlyItem& item);
    void attachHair(LoadedHair hair);
    void setSkinValue(const std::string& key, const scene::Vec4& value);

    std::shared_ptr<scene::Node> node_ = scene::Node::make();
    std::optional<double> revealStart_;
    std::optional<bool> avatarEyeStyle_;
    std::optional<RGBColor> avatarScleraColor_;
    std::optional<RGBColor> avatarLipsColor_;
};

/// Hands out avatar nodes, keeping the last finished one so that a glTF avatar shown again is not loaded twice.
/// Main thread only.
class AvatarModelLoader {
public:
    static std::shared_ptr<AvatarNode> avatarNode(const std::shared_ptr<kit::AvatarModel>& avatarModel);
};

} // namespace plumora
