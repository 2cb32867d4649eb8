#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace made {

struct PlyFace {
    std::vector<std::int32_t> corners;
    std::vector<float> texcoords; ///< u, v per corner as stored in the file; empty for none.
};

/// Writes a binary PLY as the core library does. `extraVertexLines` adds properties after x, y, z; `extraBytes`
/// are their bytes for every vertex.
inline std::string plyBytes(const std::vector<float>& positions, const std::vector<PlyFace>& faces, bool withTexcoords,
                            const std::string& extraVertexLines = {}, const std::string& extraBytes = {},
                            const std::string& format = "binary_little_endian 1.0")
{
    std::string out = "ply\nformat " + format + "\ncomment TextureFile model.jpg\nelement vertex " +
                      std::to_string(positions.size() / 3) +
                      "\nproperty float x\nproperty float y\nproperty float z\n" + extraVertexLines + "element face " +
                      std::to_string(faces.size()) + "\nproperty list uchar int vertex_indices\n" +
                      (withTexcoords ? "property list uchar float texcoord\n" : "") + "end_header\n";
    const auto put = [&out](const void* data, size_t size) { out.append(static_cast<const char*>(data), size); };
    for (size_t v = 0; v < positions.size() / 3; ++v) {
        put(&positions[3 * v], 12);
        out += extraBytes;
    }
    for (const PlyFace& face : faces) {
        const auto n = static_cast<std::uint8_t>(face.corners.size());
        put(&n, 1);
        put(face.corners.data(), 4 * face.corners.size());
        if (withTexcoords) {
            const auto m = static_cast<std::uint8_t>(face.texcoords.size());
            put(&m, 1);
            put(face.texcoords.data(), 4 * face.texcoords.size());
        }
    }
    return out;
}

/// A unit square of two triangles whose diagonal is a texture seam: the second triangle maps elsewhere.
inline std::string seamSquare(float z = 0)
{
    return plyBytes({0, 0, z, 1, 0, z, 1, 1, z, 0, 1, z},
                    {{{0, 1, 2}, {0, 0, 1, 0, 1, 1}}, {{0, 2, 3}, {0.5f, 0.5f, 0.6f, 0.6f, 0.5f, 0.6f}}}, true);
}

} // namespace made
