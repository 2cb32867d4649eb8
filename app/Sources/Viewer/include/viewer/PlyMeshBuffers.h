#pragma once

#include "kit/MeshItems.h"
#include "scene/Geometry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plumora {

/// Reads one binary little-endian PLY file as the core library writes it: vertices with x, y, z (and optionally
/// normals, flags or a value, a colour and a weight, all skipped), faces with vertex index lists and optionally six
/// texture coordinates (u, v per corner).
///
/// Each destination that is given is filled; texture coordinates are stored per corner as (u, 1 - v), so v grows
/// downwards in the picture, and are zeros when the file has none. Throws `std::runtime_error` for a file that is
/// missing, not binary little-endian, cut short, has counts its size cannot hold, properties the reader does not know,
/// or a face that names a missing vertex.
void readBinaryPly(const std::string& path, std::vector<float>* positions,
                   std::vector<std::vector<std::int64_t>>* faces, std::vector<float>* texcoords);

/// The flat arrays of one mesh for the scene graph. A vertex used with several texture coordinates (a texture seam)
/// is split; the copies follow the file's vertices and share their position and normal.
struct PlyMeshBuffers {
    std::vector<std::vector<std::int64_t>> faces; ///< As read, every index of each face.
    std::int32_t fileVertexCount = 0;
    std::int32_t vertexCount = 0;
    std::vector<float> positions;            ///< 3 per vertex.
    std::vector<float> normals;              ///< 3 per vertex: unit, or zero for a vertex that no face touches.
    std::vector<float> texcoords;            ///< 2 per vertex; (-1, -1) for a vertex that no face uses.
    std::vector<std::uint32_t> sourceVertex; ///< Per vertex, the file vertex whose position and normal it shares.
    std::uint64_t triangleCount = 0;
    std::vector<std::int32_t> triangleIndices; ///< 3 per triangle: the first three corners of each face.

    /// Reads the mesh file, splits seams and computes normals. Throws `std::runtime_error` as `readBinaryPly` does.
    void loadFromPlyFile(const std::string& path);
    /// The same for the mesh file of a PLY item.
    void loadFromPlyItem(const kit::PlyItem& item) { loadFromPlyFile(item.meshFileURL); }

    /// The positions of another file of the same mesh (a morph target), laid out like `positions`. Throws
    /// `std::runtime_error` when it is unreadable or has fewer vertices than this mesh's file.
    std::vector<float> readMorphTargetPositions(const std::string& path) const;

    /// Takes positions and triangles of a scene geometry; vertices at the same position count as one.
    void loadFromGeometry(const std::vector<scene::Vec3>& positions, const scene::GeometryElement& triangles);

    /// Area-weighted smooth normals of `faces` over `positions` (3 per vertex), shared by every copy of a vertex.
    std::vector<float> computeVertexNormals(const std::vector<float>& positions) const;
};

/// Normals for scene geometries that come without them.
struct NormalComputer {
    /// Smooth normals for a geometry that has positions and triangles, shared across seam copies. Gives nothing for
    /// another primitive type.
    static std::vector<scene::Vec3> computeNormalsForVertex(const std::vector<scene::Vec3>& positions,
                                                            const scene::GeometryElement& element);
};

} // namespace plumora
