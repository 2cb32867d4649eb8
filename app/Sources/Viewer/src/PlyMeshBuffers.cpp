/*
 * Reads binary little-endian PLY meshes and turns them into the flat position, index, texture
 * coordinate and normal arrays a renderer needs. readBinaryPly parses the text header, checks that
 * the body can hold the faces it announces, and then walks the vertex records and face lists in a
 * single forward pass. loadFromPlyFile splits vertices where faces disagree on texture coordinates
 * and notes in sourceVertex which file vertex each one came from. That map lets normals run
 * smoothly across the splits and lets a morph target stored in file order be applied later.
 * loadFromGeometry fills the same buffers from vertices in memory, so both ways share
 * computeVertexNormals, which runs last because it needs the counts, faces and map.
 */
#include "viewer/PlyMeshBuffers.h"

#include "base/Binary.h"
#include "base/WholeFile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace plumora {
namespace {

constexpr size_t cornersPerTriangle = 3;
constexpr size_t texcoordsPerFace = 6;

/// One property of the vertex record: its byte offset and size.
struct VertexProperty {
    std::string name;
    size_t offset = 0;
    size_t size = 0;
};

enum class FaceList { indices, texcoords };

// What the body's layout depends on. The vertex properties are reduced to one record size and
// three offsets, because nothing but the position is read from a record.
struct Header {
    size_t vertexCount = 0;
    size_t faceCount = 0;
    // Grows by each property's size while the header is parsed, so at any moment it is also the
    // byte offset of the next property.
    size_t vertexRecordSize = 0;
    // Byte offsets within a vertex record, empty until the property is declared. readHeader
    // insists on all three once there are vertices, so readPositions may dereference them inside
    // its loop.
    std::optional<size_t> x, y, z;
    // Kept in the order of declaration, because the body stores the lists of one face one after
    // another in that order.
    std::vector<FaceList> faceLists;
    size_t bodyOffset = 0;

    bool has(FaceList list) const { return std::find(faceLists.begin(), faceLists.end(), list) != faceLists.end(); }
};

[[noreturn]] void unreadable(const std::string& path, const std::string& reason)
{
    throw std::runtime_error("The PLY file " + path + " is unreadable: " + reason);
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream stream(line);
    std::vector<std::string> result;
    for (std::string word; stream >> word;)
        result.push_back(word);
    return result;
}

// Accepts the text only if from_chars consumes all of it, so "12a", "-1", an empty string and a
// number too large for size_t are all refused rather than read in part.
size_t parseCount(const std::string& path, const std::string& text)
{
    size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        unreadable(path, "the count \"" + text + "\" is not a number");
    return value;
}

// Goes through the header line by line and throws on whatever it does not know. Skipping an
// unknown element or property would leave its bytes in the body and shift everything read after
// it.
Header readHeader(const std::string& path, std::string_view bytes)
{
    Header header;
    enum class Element { none, vertex, face } element = Element::none;
    size_t position = 0;
    bool first = true;
    while (true) {
        const size_t end = bytes.find('\n', position);
        if (end == std::string_view::npos)
            unreadable(path, "the header has no end");
        std::string line(bytes.substr(position, end - position));
        position = end + 1;
        // Headers with Windows line ends leave a carriage return before the newline. It goes here
        // so that it does not show up in the error messages that quote the line.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::vector<std::string> w = words(line);
        if (first) {
            if (w != std::vector<std::string>{"ply"})
                unreadable(path, "it does not start with \"ply\"");
            first = false;
            continue;
        }
        if (w.empty() || w[0] == "comment" || w[0] == "obj_info")
            continue;
        if (w[0] == "format") {
            if (w.size() != 3 || w[1] != "binary_little_endian" || w[2] != "1.0")
                unreadable(path, "only binary little-endian PLY 1.0 is read, not \"" + line + "\"");
        } else if (w[0] == "element" && w.size() == 3 && (w[1] == "vertex" || w[1] == "face")) {
            const bool vertex = w[1] == "vertex";
            (vertex ? header.vertexCount : header.faceCount) = parseCount(path, w[2]);
            element = vertex ? Element::vertex : Element::face;
        } else if (w[0] == "property" && element == Element::vertex && w.size() == 3) {
            const std::string& type = w[1];
            // Size 0 marks a type that is not read. Without a known size the offsets of the later
            // properties, and the record size itself, would be wrong.
            const size_t size = type == "float" || type == "int" || type == "uint" ? 4 : type == "uchar" ? 1 : 0;
            if (size == 0)
                unreadable(path, "the vertex property type \"" + type + "\" is not read");
            const std::string& name = w[2];
            // The offset is the record size before this property is added. For float x, y, z
            // followed by three uchar colours the offsets are 0, 4 and 8, and the record ends up
            // 15 bytes long.
            if (name == "x" || name == "y" || name == "z") {
                if (type != "float")
                    unreadable(path, "positions must be floats");
                (name == "x" ? header.x : name == "y" ? header.y : header.z) = header.vertexRecordSize;
            }
            header.vertexRecordSize += size;
        } else if (w[0] == "property" && element == Element::face && w.size() == 5 && w[1] == "list" &&
                   w[2] == "uchar" &&
                   ((w[3] == "int" && w[4] == "vertex_indices") || (w[3] == "float" && w[4] == "texcoord"))) {
            header.faceLists.push_back(w[4] == "texcoord" ? FaceList::texcoords : FaceList::indices);
        } else if (w[0] == "end_header" && w.size() == 1) {
            break;
        } else {
            unreadable(path, "the header line \"" + line + "\" is not understood");
        }
    }
    if (header.vertexCount > 0 && !(header.x && header.y && header.z))
        unreadable(path, "the vertices have no position");
    if (header.faceCount > 0 && !header.has(FaceList::indices))
        unreadable(path, "the faces have no vertex indices");
    // The position already stands behind the newline of the end_header line, which is where the
    // binary data begins.
    header.bodyOffset = position;
    return header;
}

// Copies the bytes instead of casting the pointer, because a float in a packed record need not lie
// on a four-byte boundary. The bytes are taken in the order they are stored, which suits a
// little-endian machine.
float floatAt(std::string_view record, size_t offset)
{
    float value = 0;
    record.substr(offset, sizeof value).copy(reinterpret_cast<char*>(&value), sizeof value);
    return value;
}

/// The vertex records' x, y and z, or steps over the records without `positions`.
void readPositions(vendrill::BinaryReader& body, const Header& header, std::vector<float>* positions)
{
    // The reader has to move past the records even when nobody wants them, since the face lists
    // follow directly.
    if (!positions) {
        body.readBytes(header.vertexCount * header.vertexRecordSize);
        return;
    }
    positions->resize(3 * header.vertexCount);
    // When a record is exactly x, y, z as floats, the file has the same layout as the result and
    // can be read in one block. An offset that was never declared compares unequal, so such a
    // header takes the loop instead.
    const bool packed = header.vertexRecordSize == 12 && header.x == 0u && header.y == 4u && header.z == 8u;
    if (packed) {
        body.readInto(positions->data(), positions->size() * sizeof(float));
        return;
    }
    for (size_t v = 0; v < header.vertexCount; ++v) {
        const std::string_view record = body.readBytes(header.vertexRecordSize);
        (*positions)[3 * v] = floatAt(record, *header.x);
        (*positions)[3 * v + 1] = floatAt(record, *header.y);
        (*positions)[3 * v + 2] = floatAt(record, *header.z);
    }
}

/// Each face's corners, and the texture coordinates of its first three corners with v flipped, as far as they are
/// asked for; the lists not asked for are still checked and stepped over.
void readFaceLists(vendrill::BinaryReader& body, const Header& header, const std::string& path,
                   std::vector<std::vector<std::int64_t>>* faces, std::vector<float>* texcoords)
{
    if (faces)
        faces->reserve(header.faceCount);
    // Filled with zeros up front, so a file without a texcoord list still yields six values per
    // face and loadFromPlyFile can index them without asking.
    if (texcoords)
        texcoords->assign(texcoordsPerFace * header.faceCount, 0.0f);
    std::vector<std::int64_t> corners;
    for (size_t f = 0; f < header.faceCount; ++f) {
        for (const FaceList list : header.faceLists) {
            const auto count = body.read<std::uint8_t>();
            if (list == FaceList::indices) {
                if (count < cornersPerTriangle)
                    unreadable(path, "face " + std::to_string(f) + " has fewer than three corners");
                // The buffer is reused from face to face, and faces receives a copy of it. All
                // corners of a polygon are kept there, although only the first three take part in
                // triangles and normals.
                corners.resize(count);
                for (std::int64_t& corner : corners) {
                    corner = body.read<std::int32_t>();
                    // The sign is tested first, because a negative corner cast to size_t would
                    // become a huge number. Later code indexes by these corners without checking
                    // them again.
                    if (corner < 0 || static_cast<size_t>(corner) >= header.vertexCount)
                        unreadable(path,
                                   "face " + std::to_string(f) + " names the missing vertex " + std::to_string(corner));
                }
                if (faces)
                    faces->push_back(corners);
            } else {
                if (count < texcoordsPerFace)
                    unreadable(path, "face " + std::to_string(f) + " has fewer than six texture coordinates");
                // Takes the whole list, not just the six values used, so that the reader stands at
                // the next list. A quad with 8 values takes 32 bytes, of which the first 24 are
                // looked at.
                const std::string_view values = body.readBytes(size_t{count} * sizeof(float));
                if (!texcoords)
                    continue;
                for (size_t corner = 0; corner < cornersPerTriangle; ++corner) {
                    const float u = floatAt(values, 8 * corner), v = floatAt(values, 8 * corner + 4);
                    (*texcoords)[texcoordsPerFace * f + 2 * corner] = u;
                    (*texcoords)[texcoordsPerFace * f + 2 * corner + 1] = 1 - v;
                }
            }
        }
    }
}

} // namespace

// A null pointer means that part is not wanted; the others are emptied first and then filled. Each
// failure is thrown as a runtime_error that names the path, and an output may by then be partly
// filled.
void readBinaryPly(const std::string& path, std::vector<float>* positions,
                   std::vector<std::vector<std::int64_t>>* faces, std::vector<float>* texcoords)
{
    if (positions)
        positions->clear();
    if (faces)
        faces->clear();
    if (texcoords)
        texcoords->clear();
    const std::optional<std::string> file = vendrill::tryReadFile(path);
    if (!file)
        unreadable(path, "it cannot be opened");
    const Header header = readHeader(path, *file);
    // The reader works on a view into the file's string, so the string has to stay alive and
    // unchanged until the lists have been read.
    vendrill::BinaryReader body(std::string_view(*file).substr(header.bodyOffset), "The PLY file " + path);

    // Every face takes at least its count bytes and three indices; nothing is allocated beyond what the bytes hold.
    const size_t vertexBytes =
        body.checkCount(static_cast<std::int64_t>(header.vertexCount), std::max<size_t>(header.vertexRecordSize, 1));
    // One count byte and three four-byte indices make 13 bytes, and a texcoord list adds at least
    // its own count byte, which makes 14.
    const size_t minimumFace = 1 + cornersPerTriangle * 4 + (header.has(FaceList::texcoords) ? 1 : 0);
    // Divides the bytes left instead of multiplying the face count, since a huge count could
    // overflow the product and pass. With 100 bytes left and four 12-byte vertices, 52 remain,
    // enough for at most 4 faces of 13 bytes.
    if (header.faceCount > (body.remaining() - vertexBytes * header.vertexRecordSize) / minimumFace)
        unreadable(path, "it is too short for its " + std::to_string(header.faceCount) + " faces");

    readPositions(body, header, positions);
    if (faces || texcoords)
        readFaceLists(body, header, path, faces, texcoords);
}

void PlyMeshBuffers::loadFromPlyFile(const std::string& path)
{
    *this = {};
    std::vector<float> filePositions;
    std::vector<float> cornerTexcoords;
    readBinaryPly(path, &filePositions, &faces, &cornerTexcoords);
    const size_t fileVertices = filePositions.size() / 3;
    // In the worst case each corner needs a vertex of its own. Testing that sum beforehand
    // guarantees that the indices and vertexCount below fit into 32 signed bits.
    if (fileVertices + cornersPerTriangle * faces.size() > static_cast<size_t>(INT32_MAX))
        throw std::runtime_error("The PLY file " + path + " has too many vertices");
    fileVertexCount = static_cast<std::int32_t>(fileVertices);

    // Each vertex keeps the first texture coordinate it meets; a different one goes to a copy, chained from it.
    const size_t worstCase = fileVertices + cornersPerTriangle * faces.size();
    // For each vertex the next copy made from it, or -1 at the end of the chain. File vertices
    // keep their own numbers, and copies are numbered from fileVertices upwards.
    std::vector<std::int64_t> link(worstCase, -1);
    std::vector<float> assigned(2 * worstCase, -1.0f);
    // Kept apart from assigned, because a value of -1 there could also be a real coordinate.
    // Vertices that no face uses keep -1 as their texture coordinates.
    std::vector<bool> used(worstCase, false);
    size_t next = fileVertices;
    triangleCount = faces.size();
    triangleIndices.resize(cornersPerTriangle * faces.size());
    for (size_t f = 0; f < faces.size(); ++f)
        for (size_t corner = 0; corner < cornersPerTriangle; ++corner) {
            const float u = cornerTexcoords[texcoordsPerFace * f + 2 * corner];
            const float v = cornerTexcoords[texcoordsPerFace * f + 2 * corner + 1];
            auto l = static_cast<size_t>(faces[f][corner]);
            // Follows the chain until a free vertex or an exact match turns up. Say vertex 7 of
            // 100 already holds (0.2, 0.5): a corner with (0.8, 0.5) makes vertex 100 and links 7
            // to it, and the next corner with (0.8, 0.5) goes from 7 to 100 and reuses it. A NaN
            // coordinate matches nothing, so each such corner gets its own copy, still within
            // worstCase.
            while (used[l] && !(assigned[2 * l] == u && assigned[2 * l + 1] == v)) {
                if (link[l] < 0) {
                    link[l] = static_cast<std::int64_t>(next);
                    l = next++;
                    break;
                }
                l = static_cast<size_t>(link[l]);
            }
            used[l] = true;
            assigned[2 * l] = u;
            assigned[2 * l + 1] = v;
            triangleIndices[cornersPerTriangle * f + corner] = static_cast<std::int32_t>(l);
        }

    vertexCount = static_cast<std::int32_t>(next);
    positions.resize(3 * next);
    sourceVertex.resize(next);
    for (size_t k = 0; k < fileVertices; ++k)
        for (auto at = static_cast<std::int64_t>(k); at >= 0; at = link[static_cast<size_t>(at)]) {
            const auto i = static_cast<size_t>(at);
            sourceVertex[i] = static_cast<std::uint32_t>(k);
            std::copy_n(filePositions.begin() + static_cast<long>(3 * k), 3,
                        positions.begin() + static_cast<long>(3 * i));
        }
    texcoords.assign(assigned.begin(), assigned.begin() + static_cast<long>(2 * next));
    normals = computeVertexNormals(positions);
}

// Expects the target's vertices in the order of the mesh file and spreads them over the split
// vertices through sourceVertex. If vertex 100 was copied from 7, it takes floats 21 to 23.
// Surplus vertices at the end of the target are ignored, while too few are an error.
std::vector<float> PlyMeshBuffers::readMorphTargetPositions(const std::string& path) const
{
    std::vector<float> filePositions;
    readBinaryPly(path, &filePositions, nullptr, nullptr);
    if (filePositions.size() < 3 * static_cast<size_t>(fileVertexCount))
        throw std::runtime_error("The morph target " + path + " has " + std::to_string(filePositions.size() / 3) +
                                 " vertices for a mesh of " + std::to_string(fileVertexCount));
    std::vector<float> result(3 * static_cast<size_t>(vertexCount));
    for (size_t i = 0; i < static_cast<size_t>(vertexCount); ++i)
        std::copy_n(filePositions.begin() + static_cast<long>(3 * sourceVertex[i]), 3,
                    result.begin() + static_cast<long>(3 * i));
    return result;
}

void PlyMeshBuffers::loadFromGeometry(const std::vector<scene::Vec3>& source, const scene::GeometryElement& triangles)
{
    *this = {};
    fileVertexCount = vertexCount = static_cast<std::int32_t>(source.size());
    positions.reserve(3 * source.size());
    for (const scene::Vec3& p : source)
        positions.insert(positions.end(), {p.x, p.y, p.z});
    // The faces get the representative of each vertex, while triangleIndices keeps the index as
    // given. Vertices that share a representative thus share one normal without being merged in
    // the drawn mesh.
    sourceVertex = scene::positionRepresentatives(source);
    // The division drops one or two leftover indices that do not complete a triangle.
    triangleCount = triangles.indices.size() / cornersPerTriangle;
    for (size_t t = 0; t < triangleCount; ++t) {
        std::vector<std::int64_t> face(cornersPerTriangle);
        for (size_t corner = 0; corner < cornersPerTriangle; ++corner) {
            const std::uint32_t index = triangles.indices[cornersPerTriangle * t + corner];
            if (index >= source.size())
                throw std::runtime_error("A triangle names the missing vertex " + std::to_string(index));
            triangleIndices.push_back(static_cast<std::int32_t>(index));
            face[corner] = sourceVertex[index];
        }
        faces.push_back(std::move(face));
    }
    normals = computeVertexNormals(positions);
}

// Adds up the face normals per file vertex and then hands each sum to all vertices copied from it,
// so a texture seam does not show as an edge in the shading. The points must begin with the file
// vertices in their own order, as the faces refer to those.
std::vector<float> PlyMeshBuffers::computeVertexNormals(const std::vector<float>& points) const
{
    const auto fileVertices = static_cast<size_t>(fileVertexCount);
    std::vector<float> sum(3 * fileVertices, 0.0f);
    const auto at = [&](std::int64_t i) {
        const auto k = static_cast<size_t>(i);
        return scene::Vec3{points[3 * k], points[3 * k + 1], points[3 * k + 2]};
    };
    for (const auto& face : faces) {
        if (face.size() < cornersPerTriangle)
            continue;
        const scene::Vec3 p0 = at(face[0]), p1 = at(face[1]), p2 = at(face[2]);
        const scene::Vec3 n = scene::cross(p1 - p0, p2 - p0);
        // The length of the cross product is twice the triangle's area: (0,0,0), (2,0,0), (0,2,0)
        // give (0,0,4) for an area of 2. Squaring in double keeps tiny triangles from underflowing
        // to zero.
        const double size = std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z);
        // A triangle whose corners coincide or lie on a line has no direction to contribute.
        if (size == 0)
            continue;
        // The unit normal scaled back by the area term, so larger faces weigh more.
        const scene::Vec3 contribution = scene::normalized(n) * static_cast<float>(size);
        for (size_t corner = 0; corner < cornersPerTriangle; ++corner) {
            const auto k = static_cast<size_t>(face[corner]);
            sum[3 * k] += contribution.x, sum[3 * k + 1] += contribution.y, sum[3 * k + 2] += contribution.z;
        }
    }
    std::vector<float> result(3 * static_cast<size_t>(vertexCount));
    for (size_t i = 0; i < static_cast<size_t>(vertexCount); ++i) {
        const size_t k = sourceVertex.empty() ? i : sourceVertex[i];
        const scene::Vec3 n = scene::normalized({sum[3 * k], sum[3 * k + 1], sum[3 * k + 2]});
        result[3 * i] = n.x, result[3 * i + 1] = n.y, result[3 * i + 2] = n.z;
    }
    return result;
}

// Returns one normal per position in the same order, or an empty vector when the element does not
// consist of triangles. An index beyond the positions throws.
std::vector<scene::Vec3> NormalComputer::computeNormalsForVertex(const std::vector<scene::Vec3>& positions,
                                                                 const scene::GeometryElement& element)
{
    if (element.type != scene::PrimitiveType::triangles)
        return {};
    PlyMeshBuffers buffers;
    buffers.loadFromGeometry(positions, element);
    std::vector<scene::Vec3> normals(positions.size());
    for (size_t i = 0; i < normals.size(); ++i)
        normals[i] = {buffers.normals[3 * i], buffers.normals[3 * i + 1], buffers.normals[3 * i + 2]};
    return normals;
}

} // namespace plumora
