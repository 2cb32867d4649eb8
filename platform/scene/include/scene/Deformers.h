#pragma once

#include "scene/Math.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace plumora::scene {

class Geometry;
class Node;

enum class MorpherCalculationMode {
    additive,   ///< Targets hold offsets: p = base + sum of w_i t_i.
    normalized, ///< Targets hold whole shapes: p = base + sum of w_i (t_i - base).
};

/// Blends position-only morph targets into the base geometry, on the processor. A target with weight 0 costs nothing,
/// and so does a vertex that a target does not move.
class Morpher {
public:
    MorpherCalculationMode calculationMode = MorpherCalculationMode::additive;
    /// Recompute normals from the morphed shape, treating vertices split at texture seams as one.
    bool unifiesNormals = false;

    /// Each target holds one position per base vertex.
    void setTargets(std::vector<std::vector<Vec3>> targets);
    const std::vector<std::vector<Vec3>>& targets() const { return targets_; }
    size_t targetCount() const { return targets_.size(); }

    /// A weight past the last target is ignored; a weight that is not finite counts as 0.
    void setWeight(size_t index, float weight);
    /// Sets the first weights; values past the last target are ignored.
    void setWeights(const std::vector<float>& weights);
    float weight(size_t index) const { return index < weights_.size() ? weights_[index] : 0.0f; }
    const std::vector<float>& weights() const { return weights_; }
    bool isActive() const;

    /// The morphed positions. Throws `std::runtime_error` when a target does not match the base's vertex count.
    /// The targets' moving vertices are found once per base array; call `setTargets` again after changing the base.
    void morph(const std::vector<Vec3>& base, std::vector<Vec3>& result) const;

private:
    struct SparseTarget {
        std::vector<std::uint32_t> vertices;
        std::vector<Vec3> offsets;
    };
    void prepare(const std::vector<Vec3>& base) const;

    std::vector<std::vector<Vec3>> targets_;
    std::vector<float> weights_;
    mutable std::vector<SparseTarget> sparse_;
    mutable const Vec3* preparedFor_ = nullptr;
    mutable size_t preparedCount_ = 0;
    mutable MorpherCalculationMode preparedMode_ = MorpherCalculationMode::additive;
};

/// Linear blend skinning with four influences per vertex. The skinned vertices are in world space.
class Skinner {
public:
    /// Throws `std::runtime_error` when the lists differ in length or an influence names no bone.
    Skinner(std::vector<std::shared_ptr<Node>> bones, std::vector<Mat4> inverseBindMatrices,
            std::vector<std::array<std::uint16_t, 4>> boneIndices, std::vector<Vec4> boneWeights);

    const std::vector<std::shared_ptr<Node>>& bones() const { return bones_; }
    const std::vector<Mat4>& inverseBindMatrices() const { return inverseBindMatrices_; }
    const std::vector<std::array<std::uint16_t, 4>>& boneIndices() const { return boneIndices_; }
    const std::vector<Vec4>& boneWeights() const { return boneWeights_; }

    /// Moves positions and normals (in place) from the bind pose to the bones' current world pose. Throws
    /// `std::runtime_error` when the vertex count is not the skinner's.
    void skin(std::vector<Vec3>& positions, std::vector<Vec3>& normals) const;

private:
    std::vector<std::shared_ptr<Node>> bones_;
    std::vector<Mat4> inverseBindMatrices_;
    std::vector<std::array<std::uint16_t, 4>> boneIndices_;
    std::vector<Vec4> boneWeights_;
};

} // namespace plumora::scene
