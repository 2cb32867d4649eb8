#pragma once

#include "scene/Math.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumora::scene {

class Camera;
class Geometry;
class Light;
class Morpher;
class Skinner;

struct BoundingBox {
    Vec3 min, max;
};

struct BoundingSphere {
    Vec3 center;
    float radius = 0;
};

/// A node of the scene tree. Its transform places it in its parent: scale first, then orientation, then position,
/// all after the inverse of the pivot. Euler angles are radians about x (pitch), y (yaw) and z (roll); a point is
/// rolled first, then yawed, then pitched.
class Node : public std::enable_shared_from_this<Node> {
public:
    static std::shared_ptr<Node> make(std::string name = {});
    virtual ~Node();

    std::string name;
    bool hidden = false;
    float opacity = 1;      ///< Multiplies down the tree.
    int renderingOrder = 0; ///< Lower first; blended nodes come after opaque ones of the same order.
    bool castsShadow = true;

    std::shared_ptr<Geometry> geometry;
    std::shared_ptr<Morpher> morpher;
    std::shared_ptr<Skinner> skinner;
    std::shared_ptr<Light> light;
    std::shared_ptr<Camera> camera;

    const Vec3& position() const { return position_; }
    const Quat& orientation() const { return orientation_; }
    const Vec3& scale() const { return scale_; }
    Vec3 eulerAngles() const;
    const Mat4& pivot() const { return pivot_; }
    void setPosition(const Vec3& position) { position_ = position; }
    void setOrientation(const Quat& orientation);
    void setScale(const Vec3& scale) { scale_ = scale; }
    void setEulerAngles(const Vec3& radians);
    void setPivot(const Mat4& pivot) { pivot_ = pivot; }
    /// The local transform; setting it splits it into position, orientation and scale (no shear).
    Mat4 transform() const;
    void setTransform(const Mat4& transform);
    Mat4 worldTransform() const;
    /// Converts a point from this node's space into another node's (the world when `other` is null), and back.
    Vec3 convertPositionTo(const Vec3& point, const Node* other) const;
    Vec3 convertPositionFrom(const Vec3& point, const Node* other) const;

    Node* parent() const { return parent_; }
    const std::vector<std::shared_ptr<Node>>& children() const { return children_; }
    /// Takes the child from its former parent. Throws `std::runtime_error` when it would make a cycle.
    void addChild(std::shared_ptr<Node> child);
    void insertChild(std::shared_ptr<Node> child, size_t index);
    void removeFromParent();
    /// A child with the name; with `recursively`, else the first such descendant, depth first.
    std::shared_ptr<Node> childNamed(std::string_view name, bool recursively = true);
    /// Visits this node and its descendants depth first, parents before children.
    void forEach(const std::function<void(Node&)>& visit);

    /// The box of the subtree's geometries in this node's space, skinned ones as their bones pose them; nothing when
    /// it has none.
    std::optional<BoundingBox> boundingBox() const;
    BoundingSphere boundingSphere() const;

private:
    explicit Node(std::string name) : name(std::move(name)) {}
    void extendBox(const Mat4& toThis, const Node& root, std::optional<BoundingBox>& box) const;

    Vec3 position_;
    Quat orientation_;
    Vec3 scale_{1, 1, 1};
    Mat4 pivot_;
    Node* parent_ = nullptr;
    std::vector<std::shared_ptr<Node>> children_;
};

/// Unit quaternion of the Euler angles (x, y, z) in radians, in the node convention.
Quat quaternionFromEuler(const Vec3& radians);

} // namespace plumora::scene
