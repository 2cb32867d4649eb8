/*
 * Writes meshes as PLY, in a binary or a text form. Both savers gather their pointers in one
 * PlyInput, have it checked, then build header and body in memory and hand the joined bytes to
 * writeModelFile, so bad input is refused before a file is touched. The header declares which
 * columns exist and the body carries no names, so the two must agree on order and presence. The
 * float variant converts its flat arrays and goes through the binary saver.
 */
#include "io/PlyFiles.h"

#include "Common.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Strings.h"

#include <limits>
#include <string>

using namespace vendrill::io_detail;

namespace vendrill {

// The order of the property lines is the layout a PLY reader expects, so it has to match the order
// in which binaryBody and textBody append values: position, normal, colour, weight for a vertex,
// then indices, texcoords, texture number, flags for a face. Vertex properties must come before
// the face element line, because a property belongs to the last element named.
std::string dumpPlyHeader(const std::vector<std::string>& textureNames, bool hasVertices, bool hasNormals,
                          bool hasFaces, bool hasTexcoords, bool hasFlags, bool hasTextureNumbers, bool binary,
                          size_t verticesCount, size_t facesCount, const std::vector<std::string>* comments,
                          PhysicalUnits units, bool hasColors, bool hasWeights)
{
    std::string header = "ply\n";
    header += binary ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n";
    header += "comment " + getLabel() + '\n';
    header += "comment Physical units: " + vendrill::physicalUnits2string(units) + '\n';
    if (comments)
        for (const std::string& comment : *comments)
            header += "comment " + comment + '\n';
    // A name that is empty, or becomes empty once pathToFilename has run, gets no line, so an
    // untextured model carries no TextureFile comment.
    for (const std::string& name : textureNames)
        if (!name.empty() && !vendrill::pathToFilename(name).empty())
            header += "comment TextureFile " + vendrill::pathToFilename(name) + '\n';
    if (verticesCount != 0)
        header += "element vertex " + std::to_string(verticesCount) + '\n';
    if (hasVertices)
        header += "property float x\nproperty float y\nproperty float z\n";
    if (hasNormals)
        header += "property float nx\nproperty float ny\nproperty float nz\n";
    if (hasColors)
        header += "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n";
    if (hasWeights)
        header += "property float w\n";
    if (facesCount != 0)
        header += "element face " + std::to_string(facesCount) + '\n';
    if (hasFaces)
        header += "property list uchar int vertex_indices\n";
    if (hasTexcoords)
        header += "property list uchar float texcoord\n";
    if (hasTextureNumbers)
        header += "property int texnumber\n";
    if (hasFlags)
        header += "property int flags\n";
    // Binary data starts at the byte after this newline, so nothing may be added to the header
    // past this point.
    header += "end_header\n";
    return header;
}

} // namespace vendrill

namespace quillet {

namespace {

// Borrowed pointers, where null means the data is absent. The savers fill it by position, so a
// reordered member needs the same change in both of them; some members share a type, and the
// compiler would not notice a swap.
struct PlyInput {
    const std::vector<cv::Point3f>* vertices;
    const std::vector<cv::Point3f>* normals;
    const Faces* faces;
    const UvMapping* uvMapping;
    const std::vector<int>* flags;
    const VertexColors* colors;
    const std::vector<float>* weights;
    const std::vector<int>* textureIndices;
};

/// Refuses what the file cannot hold: the one-byte counts, the 32-bit indices and lists of other lengths.
void checkPlyInput(const PlyInput& in, const char* writer)
{
    const bool saveVertices = in.vertices, saveVerticesNormals = in.normals;
    const bool saveFaces = in.faces, saveUvMapping = in.uvMapping, saveFacesFlags = in.flags;
    if (!(saveVertices || !saveVerticesNormals))
        CV_Error(cv::Error::StsAssert, std::string("saveVertices || !saveVerticesNormals in ") + writer);
    if (!(!saveVerticesNormals || (in.vertices->size() == in.normals->size())))
        CV_Error(cv::Error::StsAssert,
                 std::string("!saveVerticesNormals || (vertices->size() == verticesNormals->size()) in ") + writer);
    // UVs, flags and texture indices are stored per face, so without faces they are refused here;
    // the early return below relies on it.
    if (!(saveFaces || (!saveUvMapping && !saveFacesFlags && !in.textureIndices)))
        CV_Error(cv::Error::StsAssert, std::string("saveFaces || !saveUvMapping in ") + writer);
    const size_t verticesCount = in.vertices ? in.vertices->size() : 0;
    if (in.colors || in.weights)
        CHECK(in.vertices) << "Vertex colours and weights need vertices";
    if (in.colors)
        CHECK_EQ(in.colors->size(), verticesCount);
    if (in.weights)
        CHECK_EQ(in.weights->size(), verticesCount);
    if (!in.faces)
        return;
    if (in.uvMapping)
        CHECK_EQ(in.uvMapping->size(), in.faces->size());
    if (in.flags)
        CHECK_EQ(in.flags->size(), in.faces->size());
    if (in.textureIndices)
        CHECK_EQ(in.textureIndices->size(), in.faces->size());
    // Counts are stored in one byte. With UVs the second list holds two floats per corner, so 127
    // corners give 254 and still fit, while 128 would give 256 and wrap to 0. Without UVs the
    // corner count alone has to fit, hence 255.
    const size_t cornersLimit = in.uvMapping ? 127 : 255;
    for (size_t i = 0; i < in.faces->size(); ++i) {
        const std::vector<size_t>& face = (*in.faces)[i];
        CHECK_LE(face.size(), cornersLimit) << "Face " << i << " has more corners than a PLY face can hold";
        // The body derives the UV count from the face's corners but loops over the UV points, so
        // unequal lengths would shift the data that follows.
        if (in.uvMapping && face.size() != (*in.uvMapping)[i].size())
            CV_Error(cv::Error::StsAssert, std::string("(*faces)[i].size() == (*uvMapping)[i].size() in ") + writer);
        // Indices are size_t in memory and signed 32-bit in the file, so 2147483647 is the largest
        // that survives the cast in binaryBody.
        for (const size_t index : face)
            CHECK_LE(index, static_cast<size_t>(std::numeric_limits<std::int32_t>::max()))
                << "Face " << i << " has an index a PLY file cannot hold";
    }
}

// Appends raw values with no separators. It expects input that checkPlyInput has accepted, since
// it indexes normals, colours, weights and the per-face lists without testing their lengths.
std::string binaryBody(const PlyInput& in)
{
    using vendrill::io_detail::appendBinary;
    std::string body;
    const size_t verticesCount = in.vertices ? in.vertices->size() : 0;
    // Only an estimate to save reallocations. A vertex with all its columns takes 12 + 12 + 4 + 4
    // = 32 bytes, and a triangle with UVs takes 1 + 12 + 1 + 24 = 38; larger faces just make the
    // string grow.
    body.reserve(verticesCount * 32 + (in.faces ? in.faces->size() * 40 : 0));
    for (size_t i = 0; i < verticesCount; ++i) {
        appendBinary(body, (*in.vertices)[i]);
        if (in.normals)
            appendBinary(body, (*in.normals)[i]);
        if (in.colors)
            appendBinary(body, (*in.colors)[i]);
        if (in.weights)
            appendBinary(body, (*in.weights)[i]);
    }
    if (!in.faces)
        return body;
    for (size_t i = 0; i < in.faces->size(); ++i) {
        const std::vector<size_t>& face = (*in.faces)[i];
        appendBinary(body, static_cast<std::uint8_t>(face.size()));
        for (const size_t index : face)
            appendBinary(body, static_cast<std::int32_t>(index));
        if (in.uvMapping) {
            appendBinary(body, static_cast<std::uint8_t>(2 * face.size()));
            for (const cv::Point2d& point : (*in.uvMapping)[i]) {
                appendBinary(body, static_cast<float>(point.x));
                // The vertical texture coordinate is flipped on the way out, 0.25 becoming 0.75.
                // The subtraction is done in double and narrowed afterwards, and textBody does the
                // same, so both forms agree.
                appendBinary(body, static_cast<float>(1.0 - point.y));
            }
        }
        if (in.textureIndices)
            appendBinary(body, static_cast<std::int32_t>((*in.textureIndices)[i]));
        if (in.flags)
            appendBinary(body, static_cast<std::int32_t>((*in.flags)[i]));
    }
    return body;
}

// Follows the record order of binaryBody, but does not write colours, weights or texture indices;
// saveModelToTextPLY, its one caller, passes null for them.
std::string textBody(const PlyInput& in)
{
    using vendrill::io_detail::appendNumber;
    std::string body;
    const size_t verticesCount = in.vertices ? in.vertices->size() : 0;
    for (size_t i = 0; i < verticesCount; ++i) {
        const cv::Point3f& v = (*in.vertices)[i];
        for (const float value : {v.x, v.y, v.z}) {
            appendNumber(body, value);
            body += ' ';
        }
        if (in.normals) {
            const cv::Point3f& n = (*in.normals)[i];
            for (const float value : {n.x, n.y, n.z}) {
                appendNumber(body, value);
                body += ' ';
            }
        }
        // Turns the space after the last number into the line end. Three coordinates have been
        // appended by now, so the string is never empty here.
        body.back() = '\n';
    }
    if (!in.faces)
        return body;
    for (size_t i = 0; i < in.faces->size(); ++i) {
        const std::vector<size_t>& face = (*in.faces)[i];
        body += std::to_string(face.size());
        for (const size_t index : face)
            body += ' ' + std::to_string(index);
        if (in.uvMapping) {
            body += ' ' + std::to_string(2 * face.size());
            for (const cv::Point2d& point : (*in.uvMapping)[i]) {
                body += ' ';
                appendNumber(body, static_cast<float>(point.x));
                body += ' ';
                appendNumber(body, static_cast<float>(1.0 - point.y));
            }
        }
        if (in.flags)
            body += ' ' + std::to_string((*in.flags)[i]);
        body += '\n';
    }
    return body;
}

} // namespace

// Texture names for the header come from textureNames when it is given, otherwise from textureName
// alone. The image itself goes to textureName in either case.
void saveModelToBinPLY(const std::string& path, const std::vector<cv::Point3f>* vertices,
                       const std::vector<cv::Point3f>* verticesNormals, const Faces* faces, const UvMapping* uvMapping,
                       const std::string& textureName, const cv::Mat* texture, const std::vector<int>* facesFlags,
                       const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption,
                       const VertexColors* verticesColors, const std::vector<float>* verticesWeights,
                       const std::vector<std::string>* textureNames, const std::vector<int>* facesTextureIndices)
{
    const PlyInput in{vertices,   verticesNormals, faces,           uvMapping,
                      facesFlags, verticesColors,  verticesWeights, facesTextureIndices};
    checkPlyInput(in, "saveModelToBinPLY");
    const std::vector<std::string> names = textureNames ? *textureNames : std::vector<std::string>{textureName};
    std::string bytes = vendrill::dumpPlyHeader(
        names, vertices, verticesNormals, faces, uvMapping, facesFlags, facesTextureIndices, true,
        vertices ? vertices->size() : 0, faces ? faces->size() : 0, comments, units, verticesColors, verticesWeights);
    bytes += binaryBody(in);
    vendrill::io_detail::writeModelFile(path, bytes, needEncryption);
    if (texture)
        vendrill::io_detail::writeImageFile(textureName, *texture);
}

void saveModelToTextPLY(const std::string& path, const std::vector<cv::Point3f>* vertices,
                        const std::vector<cv::Point3f>* verticesNormals, const Faces* faces, const UvMapping* uvMapping,
                        const std::string& textureName, const cv::Mat* texture, const std::vector<int>* facesFlags,
                        const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption)
{
    const PlyInput in{vertices, verticesNormals, faces, uvMapping, facesFlags, nullptr, nullptr, nullptr};
    checkPlyInput(in, "saveModelToTextPLY");
    std::string text =
        vendrill::dumpPlyHeader({textureName}, vertices, verticesNormals, faces, uvMapping, facesFlags, false, false,
                                vertices ? vertices->size() : 0, faces ? faces->size() : 0, comments, units);
    text += textBody(in);
    vendrill::io_detail::writeModelFile(path, text, needEncryption);
    if (texture)
        vendrill::io_detail::writeImageFile(textureName, *texture);
}

// Takes vertices and UVs as flat float arrays. UVs are split per face, so they are ignored when
// there are no faces.
void saveFloatModelToBinPLY(const std::string& path, const std::vector<float>* vertices, const Faces* faces,
                            const std::vector<float>* uv, const std::string& textureName, const cv::Mat* texture,
                            const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption)
{
    const std::vector<cv::Point3f> points =
        vertices ? vendrill::io_detail::pointsFromFlat(*vertices) : std::vector<cv::Point3f>();
    const UvMapping uvMapping = faces && uv ? vendrill::io_detail::uvFromFlat(*uv, faces->size()) : UvMapping();
    // Null stays null here: passing the address of the empty local list would declare vertex
    // columns for absent data.
    saveModelToBinPLY(path, vertices ? &points : nullptr, nullptr, faces, faces && uv ? &uvMapping : nullptr,
                      textureName, texture, nullptr, comments, units, needEncryption);
}

} // namespace quillet
