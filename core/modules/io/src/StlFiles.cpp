/*
 * Converts binary STL to and from vectors of points and faces: an 80-byte header, a 32-bit
 * triangle count, then 50 bytes per triangle. Loading gives each triangle its own three points,
 * while saving builds the file in a string and writes it once at the end. Normals go one per face
 * in both directions. Saving to FBX only logs an error and returns false.
 */
#include "io/StlFiles.h"

#include "Common.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "base/WholeFile.h"

#include <array>
#include <cstring>

namespace quillet {
namespace {

constexpr size_t headerSize = 80;
// A normal and three corners of 12 bytes each, then two closing bytes: 4 * 12 + 2 = 50.
constexpr size_t triangleSize = 50;

// Crosses the edges from corner 0 to corners 1 and 2, so the winding sets the direction: (0,0,0),
// (1,0,0), (0,1,0) give (0,0,1). The length is twice the triangle's area.
cv::Point3f faceNormal(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face)
{
    constexpr size_t triangleVerticesCount = 3;
    CHECK(face.size() == triangleVerticesCount);
    for (const size_t index : face)
        CHECK_LT(index, vertices.size());
    return (vertices[face[1]] - vertices[face[0]]).cross(vertices[face[2]] - vertices[face[0]]);
}

} // namespace

bool loadModelFromBinSTL(const std::string& path, std::vector<cv::Point3f>* vertices,
                         std::vector<cv::Point3f>* verticesNormals, Faces* faces)
{
    const std::optional<std::string> bytes = vendrill::tryReadFile(path);
    if (!bytes) {
        LOG(INFO) << "Error: can't load mesh from " << path;
        return false;
    }
    vendrill::BinaryReader reader(*bytes, "STL file " + path);
    reader.readBytes(headerSize);
    const size_t count = reader.readCount<std::uint32_t>(triangleSize);
    std::vector<cv::Point3f> points(3 * count), normals(count);
    Faces triangles(count);
    for (size_t i = 0; i < count; ++i) {
        normals[i] = reader.read<cv::Point3f>();
        for (size_t corner = 0; corner < 3; ++corner)
            points[3 * i + corner] = reader.read<cv::Point3f>();
        reader.readBytes(2);
        // Points are not merged, so triangle 1 is {3, 4, 5} even if it shares an edge with
        // triangle 0.
        triangles[i] = {3 * i, 3 * i + 1, 3 * i + 2};
    }
    // Filled only after the whole file is parsed, so an exception on the way leaves the caller's
    // data untouched.
    if (vertices)
        *vertices = std::move(points);
    if (verticesNormals)
        *verticesNormals = std::move(normals);
    if (faces)
        *faces = std::move(triangles);
    return true;
}

void saveModelToBinSTL(const std::string& path, const std::vector<cv::Point3f>* vertices,
                       const std::vector<cv::Point3f>* verticesNormals, const Faces* faces)
{
    const bool saveVertices = vertices, saveFaces = faces;
    CV_Assert(saveVertices);
    CV_Assert(saveFaces);
    if (verticesNormals)
        CHECK_EQ(verticesNormals->size(), faces->size()) << "STL files take one normal per face";
    CHECK_LE(faces->size(), size_t{UINT32_MAX});

    std::string bytes(headerSize, '\0');
    const std::string label = getLabel();
    std::memcpy(bytes.data(), label.data(), label.size());
    vendrill::io_detail::appendBinary(bytes, static_cast<std::uint32_t>(faces->size()));
    bytes.reserve(bytes.size() + triangleSize * faces->size());
    for (size_t i = 0; i < faces->size(); ++i) {
        const std::vector<size_t>& face = (*faces)[i];
        vendrill::io_detail::appendBinary(bytes, verticesNormals ? (*verticesNormals)[i] : faceNormal(*vertices, face));
        // faceNormal checks this too, but it does not run when the caller supplies normals.
        CHECK_EQ(face.size(), 3u) << "STL files hold triangles";
        for (const size_t index : face) {
            CHECK_LT(index, vertices->size());
            vendrill::io_detail::appendBinary(bytes, (*vertices)[index]);
        }
        bytes.append(2, '\0');
    }
    vendrill::io_detail::writeModelFile(path, bytes, false);
}

bool saveModelToFbx(const std::string& path, const std::vector<cv::Point3f>*, const Faces*, const UvMapping*,
                    const std::string&, const cv::Mat*)
{
    LOG(ERROR) << "Unable to save model: " << path << ". There is no FBX support";
    return false;
}

} // namespace quillet
