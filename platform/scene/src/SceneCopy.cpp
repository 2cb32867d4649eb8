/*
 * Keeps a second scene in step with a source scene, reusing the objects copied earlier so that an
 * update touches what is already there. An update copies the root, walks the children depth first,
 * picks the point of view and then sweeps. Lookups for nodes below the root, geometries, morphers
 * and skinners go through maps keyed by source address, which also mark the entry as seen. The
 * sweep drops unmarked entries and clears the marks, so it has to come last.
 */
#include "scene/SceneCopy.h"

#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Light.h"
#include "scene/Material.h"

namespace plumora::scene {
namespace {

// A null source empties the copy. An existing copy is assigned in place, so its address stays the
// same for whoever already points at it.
template <typename T>
void copyValue(const std::shared_ptr<T>& source, std::shared_ptr<T>& copy)
{
    if (!source) {
        copy.reset();
        return;
    }
    if (!copy)
        copy = std::make_shared<T>(*source);
    else
        *copy = *source;
}

/// The entry of `map` for `source`, emptied when it belonged to an object that has gone and left its address.
template <typename Entry, typename Key, typename T>
Entry& entryFor(std::unordered_map<Key, Entry>& map, const std::shared_ptr<T>& source)
{
    Entry& entry = map[source.get()];
    // A newly inserted entry locks to null and takes this path too, which records its source.
    // Without the comparison, an object allocated at a freed address would inherit the previous
    // object's copy.
    if (entry.source.lock() != source) {
        entry = Entry{};
        entry.source = source;
    }
    entry.seen = true;
    return entry;
}

// Survivors have their mark cleared here, so the next update starts with nothing seen.
template <typename Map>
void eraseUnseen(Map& map)
{
    for (auto it = map.begin(); it != map.end();) {
        if (!it->second.seen)
            it = map.erase(it);
        else
            (it++)->second.seen = false;
    }
}

} // namespace

void SceneCopy::update(const Scene& source, const Node* pointOfView)
{
    copy_.background = source.background;
    copy_.lightingEnvironment = source.lightingEnvironment;
    copyNode(*source.rootNode(), *copy_.rootNode());
    copyChildren(*source.rootNode(), *copy_.rootNode());

    pointOfView_ = nullptr;
    if (pointOfView != nullptr) {
        const auto found = nodes_.find(pointOfView);
        // The walk must have run already, since it sets the marks. A node taken out of the tree
        // since the last update is still in the map, but with seen false, so it is handled as
        // detached.
        if (found != nodes_.end() && found->second.seen && found->second.source.lock().get() == pointOfView) {
            pointOfView_ = found->second.copy.get();
        } else {
            if (!detachedPointOfView_)
                detachedPointOfView_ = Node::make();
            detachedPointOfView_->setTransform(pointOfView->worldTransform());
            copyValue(pointOfView->camera, detachedPointOfView_->camera);
            pointOfView_ = detachedPointOfView_.get();
        }
    }
    forgetUnseen();
}

void SceneCopy::copyChildren(const Node& source, Node& copy)
{
    std::vector<std::shared_ptr<Node>> children;
    children.reserve(source.children().size());
    for (const auto& child : source.children())
        children.push_back(nodeFor(*child));
    // The children's contents are up to date by now, so only membership and order matter. A, B
    // turning into B, A relinks everything; an unchanged list leaves the links alone.
    if (copy.children() == children)
        return;
    while (!copy.children().empty())
        copy.children().back()->removeFromParent();
    for (auto& child : children)
        copy.addChild(std::move(child));
}

std::shared_ptr<Node> SceneCopy::nodeFor(const Node& source)
{
    NodeCopy& entry = entryFor(nodes_, source.shared_from_this());
    // The copy may already exist because a skinner named this node as a bone before the walk
    // reached it; it is then filled in below.
    if (!entry.copy)
        entry.copy = Node::make(source.name);
    const std::shared_ptr<Node> copy = entry.copy;
    copyNode(source, *copy);
    copyChildren(source, *copy);
    return copy;
}

// Lights and cameras are copied per node, while geometries, morphers and skinners go through the
// maps: two nodes sharing one geometry share one copy of it, but two nodes sharing a light get a
// copy each.
void SceneCopy::copyNode(const Node& source, Node& copy)
{
    copy.name = source.name;
    copy.hidden = source.hidden;
    copy.opacity = source.opacity;
    copy.renderingOrder = source.renderingOrder;
    copy.castsShadow = source.castsShadow;
    copy.setPivot(source.pivot());
    copy.setPosition(source.position());
    copy.setOrientation(source.orientation());
    copy.setScale(source.scale());
    copyValue(source.light, copy.light);
    copyValue(source.camera, copy.camera);
    copy.geometry = geometryFor(source.geometry);
    copy.morpher = morpherFor(source.morpher);
    copy.skinner = skinnerFor(source.skinner);
}

std::shared_ptr<Geometry> SceneCopy::geometryFor(const std::shared_ptr<Geometry>& source)
{
    if (!source)
        return nullptr;
    GeometryCopy& entry = entryFor(geometries_, source);
    if (!entry.copy || entry.revision != source->revision()) {
        // The arrays are copied once per revision; the materials, which change without one, on every update.
        entry.copy = std::make_shared<Geometry>(*source);
        entry.revision = source->revision();
        // Copying the geometry copies just the pointers to its materials, so each is replaced by a
        // copy of its own; otherwise both scenes would share them.
        for (auto& material : entry.copy->materials)
            material = material ? std::make_shared<Material>(*material) : nullptr;
        return entry.copy;
    }
    std::vector<std::shared_ptr<Material>>& materials = entry.copy->materials;
    // With two materials copied and three in the source, the third slot starts null and copyValue
    // creates it; surplus slots are dropped.
    materials.resize(source->materials.size());
    for (size_t i = 0; i < materials.size(); ++i)
        copyValue(std::shared_ptr<Material>(source->materials[i]), materials[i]);
    entry.copy->name = source->name;
    return entry.copy;
}

std::shared_ptr<Morpher> SceneCopy::morpherFor(const std::shared_ptr<Morpher>& source)
{
    if (!source)
        return nullptr;
    PartCopy<Morpher>& entry = entryFor(morphers_, source);
    // New targets come as a new list; the targets themselves are copied only then.
    if (!entry.copy || entry.shared != source->targets().data()) {
        entry.copy = std::make_shared<Morpher>();
        entry.copy->setTargets(source->targets());
        entry.shared = source->targets().data();
    }
    // These are carried over on every update, so changing weights reach the copy without the
    // targets being set again.
    entry.copy->calculationMode = source->calculationMode;
    entry.copy->unifiesNormals = source->unifiesNormals;
    entry.copy->setWeights(source->weights());
    return entry.copy;
}

std::shared_ptr<Skinner> SceneCopy::skinnerFor(const std::shared_ptr<Skinner>& source)
{
    if (!source)
        return nullptr;
    PartCopy<Skinner>& entry = entryFor(skinners_, source);
    // The bones are the copies of the source's bones, nodes of the tree whose copies are made here if not yet met.
    std::vector<std::shared_ptr<Node>> bones;
    bones.reserve(source->bones().size());
    for (const auto& bone : source->bones()) {
        // Using the same map as nodeFor makes the bone and the node in the copied tree one object,
        // whichever is met first.
        NodeCopy& boneEntry = entryFor(nodes_, std::shared_ptr<const Node>(bone));
        if (!boneEntry.copy)
            boneEntry.copy = Node::make(bone->name);
        bones.push_back(boneEntry.copy);
    }
    // Pointers are compared in order, so the skinner is kept while it refers to the same bone
    // copies.
    if (!entry.copy || entry.copy->bones() != bones) {
        entry.copy = std::make_shared<Skinner>(std::move(bones), source->inverseBindMatrices(), source->boneIndices(),
                                               source->boneWeights());
    }
    return entry.copy;
}

// Each map needs its sweep on every update: one left out would keep its marks set and hold on to
// copies of objects that have gone.
void SceneCopy::forgetUnseen()
{
    eraseUnseen(nodes_);
    eraseUnseen(geometries_);
    eraseUnseen(morphers_);
    eraseUnseen(skinners_);
}

} // namespace plumora::scene
