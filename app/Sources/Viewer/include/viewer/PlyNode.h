#pragma once

#include "kit/MeshItems.h"
#include "scene/Node.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumora {

/// The file in an avatar's blendshapes folder that holds the head's original shape, its one morph target.
inline constexpr const char* originalShapeFileName = "temp_model_original.ply";

/// A node at the origin that casts shadows, with one geometry (positions, normals, texture coordinates, triangles)
/// whose first material shows the texture. Throws `std::runtime_error` when the mesh is unreadable; a texture that
/// cannot be read leaves the material white.
std::shared_ptr<scene::Node> nodeWithPly(const std::string& meshPath, const std::string& texturePath);

/// The avatar head of a PLY item: as `nodeWithPly` on its mesh and texture, named "avatar", its geometry
/// "avatarGeometry", its material "PBR", physically based and double-sided. With a blendshapes folder that holds the
/// original shape, the node gets a morpher with that one target in normalized mode (weight 0); without that file it
/// gets none. The names do not change the result.
std::shared_ptr<scene::Node> nodeWithPlyItem(const kit::PlyItem& item,
                                             const std::vector<std::string_view>& blendshapesList,
                                             const std::optional<std::string>& blendshapesPath);

} // namespace plumora
