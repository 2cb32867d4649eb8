#pragma once

#include "scene/Renderer.h"

#include <cstdint>
#include <vector>

namespace plumora::scene {

class Geometry;
class Node;

/// Morphs and skins one geometry, keeping what depends only on its rest shape.
class MeshDeformer {
public:
    /// Throws `std::runtime_error` when the geometry is inconsistent.
    explicit MeshDeformer(const Geometry& geometry);

    /// Whether the node's vertices move away from its geometry's.
    static bool deforms(const Node& node);

    /// Positions and normals in the node's space, or in world space when the node has a skinner.
    void deform(const Node& node, DeformedMesh& mesh) const;

    std::uint64_t revision() const { return revision_; }

private:
    std::vector<Vec3> unifiedNormals(const std::vector<Vec3>& positions) const;

    const Geometry& geometry_;
    std::uint64_t revision_;
    std::vector<std::uint32_t> corners_;
    std::vector<std::uint32_t> representatives_;
    mutable std::vector<Vec3> baseNormals_;
};

} // namespace plumora::scene
