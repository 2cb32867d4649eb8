/*
 * Takes a geometry's vertices from rest to their drawn pose: morph first, then missing normals,
 * then skin. The order matters, since morph offsets apply in the geometry's own space while a
 * skin's joints carry vertices into the world. Without a skin, deformedMesh applies the node's
 * world transform instead. Morph offsets and the unmorphed unified normals are worked out on first
 * use and kept by const methods, so one Morpher or MeshDeformer must not serve two threads at
 * once.
 */
#include "scene/Deformers.h"

#include "scene/Geometry.h"
#include "scene/Light.h"
#include "scene/Node.h"
#include "scene/Renderer.h"

#include "MeshDeformer.h"

#include <cmath>
#include <stdexcept>

namespace plumora::scene {

void Morpher::setTargets(std::vector<std::vector<Vec3>> targets)
{
    targets_ = std::move(targets);
    // A weight stays with its index: going from 2 targets to 3 keeps the first two and adds a 0.
    weights_.resize(targets_.size(), 0.0f);
    sparse_.clear();
    preparedFor_ = nullptr;
}

// An index past the last target is ignored, and NaN or infinity becomes 0, so that it cannot
// spread into the positions.
void Morpher::setWeight(size_t index, float weight)
{
    if (index < weights_.size())
        weights_[index] = std::isfinite(weight) ? weight : 0.0f;
}

void Morpher::setWeights(const std::vector<float>& weights)
{
    for (size_t i = 0; i < weights.size() && i < weights_.size(); ++i)
        setWeight(i, weights[i]);
}

bool Morpher::isActive() const
{
    for (const float w : weights_)
        if (w != 0)
            return true;
    return false;
}

// Keeps for each target only the vertices it moves, so that still ones cost nothing in a morph.
// The lists are matched to a base by its address, count and mode, not by its contents.
void Morpher::prepare(const std::vector<Vec3>& base) const
{
    if (preparedFor_ == base.data() && preparedCount_ == base.size() && preparedMode_ == calculationMode &&
        sparse_.size() == targets_.size())
        return;
    sparse_.assign(targets_.size(), {});
    for (size_t t = 0; t < targets_.size(); ++t) {
        const std::vector<Vec3>& target = targets_[t];
        if (target.size() != base.size())
            throw std::runtime_error("Morph target " + std::to_string(t) + " has " + std::to_string(target.size()) +
                                     " positions for " + std::to_string(base.size()) + " vertices");
        SparseTarget& sparse = sparse_[t];
        for (size_t v = 0; v < target.size(); ++v) {
            // An additive target holds offsets already; otherwise it holds whole positions, so a
            // target at x = 5 over a base at x = 3 gives the offset 2.
            const Vec3 offset = calculationMode == MorpherCalculationMode::additive ? target[v] : target[v] - base[v];
            if (offset == Vec3{})
                continue;
            sparse.vertices.push_back(static_cast<std::uint32_t>(v));
            sparse.offsets.push_back(offset);
        }
    }
    preparedFor_ = base.data();
    preparedCount_ = base.size();
    preparedMode_ = calculationMode;
}

void Morpher::morph(const std::vector<Vec3>& base, std::vector<Vec3>& result) const
{
    prepare(base);
    result = base;
    for (size_t t = 0; t < sparse_.size(); ++t) {
        const float w = weights_[t];
        if (w == 0)
            continue;
        const SparseTarget& sparse = sparse_[t];
        for (size_t i = 0; i < sparse.vertices.size(); ++i)
            result[sparse.vertices[i]] += sparse.offsets[i] * w;
    }
}

Skinner::Skinner(std::vector<std::shared_ptr<Node>> bones, std::vector<Mat4> inverseBindMatrices,
                 std::vector<std::array<std::uint16_t, 4>> boneIndices, std::vector<Vec4> boneWeights)
    : bones_(std::move(bones)), inverseBindMatrices_(std::move(inverseBindMatrices)),
      boneIndices_(std::move(boneIndices)), boneWeights_(std::move(boneWeights))
{
    if (inverseBindMatrices_.size() != bones_.size())
        throw std::runtime_error("A skin has " + std::to_string(bones_.size()) + " bones but " +
                                 std::to_string(inverseBindMatrices_.size()) + " inverse bind matrices");
    if (boneIndices_.size() != boneWeights_.size())
        throw std::runtime_error("A skin has bone indices and weights for different vertex counts");
    for (const auto& bone : bones_)
        if (!bone)
            throw std::runtime_error("A skin bone is missing");
    for (size_t v = 0; v < boneIndices_.size(); ++v) {
        const float weights[4] = {boneWeights_[v].x, boneWeights_[v].y, boneWeights_[v].z, boneWeights_[v].w};
        for (int k = 0; k < 4; ++k) {
            if (!std::isfinite(weights[k]))
                throw std::runtime_error("A skin weight is not finite");
            // An index matters only where its weight is not zero, since skin skips the other
            // slots; an unused slot may hold any number.
            if (weights[k] != 0 && boneIndices_[v][static_cast<size_t>(k)] >= bones_.size())
                throw std::runtime_error("A skin influence names bone " +
                                         std::to_string(boneIndices_[v][static_cast<size_t>(k)]) + " of " +
                                         std::to_string(bones_.size()));
        }
    }
}

void Skinner::skin(std::vector<Vec3>& positions, std::vector<Vec3>& normals) const
{
    if (positions.size() != boneIndices_.size() || (!normals.empty() && normals.size() != positions.size()))
        throw std::runtime_error("A skin for " + std::to_string(boneIndices_.size()) + " vertices cannot move " +
                                 std::to_string(positions.size()));
    std::vector<Mat4> joints(bones_.size());
    // With row vectors the inverse bind matrix acts first, taking a vertex to the bone's space,
    // and the bone's world transform then places it. The skinned node's own transform plays no
    // part.
    for (size_t b = 0; b < bones_.size(); ++b)
        joints[b] = inverseBindMatrices_[b] * bones_[b]->worldTransform();
    for (size_t v = 0; v < positions.size(); ++v) {
        const float weights[4] = {boneWeights_[v].x, boneWeights_[v].y, boneWeights_[v].z, boneWeights_[v].w};
        Vec3 position, normal;
        float total = 0;
        for (size_t k = 0; k < 4; ++k) {
            if (weights[k] == 0)
                continue;
            const Mat4& joint = joints[boneIndices_[v][k]];
            position += joint.transformPoint(positions[v]) * weights[k];
            if (!normals.empty())
                normal += joint.transformVector(normals[v]) * weights[k];
            total += weights[k];
        }
        if (total == 0)
            continue;
        // Dividing by the sum makes up for weights that do not add up to 1: 0.5 and 0.25 are
        // scaled by 1 / 0.75. Normals only need unit length, so normalising does the same for
        // them.
        positions[v] = position * (1 / total);
        if (!normals.empty())
            normals[v] = normalized(normal);
    }
}

// Keeps a reference, so the geometry must outlive this object. The initialisers only copy the
// indices, so validating here still comes before their first use as subscripts.
MeshDeformer::MeshDeformer(const Geometry& geometry)
    : geometry_(geometry), revision_(geometry.revision()), corners_(triangleCorners(geometry.elements)),
      representatives_(positionRepresentatives(geometry.positions))
{
    geometry.validate();
}

std::vector<Vec3> MeshDeformer::unifiedNormals(const std::vector<Vec3>& positions) const
{
    std::vector<Vec3> sum(positions.size());
    for (size_t t = 0; t + 2 < corners_.size(); t += 3) {
        const std::uint32_t a = corners_[t], b = corners_[t + 1], c = corners_[t + 2];
        // The cross product's length is twice the area, so larger triangles weigh more.
        const Vec3 n = cross(positions[b] - positions[a], positions[c] - positions[a]);
        // Vertices at the same place share one sum, so no edge shows where they meet. The
        // representatives come from the unmorphed positions, which keeps the pairing even if a
        // morph parts the vertices.
        sum[representatives_[a]] += n;
        sum[representatives_[b]] += n;
        sum[representatives_[c]] += n;
    }
    std::vector<Vec3> normals(positions.size());
    for (size_t i = 0; i < positions.size(); ++i)
        normals[i] = normalized(sum[representatives_[i]]);
    return normals;
}

bool MeshDeformer::deforms(const Node& node)
{
    return node.skinner || (node.morpher && node.morpher->isActive());
}

void MeshDeformer::deform(const Node& node, DeformedMesh& mesh) const
{
    mesh.normals = geometry_.normals;
    if (node.morpher && node.morpher->isActive()) {
        node.morpher->morph(geometry_.positions, mesh.positions);
        if (node.morpher->unifiesNormals) {
            // The geometry's own normals turn by as much as the morph turns the seam-unified ones.
            if (baseNormals_.empty())
                baseNormals_ = unifiedNormals(geometry_.positions);
            // If the unified normal goes from (0, 0, 1) to (0, 1, 0), the difference (0, 1, -1)
            // turns an own normal (0, 0, 1) into (0, 1, 0).
            const std::vector<Vec3> after = unifiedNormals(mesh.positions);
            if (mesh.normals.empty())
                mesh.normals = after;
            else
                for (size_t i = 0; i < mesh.normals.size(); ++i)
                    mesh.normals[i] = normalized(mesh.normals[i] + (after[i] - baseNormals_[i]));
        }
    } else {
        mesh.positions = geometry_.positions;
    }
    // Comes after the morph, to follow the moved surface, and before the skin, so that the joints
    // turn these normals too.
    if (mesh.normals.empty())
        mesh.normals = unifiedNormals(mesh.positions);
    if (node.skinner)
        node.skinner->skin(mesh.positions, mesh.normals);
}

DeformedMesh deformedMesh(const Node& node)
{
    if (!node.geometry)
        throw std::runtime_error("The node \"" + node.name + "\" has no geometry");
    DeformedMesh mesh;
    MeshDeformer(*node.geometry).deform(node, mesh);
    // The skin has already placed the vertices in the world; the node's transform would move them
    // a second time.
    if (node.skinner)
        return mesh;
    const Mat4 world = node.worldTransform();
    // Keeps normals upright under uneven scale: with x doubled, the tangent (1, -1, 0) becomes (2,
    // -1, 0), and the normal (1, 1, 0) must become (0.5, 1, 0) to stay at right angles.
    const Mat4 normalMatrix = transpose(inverse(world));
    for (Vec3& p : mesh.positions)
        p = world.transformPoint(p);
    for (Vec3& n : mesh.normals)
        n = normalized(normalMatrix.transformVector(n));
    return mesh;
}

} // namespace plumora::scene
