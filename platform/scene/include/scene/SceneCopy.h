#pragma once

#include "scene/Scene.h"

#include <cstdint>

#include <memory>
#include <unordered_map>

namespace plumora::scene {

class Geometry;
class Morpher;
class Skinner;

/// A copy of a scene that follows it: each `update` brings the copy to what the source shows now, reusing the copy's
/// nodes, geometries, morphers and skinners wherever the source kept its own, so that a renderer of the copy keeps
/// what it uploaded. The copy shares only the source's pictures, which do not change. Update it on the thread that
/// changes the source, and draw it elsewhere only while no update runs.
class SceneCopy {
public:
    SceneCopy() = default;
    SceneCopy(const SceneCopy&) = delete;
    SceneCopy& operator=(const SceneCopy&) = delete;

    /// Makes the copy show what `source` shows. `pointOfView` may lie outside the source's tree; the copy then holds
    /// a camera node of its own at the same place.
    void update(const Scene& source, const Node* pointOfView);

    const Scene& scene() const { return copy_; }
    /// The copy of the point of view given to the last update, or null.
    const Node* pointOfView() const { return pointOfView_; }

private:
    struct NodeCopy {
        std::weak_ptr<const Node> source;
        std::shared_ptr<Node> copy;
        bool seen = false;
    };
    struct GeometryCopy {
        std::weak_ptr<const Geometry> source;
        std::uint64_t revision = 0;
        std::shared_ptr<Geometry> copy;
        bool seen = false;
    };
    template <typename T>
    struct PartCopy {
        std::weak_ptr<const T> source;
        std::shared_ptr<T> copy;
        bool seen = false;
        const void* shared = nullptr; ///< What the copy was made from, beyond the object itself.
    };

    void copyChildren(const Node& source, Node& copy);
    std::shared_ptr<Node> nodeFor(const Node& source);
    void copyNode(const Node& source, Node& copy);
    std::shared_ptr<Geometry> geometryFor(const std::shared_ptr<Geometry>& source);
    std::shared_ptr<Morpher> morpherFor(const std::shared_ptr<Morpher>& source);
    std::shared_ptr<Skinner> skinnerFor(const std::shared_ptr<Skinner>& source);
    void forgetUnseen();

    Scene copy_;
    const Node* pointOfView_ = nullptr;
    std::shared_ptr<Node> detachedPointOfView_;
    std::unordered_map<const Node*, NodeCopy> nodes_;
    std::unordered_map<const Geometry*, GeometryCopy> geometries_;
    std::unordered_map<const Morpher*, PartCopy<Morpher>> morphers_;
    std::unordered_map<const Skinner*, PartCopy<Skinner>> skinners_;
};

} // namespace plumora::scene
