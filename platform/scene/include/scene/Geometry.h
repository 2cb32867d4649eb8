#pragma once

#include "scene/Material.h"
#include "scene/Math.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plumora::scene {

enum class PrimitiveType { triangles, triangleStrip, lines, points };

/// One list of primitives that share a material. Indices name vertices of the geometry.
struct GeometryElement {
    PrimitiveType type = PrimitiveType::triangles;
    std::vector<std::uint32_t> indices;

    /// Widens little-endian indices of 1, 2 or 4 bytes. Throws `std::runtime_error` for another size or a cut list.
    static GeometryElement fromBytes(PrimitiveType type, std::string_view bytes, int bytesPerIndex);
};

/// A mesh: per-vertex arrays of equal length (those that are present) and its elements. Element i uses material
/// i modulo the number of materials; without materials a default white one is used.
class Geometry {
public:
    std::string name;
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;   ///< Unit vectors, or empty: then smooth normals are made.
    std::vector<Vec2> texcoords; ///< One set; v grows downwards in the picture (0 is the top row).
    std::vector<Vec4> tangents;  ///< xyz and the handedness in w, or empty.
    std::vector<Vec4> colors;    ///< Linear RGBA, or empty.
    std::vector<GeometryElement> elements;
    std::vector<std::shared_ptr<Material>> materials;

    size_t vertexCount() const { return positions.size(); }
    std::shared_ptr<Material> firstMaterial();

    /// Throws `std::runtime_error` when an array has the wrong length or an index lies outside the vertices.
    void validate() const;

    /// Renewed by `changed()`, so that a renderer knows to upload the arrays again. No two geometries share a
    /// revision unless one is a copy of the other as it was then.
    std::uint64_t revision() const { return revision_; }
    void changed() { revision_ = newRevision(); }

    /// A flat rectangle in the xy plane facing +z, centred at the origin.
    static std::shared_ptr<Geometry> plane(float width, float height);

private:
    static std::uint64_t newRevision();
    std::uint64_t revision_ = newRevision();
};

/// For each vertex, the first vertex at exactly the same position.
std::vector<std::uint32_t> positionRepresentatives(const std::vector<Vec3>& positions);

/// The corners of the triangles of all triangle and strip elements, three per triangle.
std::vector<std::uint32_t> triangleCorners(const std::vector<GeometryElement>& elements);

} // namespace plumora::scene
