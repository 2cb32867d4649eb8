/*
 * Builds the scene nodes of an avatar from its best downloaded mesh and dresses and poses them.
 * The constructor loads the mesh, finds the joints, morph targets and textured node in it, and
 * prepares the skin material. Later calls pose the face and joints relative to the rest transforms
 * found then, and change colours by setting values that the materials' shader text reads. Hair,
 * hats and other accessories are loaded from their own files, and all haircuts but the first are
 * loaded on a background queue and attached on the main one. The loader at the end of the class's
 * first half keeps the latest finished avatar for reuse.
 */
#include "viewer/AvatarNode.h"

#include "viewer/AnimationClips.h"
#include "viewer/PlyNode.h"
#include "viewer/ViewMath.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/WholeFile.h"
#include "kit/Queues.h"
#include "kit/Storage.h"
#include "kit/TarnwickWrapper.h"
#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Image.h"
#include "scene/Material.h"

#include <algorithm>
#include <cstdio>

namespace plumora {
namespace {

// Bounds the share of the sideways tilt that each of head, neck and chest may take, in radians.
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

// Tries the final mesh, then the styled one, then the intermediate one, and takes the first that
// is downloaded. When none is, or the glTF scene is empty, avatarNode stays unset and build puts
// an empty node in its place.
void AvatarNode::loadMesh()
{
    const std::shared_ptr<kit::MeshItem>& main = avatarModel->meshItem;
    const auto* ply = dynamic_cast<const kit::PlyItem*>(main.get());
    if (main && main->isDownloaded()) {
        if (ply != nullptr) {
            avatarNode = nodeWithPlyItem(*ply, appleNames(), ply->blendshapesFolderURL);
        } else {
            GltfSceneAsset asset = loadGltfSceneAsset(main->meshFileURL);
            const auto& root = asset.defaultScene ? asset.defaultScene->rootNode() : nullptr;
            if (!root || root->children().empty())
                return;
            // The shared pointer is taken before the node leaves its parent, so the node outlives
            // the asset it came from.
            avatarNode = root->children().front();
            avatarNode->removeFromParent();
            sceneAnimations = std::move(asset.animations);
        }
        modelType = AvatarNodeType::final;
        return;
    }
    const auto* styled = dynamic_cast<const kit::PlyItem*>(avatarModel->styledMeshItem.get());
    if (styled != nullptr && styled->isDownloaded()) {
        avatarNode = nodeWithPlyItem(*styled, appleNames(), styled->blendshapesFolderURL);
        modelType = AvatarNodeType::styled;
        return;
    }
    const auto* intermediate = dynamic_cast<const kit::PlyItem*>(avatarModel->intermediateMeshItem.get());
    if (intermediate != nullptr && intermediate->isDownloaded()) {
        // The intermediate mesh is loaded without a blendshapes folder and gets the simpler Blinn
        // lighting.
        avatarNode = nodeWithPlyItem(*intermediate, appleNames(), std::nullopt);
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
        // loadMesh may have thrown halfway, so everything it sets is put back together.
        avatarNode.reset();
        sceneAnimations.reset();
        modelType = AvatarNodeType::none;
    }
    // An empty node lets the steps below and the later calls run without a null check on
    // avatarNode.
    if (!avatarNode)
        avatarNode = scene::Node::make();

    collectNodes(*avatarNode);
    // Without a joint named "head" that has no geometry, the textured node acts as the head, so
    // accessories and poses still have a node to work on.
    if (headNode->name != "head" || headNode->geometry)
        headNode = textureNode;
    setUpSkinMaterial();
    applySkinShader();
    node_->addChild(avatarNode);
    // The avatar is already under node_ and not yet tilted here. A child of the head with this
    // transform cancels the head's world transform at rest, so its mesh keeps its own coordinates
    // and then follows the head.
    headAdditionaTransform = scene::inverse(headNode->worldTransform());
    // The chest joint of a generated glTF avatar (first child of its second node) moves to its parent's origin only
    // after the head correction was taken: accessories rely on that order.
    if (avatarNode->children().size() >= 2 && !avatarNode->children()[1]->children().empty())
        avatarNode->children()[1]->children().front()->setPosition({0, 0, 0});
    // The chest may just have moved, so the rest transforms are gathered again; with the old ones
    // the first pose would put the joint back.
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
    // The maps are used when the eye style is on and the metallic map exists. The roughness map is
    // optional: without it the intensity alone applies.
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
    // Reached when the maps are not wanted, not there or not readable: a skin with no metal and
    // full roughness.
    material.metalness.setNumber(0);
    material.roughness.setNumber(1);
}

// Fills the node members from the tree, and for the joints also the local transforms that later
// count as the rest pose. When several nodes fit, the last one visited wins; when none does, the
// member keeps its earlier value. Each node must be held by a shared pointer, since
// shared_from_this is called on it.
void AvatarNode::collectNodes(scene::Node& in)
{
    in.forEach([this](scene::Node& node) {
        const std::shared_ptr<scene::Node> shared = node.shared_from_this();
        // A mesh may carry a joint's name, so nodes with geometry are not taken as joints.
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

// The answer decides the order of the weights in applyWeights and in loadAnimation, which must
// agree for a clip and a live face to drive the same shapes. An avatar without a pipeline gets the
// Apple order.
bool AvatarNode::usesLegacyOrder() const
{
    const std::optional<std::string>& pipeline = avatarModel->responseAvatarModel()->pipeline;
    return pipeline && *pipeline == "animated_face";
}

void AvatarNode::applyWeights(scene::Node& node, const AvatarBlendshapes& blendshapes) const
{
    if (!node.morpher)
        return;
    const std::vector<double> weights = blendshapes.blendshapesArrayForApple(!usesLegacyOrder());
    node.morpher->setWeights(std::vector<float>(weights.begin(), weights.end()));
}

void AvatarNode::setBlendshapes(const AvatarBlendshapes& blendshapes)
{
    applyWeights(*morpherNode, blendshapes);
}

void AvatarNode::setBlendshapes(const AvatarBlendshapes& blendshapes, const scene::Mat4& transform)
{
    applyWeights(*morpherNode, blendshapes);
    // A mesh that is not final is moved as a whole. This replaces the transform of avatarNode,
    // including the tilt set by build.
    if (modelType != AvatarNodeType::final) {
        avatarNode->setTransform(transform * node_->transform());
        return;
    }
    // The scratch node serves to split the transform into Euler angles; its translation is not
    // used for the joints.
    const auto scratch = scene::Node::make();
    scratch->setTransform(transform);
    const scene::Vec3 angles = scratch->eulerAngles();
    const auto limit = [](float value) { return std::max(std::min(value, jointTwistLimit), -jointTwistLimit); };
    // The turn is shared out as a quarter, a half and a quarter, which add up to the whole about x
    // and y. About z each share is limited: 0.6 gives 0.15, 0.3 cut to 0.2, and 0.15, so 0.5 in
    // all. The rotation stands on the left so that, with row vectors, it applies in the joint's
    // own space before the rest transform.
    headNode->setTransform(rotation(angles.x / 4, angles.y / 4, limit(angles.z / 4)) * headTransform);
    neckNode->setTransform(rotation(angles.x / 2, angles.y / 2, limit(angles.z / 2)) * neckTransform);
    chestNode->setTransform(rotation(angles.x / 4, angles.y / 4, limit(angles.z / 4)) * chestTransform);
    // The eyes go back to rest, which undoes a gaze set through the overload that takes a list of
    // transforms.
    eyeLeftNode->setTransform(eyeLeftTransform);
    eyeRightNode->setTransform(eyeRightTransform);
}

void AvatarNode::setBlendshapes(const AvatarBlendshapes& blendshapes, const std::vector<scene::Mat4>& transforms)
{
    applyWeights(*morpherNode, blendshapes);
    if (transforms.empty())
        return;
    // A mesh that is not final has one movable part, so the first transform moves it and the
    // others are ignored.
    if (modelType != AvatarNodeType::final) {
        avatarNode->setTransform(transforms.front() * node_->transform());
        return;
    }
    // The order of this list is the order callers must use: head, neck, chest, left eye, right
    // eye. Transforms beyond the fifth are ignored, and with fewer the remaining joints keep their
    // pose.
    const std::pair<scene::Node*, const scene::Mat4*> joints[] = {{headNode.get(), &headTransform},
                                                                  {neckNode.get(), &neckTransform},
                                                                  {chestNode.get(), &chestTransform},
                                                                  {eyeLeftNode.get(), &eyeLeftTransform},
                                                                  {eyeRightNode.get(), &eyeRightTransform}};
    const size_t count = std::min(transforms.size(), std::size(joints));
    for (size_t i = 0; i < count; ++i)
        joints[i].first->setTransform(transforms[i] * *joints[i].second);
}

// Looks among the animations that came with the glTF file first, then among the bundled clips,
// which drive the weights of morpherNode. Without a name the result is empty.
std::vector<GltfSceneAnimationTargetPair> AvatarNode::loadAnimation(const std::optional<std::string>& name)
{
    if (sceneAnimations && name) {
        if (const auto found = sceneAnimations->find(*name); found != sceneAnimations->end())
            return found->second;
    }
    std::vector<GltfSceneAnimationTargetPair> loaded;
    if (name)
        loaded = loadBundledAnimation(morpherNode, *name, !usesLegacyOrder()).value_or(loaded);
    // The result is kept even when it is empty, so a clip that does not exist is looked up once.
    // An avatar without sceneAnimations keeps nothing and loads the clip each time.
    if (sceneAnimations && name)
        (*sceneAnimations)[*name] = loaded;
    return loaded;
}

std::shared_ptr<AvatarNode> AvatarModelLoader::avatarNode(const std::shared_ptr<kit::AvatarModel>& avatarModel)
{
    static std::map<std::string, std::shared_ptr<AvatarNode>> nodeCache;
    const std::string& code = avatarModel->responseAvatarModel()->code;
    // A kept node is reused just for glTF avatars; for other meshes a new node is built on every
    // call.
    if (dynamic_cast<const kit::GLTFItem*>(avatarModel->meshItem.get()) != nullptr) {
        if (const auto cached = nodeCache.find(code); cached != nodeCache.end())
            return cached->second;
    }
    // The cache holds one avatar at most. It is emptied before the next one loads, so that two
    // need not be in memory because of it.
    nodeCache.clear();
    auto node = std::make_shared<AvatarNode>(avatarModel);
    // A node that is not final is not kept, so a later call can pick up the better mesh once it
    // has been downloaded.
    if (node->modelType == AvatarNodeType::final)
        nodeCache[code] = node;
    return node;
}

} // namespace plumora

namespace plumora {
namespace {

// These two stand in when an accessory has no readable metalness or roughness picture.
constexpr float accessoryMetalness = 0.9f;
constexpr float accessoryRoughness = 0.9f;

/// Red, green, blue and alpha, as a material takes a colour.
scene::Vec4 rgbaComponents(const RGBColor& color)
{
    return {static_cast<float>(color.red), static_cast<float>(color.green), static_cast<float>(color.blue),
            static_cast<float>(color.alpha)};
}

// The components carry a sign: a target red of 0.3 against a measured 0.5 gives -0.2, which
// darkens the red.
scene::Vec4 difference(const RGBColor& a, const RGBColor& b)
{
    return {static_cast<float>(a.red - b.red), static_cast<float>(a.green - b.green),
            static_cast<float>(a.blue - b.blue), static_cast<float>(a.alpha - b.alpha)};
}

/// The first material of the node's geometry, or null.
scene::Material* firstMaterial(const std::shared_ptr<scene::Node>& node)
{
    if (!node || !node->geometry || node->geometry->materials.empty() || !node->geometry->materials.front())
        return nullptr;
    return node->geometry->materials.front().get();
}

std::optional<std::string> bundleFile(const std::string& name)
{
    return kit::pathForResource(name);
}

/// The modifier text of every material of the node's geometry, with its values at their defaults.
void installModifier(const std::shared_ptr<scene::Node>& node, const char* resource,
                     const std::vector<std::pair<std::string, scene::Vec4>>& defaults)
{
    if (!node || !node->geometry)
        return;
    const std::optional<std::string> path = bundleFile(resource);
    const std::optional<std::string> text = path ? vendrill::tryReadFile(*path) : std::nullopt;
    // Without the text the materials stay as they are, and no default values are set.
    if (!text)
        return;
    for (const auto& material : node->geometry->materials) {
        material->shaderModifier = *text;
        for (const auto& [key, value] : defaults)
            if (!material->value(key))
                material->setValue(key, value);
    }
}

// Hue, saturation and brightness all run from 0 to 1, with red at hue 0, green at 1/3 and blue at
// 2/3. Greys get hue 0 and saturation 0, and black avoids the division by its brightness of 0.
void hsb(const RGBColor& c, double& hue, double& saturation, double& brightness)
{
    const double high = std::max({c.red, c.green, c.blue}), low = std::min({c.red, c.green, c.blue});
    brightness = high;
    saturation = high > 0 ? (high - low) / high : 0;
    hue = 0;
    if (high > low) {
        const double span = high - low;
        if (high == c.red)
            hue = (c.green - c.blue) / span;
        else if (high == c.green)
            hue = 2 + (c.blue - c.red) / span;
        else
            hue = 4 + (c.red - c.green) / span;
        hue /= 6;
        // Reds that lean towards blue come out negative: (1, 0, 0.5) gives -0.083, which wraps to
        // 0.917.
        if (hue < 0)
            hue += 1;
    }
}

// The inverse of hsb for hues from 0, with hue 1 wrapping to red. Hue 0.25 at full saturation and
// brightness gives sector 1 with f = 0.5, and so (0.5, 1, 0). The alpha is always 1.
RGBColor fromHsb(double hue, double saturation, double brightness)
{
    const double h = std::fmod(hue, 1.0) * 6;
    const int sector = static_cast<int>(h);
    const double f = h - sector, p = brightness * (1 - saturation), q = brightness * (1 - saturation * f),
                 t = brightness * (1 - saturation * (1 - f));
    switch (sector) {
    case 0: return {brightness, t, p, 1};
    case 1: return {q, brightness, p, 1};
    case 2: return {p, brightness, t, 1};
    case 3: return {p, q, brightness, 1};
    case 4: return {t, p, brightness, 1};
    default: return {brightness, p, q, 1};
    }
}

/// Haircuts load one after the other, off the main thread.
kit::SerialQueue& haircutQueue()
{
    // One queue serves all avatars; it is created at the first call.
    static kit::SerialQueue queue("com.vendrill.plumora.haircuts");
    return queue;
}

} // namespace

void AvatarNode::playRevealAnimation(double now)
{
    if (firstMaterial(textureNode) == nullptr)
        return;
    revealStart_ = now;
    // Sets the starting value at once, so the face is not shown fully revealed until the next
    // update.
    updateReveal(now);
}

// Has to be called again and again while the reveal runs, with the same clock that
// playRevealAnimation was given. Once the end value of 1 is written the start time is forgotten,
// and further calls do nothing.
void AvatarNode::updateReveal(double now)
{
    constexpr double revealDuration = 3.0;
    if (!revealStart_)
        return;
    const double t = std::clamp((now - *revealStart_) / revealDuration, 0.0, 1.0);
    // Halfway through, after 1.5 seconds, t is 0.5 and the value is 0.125.
    setSkinValue("revealage", {static_cast<float>(t * t * t), 0, 0, 0}); // easing in
    if (t >= 1)
        revealStart_.reset();
}

void AvatarNode::setSkinValue(const std::string& key, const scene::Vec4& value)
{
    if (scene::Material* skin = firstMaterial(textureNode))
        skin->setValue(key, value);
}

void AvatarNode::setAvatarEyeStyle(std::optional<bool> style)
{
    avatarEyeStyle_ = style;
    updateEyeColor();
    scene::Material* skin = firstMaterial(textureNode);
    if (!style || skin == nullptr)
        return;
    // Blinn is chosen when the style is off and the mesh is not final; a final mesh is physically
    // based whatever the style.
    skin->lightingModel = *style || modelType == AvatarNodeType::final ? scene::LightingModel::physicallyBased
                                                                       : scene::LightingModel::blinn;
}

void AvatarNode::setAvatarScleraColor(std::optional<RGBColor> color)
{
    avatarScleraColor_ = color;
    updateScleraColor();
}

void AvatarNode::setAvatarLipsColor(std::optional<RGBColor> color)
{
    if (color) {
        double hue = 0, saturation = 0, brightness = 0;
        hsb(*color, hue, saturation, brightness);
        // Yellow to green hues are toned down. Pure green has hue 1/3, so its saturation drops
        // from 1 to about 0.71 and the colour becomes about (0.29, 1, 0.29). The adjusted colour
        // is the one stored, with alpha 1.
        if (hue > 0.15 && hue < 0.5)
            saturation /= 1.4;
        color = fromHsb(hue, saturation, brightness);
    }
    avatarLipsColor_ = color;
    updateLipsColor();
}

void AvatarNode::updateEyeColor()
{
    // The tint is the chosen colour minus the one measured in the texture, so it has to wait until
    // both are known.
    if (averageEyeColor && avatarEyeColor)
        setSkinValue("eyeColorTint", difference(*avatarEyeColor, averageEyeColor->color));
    if (avatarEyeStyle_)
        setSkinValue("eyeStyle", {*avatarEyeStyle_ ? 1.0f : 0.0f, 0, 0, 0});
    updateScleraColor();
}

void AvatarNode::updateScleraColor()
{
    if (avatarScleraColor_)
        setSkinValue("scleraColor", rgbaComponents(*avatarScleraColor_));
}

void AvatarNode::updateLipsColor()
{
    if (averageLipsColor && avatarLipsColor_)
        setSkinValue("lipsColorTint", difference(*avatarLipsColor_, averageLipsColor->color));
}

void AvatarNode::updateHairColor()
{
    // The values belong to the material of the present hair node, so this has to run again after
    // each change of hair.
    scene::Material* hair = firstMaterial(hairNode);
    if (!averageHairColor || !avatarHairColor || hair == nullptr)
        return;
    hair->setValue("colorTarget", rgbaComponents(*avatarHairColor));
    hair->setValue("colorTint", difference(*avatarHairColor, averageHairColor->color));
}

void AvatarNode::updateGlassesColor()
{
    // Without a chosen colour the tint goes back to the default that applyGlassesShader installs.
    if (scene::Material* glasses = firstMaterial(glassesNode))
        glasses->setValue("glassesColorTint", glassesColor ? rgbaComponents(*glassesColor) : scene::Vec4{0, 0, 0, 1});
}

void AvatarNode::applyGlassesShader()
{
    installModifier(glassesNode, "glasses_shader.shader", {{"glassesColorTint", {0, 0, 0, 1}}});
}

void AvatarNode::applySkinShader()
{
    scene::Material* skin = firstMaterial(textureNode);
    const std::optional<std::string> path = bundleFile("skin_shader.shader");
    const std::optional<std::string> text = path ? vendrill::tryReadFile(*path) : std::nullopt;
    if (skin == nullptr || !text)
        return;
    skin->shaderModifier = *text;
    // The face's texture is made from the photo, whose skin already shows its sheen.
    skin->diffuseHoldsSheen = true;
    // Until a colour is chosen the texture shows as it is, and fully revealed.
    const std::pair<const char*, scene::Vec4> defaults[] = {{"eyeColorTint", {0, 0, 0, 0}},
                                                            {"scleraColor", {1, 1, 1, 1}},
                                                            {"lipsColorTint", {0, 0, 0, 0}},
                                                            {"revealage", {1, 0, 0, 0}}};
    // Values set earlier are kept, as in installModifier, but here just the first material is
    // treated.
    for (const auto& [key, value] : defaults)
        if (!skin->value(key))
            skin->setValue(key, value);
}

void AvatarNode::applyHairShader()
{
    installModifier(hairNode, "hair_shader.shader", {{"colorTarget", {1, 1, 1, 1}}, {"colorTint", {0, 0, 0, 0}}});
}

// Takes the mesh from the avatar's own folder and the pictures from the bundle. The result is null
// when the name is refused, when the mesh or base picture is missing, or when the mesh cannot be
// read. The node is not attached here; that is left to the caller.
std::shared_ptr<scene::Node> AvatarNode::accessoryNode(const std::string& name)
{
    if (!kit::isPlainName(name + ".ply"))
        return nullptr;
    const std::string mesh = avatarModel->folder->generateURL(name + ".ply");
    const std::optional<std::string> texture = bundleFile(name + "/" + name + "_base.png");
    if (!vendrill::doesFileExist(mesh) || !texture)
        return nullptr;
    std::shared_ptr<scene::Node> node;
    try {
        node = nodeWithPly(mesh, *texture);
    } catch (const std::exception& error) {
        LOG(WARNING) << "The accessory " << name << " cannot be read: " << error.what();
        return nullptr;
    }
    scene::Material& material = *node->geometry->firstMaterial();
    // Uses the picture if it can be loaded, else the given number. The normal map has no number to
    // fall back on, so its property is left as it was.
    const auto map = [&](const std::string& suffix, scene::MaterialProperty& property, std::optional<float> otherwise) {
        if (const std::optional<std::string> path = bundleFile(name + "/" + name + suffix))
            try {
                property.setImage(scene::Image::load(*path));
                return;
            } catch (const std::exception& error) {
                LOG(WARNING) << error.what();
            }
        if (otherwise)
            property.setNumber(*otherwise);
    };
    map("_metalness.jpg", material.metalness, accessoryMetalness);
    map("_roughness.jpg", material.roughness, accessoryRoughness);
    map("_normal.png", material.normal, std::nullopt);
    // Meant for a child of the head: it cancels the head's rest transform, as taken in build.
    node->setTransform(headAdditionaTransform);
    return node;
}

void AvatarNode::setHat(const std::optional<std::string>& name)
{
    // The old hat comes off before anything is checked, so calling without a name removes it, and
    // a hat that fails to load leaves the head bare.
    hatNode->removeFromParent();
    if (!name || !kit::isPlainName(*name + ".gltf"))
        return;
    const std::optional<std::string> path = bundleFile(*name + "/" + *name + ".gltf");
    if (!path)
        return;
    std::shared_ptr<scene::Node> hat;
    try {
        GltfSceneAsset asset = loadGltfSceneAsset(*path);
        if (!asset.defaultScene || asset.defaultScene->rootNode()->children().empty())
            return;
        hat = asset.defaultScene->rootNode()->children().front();
        // Detached from the asset's scene first, since the node is to hang under the head instead.
        hat->removeFromParent();
    } catch (const std::exception& error) {
        LOG(WARNING) << "The hat " << *name << " cannot be read: " << error.what();
        return;
    }
    hatNode = hat;
    // The hat's first grandchild gets a matt material seen from both sides, and its second child
    // is enlarged and raised. Both steps are skipped when the file is built differently.
    if (!hatNode->children().empty() && !hatNode->children()[0]->children().empty())
        if (scene::Material* cloth = firstMaterial(hatNode->children()[0]->children()[0])) {
            cloth->doubleSided = true;
            cloth->metalness.setNumber(0);
            cloth->roughness.setNumber(0.6f);
        }
    if (hatNode->children().size() >= 2) {
        hatNode->children()[1]->setScale({1.2f, 1.2f, 1.2f});
        hatNode->children()[1]->setPosition({0, 0.1f, 0});
    }
    headNode->addChild(hatNode);
}

// Works on the item alone and touches no avatar, which lets setHaircut run it on the background
// queue. A mesh that cannot be read gives nothing.
std::optional<AvatarNode::LoadedHair> AvatarNode::loadHair(const kit::PlyItem& item)
{
    LoadedHair hair;
    try {
        hair.node = nodeWithPly(item.meshFileURL, item.textureFileURL);
    } catch (const std::exception& error) {
        LOG(WARNING) << "The haircut " << item.meshFileURL << " cannot be read: " << error.what();
        return std::nullopt;
    }
    // No mask and an empty frame mean that the whole hair texture is measured.
    hair.averageColor = Common::computeAverageColor(item.textureFileURL, std::nullopt, {});
    return hair;
}

void AvatarNode::attachHair(LoadedHair hair)
{
    // The old hair goes when its successor is ready, so the avatar is not bald while a haircut
    // loads.
    if (hairNode)
        hairNode->removeFromParent();
    hairNode = std::move(hair.node);
    avatarNode->addChild(hairNode);
    applyHairShader();
    // The average has to be in place before updateHairColor runs, because the tint is measured
    // against this texture and not the previous one.
    averageHairColor = hair.averageColor;
    if (scene::Material* material = firstMaterial(hairNode))
        material->doubleSided = averageHairColor && !averageHairColor->withAlpha;
    updateHairColor();
    // Called last, so the handler sees the new hair with its shader and colour in place.
    if (avatarUpdateHandler)
        avatarUpdateHandler();
}

// Loads on the calling thread and returns false when that fails, in which case the present hair
// stays.
bool AvatarNode::replaceHairNode(const kit::PlyItem& item)
{
    std::optional<LoadedHair> hair = loadHair(item);
    if (!hair)
        return false;
    attachHair(std::move(*hair));
    return true;
}

void AvatarNode::setHaircut(const kit::PlyItem& item)
{
    // The first haircut is loaded before the call returns; later ones load in the background while
    // the old hair is still shown.
    if (!hairNode) {
        replaceHairNode(item);
        return;
    }
    // The item is copied, and the avatar is held weakly so that a slow load does not keep it
    // alive. The avatar must be owned by a shared pointer, or the weak one is empty and the hair
    // is dropped. Loads run one after the other, so results are posted in the order of the
    // requests.
    haircutQueue().async([weak = weak_from_this(), item] {
        std::optional<LoadedHair> hair = loadHair(item);
        if (!hair)
            return;
        // The scene is changed on the main queue, and the avatar may have gone by then, so the
        // weak pointer is locked here and not earlier.
        kit::MainQueue::post([weak, hair = std::move(*hair)]() mutable {
            if (const std::shared_ptr<AvatarNode> node = weak.lock())
                node->attachHair(std::move(hair));
        });
    });
}

} // namespace plumora
