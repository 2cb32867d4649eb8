/*
 * Loads a mesh from a file or stream and saves it again. Loading validates the face indices before
 * anything is derived from them, then completes the normals, the vertex-to-face lists and, on
 * request, the face adjacency. While a texture is loaded, the mapping is kept scaled to its size,
 * so saving converts a copy back. Saving also enciphers the texture file when the mesh asks for
 * it, provided the call really wrote that file.
 */
#include "core/Mesh.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "core/MeshAdjacency.h"
#include "io/ModelFormats.h"
#include "io/PlyFiles.h"
#include "resource_system/Cipher.h"
#include "utils/meshLists.h"

#include <sys/stat.h>

#include <cmath>
#include <stdexcept>

namespace vendrill {
namespace {

// Serves two tests in repairNormals: a length further than this from 1 is logged, and a length
// below it counts as zero.
constexpr double unitNormalTolerance = 0.000001f;

/// What identifies one version of a file: a rewrite through a new file changes the inode, one in place the time.
struct FileVersion {
    bool exists = false;
    ino_t inode = 0;
    timespec modified{};
    off_t size = 0;

    bool operator==(const FileVersion& other) const
    {
        return exists == other.exists && inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && size == other.size;
    }
};

// An empty path and a failed stat both give the default version, so a missing file equals another
// missing file and differs from any existing one.
FileVersion versionOf(const std::string& path)
{
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0)
        return {};
    // The values fill the fields in their order of declaration, so reordering FileVersion means
    // reordering them here.
    return {true, status.st_ino, status.st_mtim, status.st_size};
}

// With 8 vertices, corner 7 passes and corner 8 fails. It has to run before the steps of
// `initialize` that use corners as vertex indices.
void checkFaceIndices(const std::vector<std::vector<size_t>>& faces, size_t vertexCount)
{
    for (const std::vector<size_t>& face : faces)
        for (size_t corner : face)
            CHECK_LT(corner, vertexCount) << "a face names a vertex the file does not have";
}

/// Zero normals become (0, 0, 1); when every normal was zero there are none.
void repairNormals(std::vector<cv::Point3f>& normals)
{
    size_t zeroCount = 0;
    for (cv::Point3f& n : normals) {
        const double length = cv::norm(cv::Point3_<double>(n));
        // A wrong length is only reported: (0, 0, 2) is logged and kept as it is. Zero normals are
        // logged here too, then replaced below.
        if (std::abs(1 - length) > unitNormalTolerance)
            LOG(ERROR) << "norm of a normal is not one";
        if (length < unitNormalTolerance) {
            n = cv::Point3f(0, 0, 1);
            ++zeroCount;
        }
    }
    if (zeroCount != 0)
        LOG(WARNING) << "zero normals count: " << zeroCount << " (out of " << normals.size() << ")";
    // One zero among four normals is replaced and the list kept; four out of four say nothing
    // about the surface, so the list is emptied and `save` writes no normals.
    if (zeroCount != 0 && zeroCount == normals.size())
        normals.clear();
}

} // namespace

void Mesh::initialize(std::istream* stream, const std::string& filename, bool computeEdges, bool readNormals,
                      bool readTexture, std::string* textureFilename)
{
    needEncryption = false;
    physicalUnits = PhysicalUnits::meters;
    // An empty name returns before the stream is looked at, so a caller with a stream has to pass
    // a name as well.
    if (filename.empty())
        return;
    std::vector<cv::Point3f>* normals = readNormals ? &verticesNormals : nullptr;
    if (stream) {
        if (readTexture)
            LOG(WARNING) << "Could not read texture, use filesystem version to load texture";
        if (!quillet::loadModel(filename, *stream, &vertices, normals, &faces, nullptr, textureFilename,
                                &physicalUnits))
            throw std::runtime_error("cannot read a mesh from the stream named " + filename);
    } else {
        CHECK(doesFileExist(filename)) << "file doesn't exist: " << filename;
        if (!quillet::loadModel(filename, &vertices, normals, &faces,
                                readTexture ? &parametrization.uvMapping : nullptr,
                                readTexture ? &parametrization.texture : nullptr, textureFilename, &physicalUnits))
            throw std::runtime_error("cannot read the mesh " + filename);
        if (readTexture) {
            cv::Mat& texture = parametrization.texture;
            // The scaling needs the size of the image, so without pixels the coordinates stay as
            // the loader gave them.
            if (texture.data != nullptr && texture.total() != 0)
                denormalizeMapping(parametrization.uvMapping, texture);
            else
                LOG(INFO) << "initialize texture not loaded, we won't scale uv coords";
            if (texture.empty())
                LOG(WARNING) << "requsted to read texture but it is empty in a mesh from " << filename;
            if (parametrization.uvMapping.empty())
                LOG(WARNING) << "requsted to read uvMapping but it is empty in a mesh from " << filename;
        }
    }
    checkFaceIndices(faces, vertices.size());
    // A file without normals also ends up here, since its count of 0 differs from the vertex
    // count.
    if (readNormals && verticesNormals.size() != vertices.size()) {
        computeVerticesNormals(vertices, faces, verticesNormals);
        LOG(WARNING) << "Normals were recomputed!";
    }
    repairNormals(verticesNormals);
    fillVertex2faces();
    if (computeEdges) {
        LOG(INFO) << "find edges...  ";
        findEdgesFast(false);
        LOG(INFO) << "done.";
    }
}

// The new mesh is built completely before the assignment, so if loading throws, the present
// contents stay; on success everything held before is replaced, blendshapes included.
void Mesh::read(const std::string& filename)
{
    *this = Mesh(filename, true, true, false, nullptr);
}

void Mesh::readTexturedMesh(const std::string& filename)
{
    *this = Mesh(filename, false, false, true, nullptr);
}

void Mesh::write(const std::string& filename) const
{
    if (!parametrization.texture.empty())
        LOG(ERROR) << "texture is not saved";
    save(filename, "", true, false);
}

void Mesh::save(const std::string& filename, const std::string& textureFilename, bool anyFormat, bool withNormals) const
{
    // The member has to keep its scaled coordinates after saving, so the conversion works on this
    // copy.
    std::vector<std::vector<cv::Point2d>> uv = parametrization.uvMapping;
    const bool withTexture = !textureFilename.empty();
    if (withTexture)
        normalizeMapping(uv, parametrization.texture);
    const std::vector<cv::Point3f>* normals = withNormals && !verticesNormals.empty() ? &verticesNormals : nullptr;
    const std::vector<std::vector<cv::Point2d>>* uvOut = withTexture ? &uv : nullptr;
    const cv::Mat* texture = withTexture ? &parametrization.texture : nullptr;
    // Taken before either saver runs, since the comparison at the end needs the state from before
    // the write.
    const FileVersion textureBefore = versionOf(textureFilename);
    if (anyFormat) {
        if (!quillet::saveModel(filename, &vertices, normals, &faces, uvOut, textureFilename, texture, nullptr, nullptr,
                                physicalUnits, needEncryption))
            throw std::runtime_error("cannot save the mesh as " + filename);
    } else {
        quillet::saveModelToTextPLY(filename, &vertices, normals, &faces, uvOut, textureFilename, texture, nullptr,
                                    nullptr, physicalUnits, needEncryption);
    }
    // Only a texture file that this call wrote is enciphered: some formats keep the texture elsewhere, and an
    // older file at that path must not be enciphered twice.
    const FileVersion textureAfter = versionOf(textureFilename);
    // A path that was missing before and exists now counts as written; one with unchanged inode,
    // time and size does not.
    if (needEncryption && withTexture && textureAfter.exists && !(textureAfter == textureBefore))
        encryptFileSymmetric(textureFilename);
}

} // namespace vendrill
