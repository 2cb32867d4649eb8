/*
 * Keeps the tree of nodes, with each node's position, orientation and scale, and derives
 * transforms, bounds and the camera's projection from it. Parents hold their children through
 * shared pointers, while a child knows its parent by a bare pointer that insertion, removal and
 * the destructor keep in step. World transforms are found by climbing that chain at each request,
 * so there is no cached value to refresh after a change.
 */
#include "scene/Node.h"

#include "scene/Renderer.h"

#include "scene/Geometry.h"
#include "scene/Light.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace plumora::scene {

std::shared_ptr<Node> Node::make(std::string name)
{
    return std::shared_ptr<Node>(new Node(std::move(name)));
}

Node::~Node()
{
    // A child held elsewhere outlives its parent, and its bare pointer must not go on pointing
    // here.
    for (const auto& child : children_)
        child->parent_ = nullptr;
}

Quat quaternionFromEuler(const Vec3& radians)
{
    // Roll about z first, then yaw about y, then pitch about x.
    return Quat::fromAxisAngle({0, 0, 1}, radians.z) * Quat::fromAxisAngle({0, 1, 0}, radians.y) *
           Quat::fromAxisAngle({1, 0, 0}, radians.x);
}

Vec3 Node::eulerAngles() const
{
    // Rows of the rotation in the row convention: R = Rz Ry Rx (z applied first).
    const Mat4 r = Mat4::rotation(orientation_);
    // Rounding can push the sine just past 1, where asin() would give NaN.
    const float sy = std::clamp(r(2, 0), -1.0f, 1.0f);
    const float y = std::asin(sy);
    // Holds up to about 89.2 degrees about y. Beyond that the cosine that scales both other pairs
    // of entries is too close to 0 to read angles from.
    if (std::abs(sy) < 0.9999f)
        return {std::atan2(-r(2, 1), r(2, 2)), y, std::atan2(-r(1, 0), r(0, 0))};
    return {std::atan2(r(0, 1), r(1, 1)), y, 0};
}

void Node::setOrientation(const Quat& orientation)
{
    // Stored at unit length, which Mat4::rotation() takes for granted.
    const float size = std::sqrt(orientation.x * orientation.x + orientation.y * orientation.y +
                                 orientation.z * orientation.z + orientation.w * orientation.w);
    orientation_ = size == 0
                       ? Quat{}
                       : Quat{orientation.x / size, orientation.y / size, orientation.z / size, orientation.w / size};
}

void Node::setEulerAngles(const Vec3& radians)
{
    orientation_ = quaternionFromEuler(radians);
}

Mat4 Node::transform() const
{
    const Mat4 local = Mat4::compose(position_, orientation_, scale_);
    // The inverse pivot acts first, so the node scales and turns about the pivot. setTransform()
    // multiplies by the pivot again to get back to the same parts.
    return pivot_ == Mat4::identity() ? local : inverse(pivot_) * local;
}

void Node::setTransform(const Mat4& transform)
{
    decompose(pivot_ == Mat4::identity() ? transform : pivot_ * transform, position_, orientation_, scale_);
}

Mat4 Node::worldTransform() const
{
    Mat4 world = transform();
    // Each ancestor is multiplied on the right, so the node's own transform acts first and the
    // root's last.
    for (const Node* up = parent_; up != nullptr; up = up->parent_)
        world = world * up->transform();
    return world;
}

Vec3 Node::convertPositionTo(const Vec3& point, const Node* other) const
{
    const Vec3 world = worldTransform().transformPoint(point);
    return other == nullptr ? world : inverse(other->worldTransform()).transformPoint(world);
}

Vec3 Node::convertPositionFrom(const Vec3& point, const Node* other) const
{
    const Vec3 world = other == nullptr ? point : other->worldTransform().transformPoint(point);
    return inverse(worldTransform()).transformPoint(world);
}

void Node::addChild(std::shared_ptr<Node> child)
{
    insertChild(std::move(child), children_.size());
}

void Node::insertChild(std::shared_ptr<Node> child, size_t index)
{
    if (!child)
        throw std::runtime_error("A null node cannot be a child");
    // Starts at this node itself, and refuses a loop before anything has been changed.
    for (const Node* up = this; up != nullptr; up = up->parent_)
        if (up == child.get())
            throw std::runtime_error("A node cannot become a child of its own subtree");
    const std::shared_ptr<Node> keep = child;
    if (child->parent_ == this) {
        auto& list = children_;
        const auto at = std::find(list.begin(), list.end(), child);
        // The index counts places before the removal: moving A in A, B, C to index 2 becomes 1
        // once A is erased, which gives B, A, C.
        if (static_cast<size_t>(at - list.begin()) < index)
            --index;
        list.erase(at);
    } else {
        child->removeFromParent();
    }
    // An index past the end appends.
    children_.insert(children_.begin() + static_cast<long>(std::min(index, children_.size())), keep);
    keep->parent_ = this;
}

void Node::removeFromParent()
{
    if (parent_ == nullptr)
        return;
    auto& siblings = parent_->children_;
    const auto at = std::find_if(siblings.begin(), siblings.end(), [this](const auto& n) { return n.get() == this; });
    // Cleared before the erase, which may drop the last reference and destroy this node.
    parent_ = nullptr;
    if (at != siblings.end())
        siblings.erase(at);
}

std::shared_ptr<Node> Node::childNamed(std::string_view wanted, bool recursively)
{
    // A direct child wins over a deeper match; the subtrees are searched afterwards, one by one.
    for (const auto& child : children_)
        if (child->name == wanted)
            return child;
    if (recursively)
        for (const auto& child : children_)
            if (auto found = child->childNamed(wanted, true))
                return found;
    return nullptr;
}

void Node::forEach(const std::function<void(Node&)>& visit)
{
    visit(*this);
    // Goes by index, as the visitor may append children and so move the list; those are then
    // visited too.
    for (size_t i = 0; i < children_.size(); ++i)
        children_[i]->forEach(visit);
}

void Node::extendBox(const Mat4& toThis, const Node& root, std::optional<BoundingBox>& box) const
{
    const auto extend = [&box](const Vec3& q) {
        if (!box) {
            box = BoundingBox{q, q};
            return;
        }
        box->min = {std::min(box->min.x, q.x), std::min(box->min.y, q.y), std::min(box->min.z, q.z)};
        box->max = {std::max(box->max.x, q.x), std::max(box->max.y, q.y), std::max(box->max.z, q.z)};
    };
    bool measured = false;
    if (geometry && skinner) {
        // A skin places its vertices by its bones, in the world: measure them where they are drawn.
        try {
            const Mat4 toRoot = inverse(root.worldTransform());
            for (const Vec3& p : deformedMesh(*this).positions)
                extend(toRoot.transformPoint(p));
            measured = true;
        } catch (const std::exception&) {
        }
    }
    if (geometry && !measured)
        for (const Vec3& p : geometry->positions)
            extend(toThis.transformPoint(p));
    // The child's own transform acts first, then the way from this node to the root.
    for (const auto& child : children_)
        child->extendBox(child->transform() * toThis, root, box);
}

std::optional<BoundingBox> Node::boundingBox() const
{
    std::optional<BoundingBox> box;
    extendBox(Mat4::identity(), *this, box);
    return box;
}

BoundingSphere Node::boundingSphere() const
{
    const std::optional<BoundingBox> box = boundingBox();
    if (!box)
        return {};
    // The centre and half the diagonal: a box from 0 to 2 on each axis gives (1, 1, 1) and 1.73.
    return {(box->min + box->max) * 0.5f, length(box->max - box->min) * 0.5f};
}

Mat4 Camera::projection(float aspect) const
{
    if (projectionTransform)
        return *projectionTransform;
    // The field of view is vertical and in degrees, and 360 halves it: 60 degrees give 1 / tan(30
    // degrees) = 1.73.
    const float f = 1 / std::tan(fieldOfView * 3.14159265358979f / 360);
    Mat4 p;
    // The -1 puts -z into w, since the camera looks down its negative z axis. Depth after the
    // division runs from -1 at zNear to 1 at zFar.
    p.m = {f / aspect,
           0,
           0,
           0,
           0,
           f,
           0,
           0,
           0,
           0,
           (zFar + zNear) / (zNear - zFar),
           -1,
           0,
           0,
           2 * zFar * zNear / (zNear - zFar),
           0};
    return p;
}

} // namespace plumora::scene
