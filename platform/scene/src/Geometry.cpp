/*
 * Builds and checks the vertex and index data that drawing and deforming rest on, and keeps the
 * named values of materials. Raw index bytes become 32-bit indices, which validate holds against
 * the vertex count. triangleCorners then flattens lists and strips into three corners a triangle
 * without checking them, so validate must pass before the corners are used as subscripts.
 */
#include "scene/Geometry.h"

#include "scene/Material.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace plumora::scene {

// One counter serves the whole process, so two geometries do not share a number either. Relaxed
// order is enough, since only the uniqueness of the number counts.
std::uint64_t Geometry::newRevision()
{
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

GeometryElement GeometryElement::fromBytes(PrimitiveType type, std::string_view bytes, int bytesPerIndex)
{
    if (bytesPerIndex != 1 && bytesPerIndex != 2 && bytesPerIndex != 4)
        throw std::runtime_error("Indices take 1, 2 or 4 bytes, not " + std::to_string(bytesPerIndex));
    const auto size = static_cast<size_t>(bytesPerIndex);
    if (bytes.size() % size != 0)
        throw std::runtime_error("The index list ends inside an index");
    GeometryElement element;
    element.type = type;
    element.indices.resize(bytes.size() / size);
    for (size_t i = 0; i < element.indices.size(); ++i) {
        std::uint32_t value = 0;
        // Copying handles unaligned input. The bytes fill the low end of the zeroed value on a
        // little-endian machine: 2C 01 as a 2-byte index gives 300.
        std::memcpy(&value, bytes.data() + i * size, size);
        element.indices[i] = value;
    }
    return element;
}

std::shared_ptr<Material> Geometry::firstMaterial()
{
    if (materials.empty())
        materials.push_back(std::make_shared<Material>());
    return materials.front();
}

// An empty attribute list means the geometry lacks that attribute; any other must have one entry
// for each position.
void Geometry::validate() const
{
    const size_t n = positions.size();
    const auto check = [n](size_t size, const char* what) {
        if (size != 0 && size != n)
            throw std::runtime_error(std::string("The geometry has ") + std::to_string(size) + " " + what + " for " +
                                     std::to_string(n) + " positions");
    };
    check(normals.size(), "normals");
    check(texcoords.size(), "texture coordinates");
    check(tangents.size(), "tangents");
    check(colors.size(), "colours");
    for (const GeometryElement& element : elements)
        for (const std::uint32_t index : element.indices)
            if (index >= n)
                throw std::runtime_error("A geometry index " + std::to_string(index) + " lies outside its " +
                                         std::to_string(n) + " vertices");
}

std::shared_ptr<Geometry> Geometry::plane(float width, float height)
{
    auto geometry = std::make_shared<Geometry>();
    const float x = width / 2, y = height / 2;
    // The corners run counter-clockwise as seen from +z, where the normals point. The texture's v
    // runs downwards, so the lower corners get v = 1.
    geometry->positions = {{-x, -y, 0}, {x, -y, 0}, {x, y, 0}, {-x, y, 0}};
    geometry->normals.assign(4, {0, 0, 1});
    geometry->texcoords = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    geometry->elements.push_back({PrimitiveType::triangles, {0, 1, 2, 0, 2, 3}});
    return geometry;
}

std::vector<std::uint32_t> triangleCorners(const std::vector<GeometryElement>& elements)
{
    std::vector<std::uint32_t> corners;
    for (const GeometryElement& element : elements) {
        const auto& idx = element.indices;
        if (element.type == PrimitiveType::triangles) {
            // Rounds down to whole triangles: of 8 indices the first 6 are used.
            corners.insert(corners.end(), idx.begin(), idx.begin() + static_cast<long>(idx.size() / 3 * 3));
        } else if (element.type == PrimitiveType::triangleStrip) {
            for (size_t i = 2; i < idx.size(); ++i) {
                const bool even = i % 2 == 0;
                // Every second triangle of a strip winds the other way, so its last two corners
                // are swapped: the strip 0, 1, 2, 3 gives (0, 1, 2) and (1, 3, 2).
                corners.insert(corners.end(), {idx[i - 2], even ? idx[i - 1] : idx[i], even ? idx[i] : idx[i - 1]});
            }
        }
    }
    return corners;
}

// Gives each vertex the lowest index among those at exactly the same position: places A, B, A give
// 0, 1, 0. Sorting brings equal positions together, and the tie-break by index puts the lowest
// first in its run.
std::vector<std::uint32_t> positionRepresentatives(const std::vector<Vec3>& positions)
{
    std::vector<std::uint32_t> order(positions.size());
    std::iota(order.begin(), order.end(), 0u);
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
        const Vec3 &p = positions[a], &q = positions[b];
        if (p.x != q.x)
            return p.x < q.x;
        if (p.y != q.y)
            return p.y < q.y;
        if (p.z != q.z)
            return p.z < q.z;
        return a < b;
    };
    std::sort(order.begin(), order.end(), less);
    std::vector<std::uint32_t> representative(positions.size());
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j < order.size() && positions[order[j]] == positions[order[i]])
            representative[order[j++]] = order[i];
        i = j;
    }
    return representative;
}

} // namespace plumora::scene

namespace plumora::scene {

void Material::setValue(const std::string& key, const Vec4& value)
{
    // Accepts 1 to 64 letters, digits and underscores with no digit in front. Names starting with
    // "gl_" are refused because GLSL reserves them. The casts matter, since the character tests
    // are undefined for negative values.
    const bool identifier = !key.empty() && key.size() <= 64 && !std::isdigit(static_cast<unsigned char>(key[0])) &&
                            key.rfind("gl_", 0) != 0 && std::all_of(key.begin(), key.end(), [](char c) {
                                return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                            });
    if (!identifier)
        throw std::invalid_argument("The material value \"" + key + "\" is not a plain identifier");
    values_[key] = value;
}

std::optional<Vec4> Material::value(const std::string& key) const
{
    const auto found = values_.find(key);
    return found == values_.end() ? std::nullopt : std::optional(found->second);
}

} // namespace plumora::scene
