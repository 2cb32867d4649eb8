#include "tarnwick/results.h"

#include "TarnwickVars.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "core/Mesh.h"
#include "io/ModelFormats.h"

namespace tarnwick {
namespace {

constexpr size_t corners = 3;

std::vector<float> vertexList(const vendrill::Mesh& mesh)
{
    std::vector<float> values;
    values.reserve(corners * mesh.vertices.size());
    for (const cv::Point3f& vertex : mesh.vertices)
        values.insert(values.end(), {vertex.x, vertex.y, vertex.z});
    return values;
}

std::vector<std::int32_t> faceList(const vendrill::Mesh& mesh)
{
    std::vector<std::int32_t> indices;
    indices.reserve(corners * mesh.faces.size());
    for (size_t i = 0; i < mesh.faces.size(); ++i) {
        const std::vector<size_t>& face = mesh.faces[i];
        CHECK_GE(face.size(), corners) << "face " << i << " of the result mesh";
        for (size_t corner = 0; corner < corners; ++corner)
            indices.push_back(static_cast<std::int32_t>(face[corner]));
    }
    return indices;
}

/// Empty for a mesh without texture coordinates on every face.
std::vector<double> uvList(const vendrill::Mesh& mesh)
{
    const auto& uvMapping = mesh.parametrization.uvMapping;
    std::vector<double> values;
    if (uvMapping.size() != mesh.faces.size())
        return values;
    values.reserve(2 * corners * uvMapping.size());
    for (size_t i = 0; i < uvMapping.size(); ++i) {
        CHECK_GE(uvMapping[i].size(), corners) << "texture coordinates of face " << i << " of the result mesh";
        for (size_t corner = 0; corner < corners; ++corner)
            values.insert(values.end(), {uvMapping[i][corner].x, uvMapping[i][corner].y});
    }
    return values;
}

/// Builds the whole result before it replaces the old one, so a failure leaves the old one whole.
void keepResult(vendrill::Mesh& mesh)
{
    std::vector<float> vertices = vertexList(mesh);
    std::vector<std::int32_t> faces = faceList(mesh);
    std::vector<double> uvMapping = uvList(mesh);
    TarnwickVars& state = vars();
    state.resultVertices = std::move(vertices);
    state.resultFaces = std::move(faces);
    state.resultUVMapping = std::move(uvMapping);
    // Read back as one block of rows; a texture that is a view into a larger image is copied out.
    const cv::Mat& texture = mesh.parametrization.texture;
    state.resultTexture = texture.isContinuous() ? texture : texture.clone();
    state.loadedMeshFile.clear(); // the buffers hold no file's content any more
}

} // namespace

const ResultCallback emptyResultCallback = [](vendrill::Mesh&) {};
const ResultCallback resultCallback = keepResult;

bool loadMeshFromDir(const char* folder)
{
    CHECK(folder != nullptr) << "loadMeshFromDir needs a folder";
    LOG(INFO) << "loadMeshFromDir, dir=" << folder;
    std::string path = pathJoin(folder, filenames::avatarMeshFilename);
    if (!vendrill::doesFileExist(path))
        path = pathJoin(folder, filenames::avatarMeshOBJFilename);
    if (!vendrill::doesFileExist(path)) {
        LOG(ERROR) << "Avatar mesh file is not found!";
        return false;
    }
    if (path == vars().loadedMeshFile)
        return true;
    vendrill::Mesh mesh;
    bool read = false;
    try {
        read = quillet::loadModel(path, &mesh.vertices, nullptr, &mesh.faces, &mesh.parametrization.uvMapping,
                                  &mesh.parametrization.texture, nullptr, nullptr);
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
    }
    if (!read) {
        LOG(ERROR) << "Cannot read the avatar mesh " << path;
        return false;
    }
    for (const std::vector<size_t>& face : mesh.faces)
        for (const size_t index : face)
            if (index >= mesh.vertices.size()) {
                LOG(ERROR) << "The avatar mesh " << path << " names a vertex it lacks";
                return false;
            }
    resultCallback(mesh);
    vars().loadedMeshFile = path;
    return true;
}

} // namespace tarnwick
