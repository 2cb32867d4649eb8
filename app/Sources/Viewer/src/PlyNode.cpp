/*
 * Builds scene nodes from PLY meshes: the file is loaded into PlyMeshBuffers, copied into a scene
 * geometry and given its texture. nodeWithPly stops there, while nodeWithPlyItem also sets up the
 * avatar's names and material and, where a blendshape folder holds the original shape, a morpher.
 * Errors from loading the mesh reach the caller, whereas an unreadable texture or morph target is
 * logged and the node is returned without it.
 */
#include "viewer/PlyNode.h"

#include "viewer/PlyMeshBuffers.h"

#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Image.h"

#include "base/Check.h"

#include <filesystem>

namespace plumora {
namespace {

// Expects positions, normals and texture coordinates for all vertexCount vertices, as
// loadFromPlyFile leaves them. Buffers from loadFromGeometry have no texture coordinates and would
// be read past their end here.
std::shared_ptr<scene::Geometry> geometryOf(const PlyMeshBuffers& buffers)
{
    auto geometry = std::make_shared<scene::Geometry>();
    const auto count = static_cast<size_t>(buffers.vertexCount);
    geometry->positions.resize(count);
    geometry->normals.resize(count);
    geometry->texcoords.resize(count);
    for (size_t i = 0; i < count; ++i) {
        geometry->positions[i] = {buffers.positions[3 * i], buffers.positions[3 * i + 1], buffers.positions[3 * i + 2]};
        geometry->normals[i] = {buffers.normals[3 * i], buffers.normals[3 * i + 1], buffers.normals[3 * i + 2]};
        geometry->texcoords[i] = {buffers.texcoords[2 * i], buffers.texcoords[2 * i + 1]};
    }
    scene::GeometryElement element;
    element.indices.assign(buffers.triangleIndices.begin(), buffers.triangleIndices.end());
    geometry->elements.push_back(std::move(element));
    return geometry;
}

std::shared_ptr<scene::Node> buildNode(const PlyMeshBuffers& buffers, const std::string& texturePath)
{
    auto node = scene::Node::make();
    node->geometry = geometryOf(buffers);
    // A texture that cannot be loaded costs only the picture; the mesh is still worth showing. An
    // empty path means that there is no texture, and nothing is logged.
    try {
        if (!texturePath.empty())
            node->geometry->firstMaterial()->diffuse.setImage(scene::Image::load(texturePath));
    } catch (const std::exception& error) {
        LOG(WARNING) << error.what();
    }
    node->setPosition({0, 0, 0});
    node->castsShadow = true;
    return node;
}

} // namespace

std::shared_ptr<scene::Node> nodeWithPly(const std::string& meshPath, const std::string& texturePath)
{
    PlyMeshBuffers buffers;
    buffers.loadFromPlyFile(meshPath);
    return buildNode(buffers, texturePath);
}

std::shared_ptr<scene::Node> nodeWithPlyItem(const kit::PlyItem& item,
                                             const std::vector<std::string_view>& /*blendshapesList*/,
                                             const std::optional<std::string>& blendshapesPath)
{
    PlyMeshBuffers buffers;
    buffers.loadFromPlyItem(item);
    auto node = buildNode(buffers, item.textureFileURL);
    node->geometry->name = "avatarGeometry";
    const auto material = node->geometry->firstMaterial();
    material->name = "PBR";
    material->doubleSided = true;
    material->lightingModel = scene::LightingModel::physicallyBased;
    node->name = "avatar";
    if (!blendshapesPath)
        return node;

    // Without the original shape a target of zeros would pull the head towards the origin as its weight drops.
    const std::string targetPath = *blendshapesPath + "/" + originalShapeFileName;
    // A folder without this file is an ordinary case, so it passes without a warning.
    if (!std::filesystem::is_regular_file(targetPath))
        return node;
    std::vector<float> target;
    // Fails, for example, when the target has fewer vertices than the mesh. The node is complete
    // by now and goes out without a morpher.
    try {
        target = buffers.readMorphTargetPositions(targetPath);
    } catch (const std::exception& error) {
        LOG(WARNING) << error.what();
        return node;
    }
    // The target comes back already spread over the split vertices, so it has one entry for each
    // vertex of the node's geometry. The entries are whole positions, not offsets from the mesh.
    std::vector<scene::Vec3> shape(static_cast<size_t>(buffers.vertexCount));
    for (size_t i = 0; i < shape.size(); ++i)
        shape[i] = {target[3 * i], target[3 * i + 1], target[3 * i + 2]};
    auto morpher = std::make_shared<scene::Morpher>();
    morpher->unifiesNormals = true;
    morpher->calculationMode = scene::MorpherCalculationMode::normalized;
    morpher->setTargets({std::move(shape)});
    node->morpher = std::move(morpher);
    return node;
}

} // namespace plumora
