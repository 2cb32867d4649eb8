/*
 * Adds weighted per-vertex displacements to a mesh and writes shapes out as PLY meshes. The calls
 * that apply shapes end in moveMeshVertices, which first compacts the vertex lists and remembers
 * the old index of each kept vertex, because the displacements are numbered by the mesh as it was
 * before. The overloads with weights by name split the map into two parallel lists and pass them
 * on; the file version puts the same step between loading and saving a model. Broken preconditions
 * fail a CHECK, while an unreadable input or an FBX output gives false.
 */
#include "core/BlendshapeMeshes.h"

#include "core/Mesh.h"

#include "io/BlendshapeFiles.h"
#include "io/ModelFormats.h"
#include "io/PlyFiles.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/SafePath.h"
#include "base/Strings.h"

#include <stdexcept>

namespace {

/// Keeps the vertices some face uses, in order, and every per-vertex list of the mesh with them. Gives, per kept
/// vertex, its index before.
std::vector<size_t> compactVertices(vendrill::Mesh& mesh)
{
    const size_t count = mesh.vertices.size();
    std::vector<size_t> newIndex(count, noIndex);
    for (const std::vector<size_t>& face : mesh.faces)
        for (const size_t vertex : face) {
            CHECK_LT(vertex, count) << "A face names a missing vertex";
            // Here 0 only marks the vertex as used; its real number comes in the next pass.
            newIndex[vertex] = 0;
        }
    std::vector<size_t> oldIndex;
    // Ascending numbering keeps the order of the vertices. With five vertices and the single face
    // (1, 3, 4), newIndex becomes (noIndex, 0, noIndex, 1, 2) and oldIndex (1, 3, 4). Each vertex
    // is tested once, before its number is written, so the 0 given to the first kept one is not
    // taken for a mark.
    for (size_t vertex = 0; vertex < count; ++vertex)
        if (newIndex[vertex] == 0) {
            newIndex[vertex] = oldIndex.size();
            oldIndex.push_back(vertex);
        }
    if (oldIndex.size() == count)
        return oldIndex;

    // A list whose length is not the old vertex count stays as it is, which covers absent
    // per-vertex data. The count was taken before the drop, so shrinking the vertices first does
    // not upset the test for the later lists.
    auto compact = [&](auto& list) {
        if (list.size() != count)
            return;
        std::remove_reference_t<decltype(list)> kept;
        kept.reserve(oldIndex.size());
        for (const size_t vertex : oldIndex)
            kept.push_back(list[vertex]);
        list = std::move(kept);
    };
    compact(mesh.vertices);
    compact(mesh.verticesNormals);
    compact(mesh.verticesColors);
    compact(mesh.verticesWeights);
    for (auto& [name, positions] : mesh.blendshapes)
        compact(positions);
    for (std::vector<size_t>& face : mesh.faces)
        for (size_t& vertex : face)
            vertex = newIndex[vertex];
    // Renumbering preserves order, so the smaller vertex stays first; the keys stay valid because
    // no face is removed.
    for (auto& [faces, edge] : mesh.edges)
        edge = {newIndex[edge.first], newIndex[edge.second]};
    // This table is indexed by vertex, so it is rebuilt after the renumbering, but only for a mesh
    // that already had it.
    if (!mesh.vertex2faces.empty())
        mesh.fillVertex2faces();
    return oldIndex;
}

} // namespace

void savePLYBlendshapes(const vendrill::Mesh& mesh, const std::vector<std::string>& blendshapesNames,
                        const std::vector<std::vector<cv::Point3f>>& deltaVertices, const std::string& outputDirPath)
{
    if (blendshapesNames.empty()) {
        LOG(WARNING) << "Tried save empty blendshapes set!";
        return;
    }
    CHECK(blendshapesNames.size() == deltaVertices.size());
    // All shapes are checked before the folder is made, so one bad name or length means that
    // nothing is written.
    for (size_t shape = 0; shape < blendshapesNames.size(); ++shape) {
        CHECK(vendrill::isSafeFileName(blendshapesNames[shape] + ".ply") && !blendshapesNames[shape].empty())
            << "Blendshape name \"" << blendshapesNames[shape] << "\" is not a plain file name";
        CHECK_EQ(deltaVertices[shape].size(), mesh.vertices.size()) << blendshapesNames[shape];
    }
    vendrill::makeDirectoryWithParents(outputDirPath);
    CHECK(vendrill::doesDirectoryExist(outputDirPath)) << outputDirPath;
    // One buffer serves all shapes: each pass overwrites it from the unmoved vertices, so the
    // shapes do not add up.
    std::vector<cv::Point3f> moved(mesh.vertices.size());
    for (size_t shape = 0; shape < blendshapesNames.size(); ++shape) {
        for (size_t j = 0; j < moved.size(); ++j)
            moved[j] = mesh.vertices[j] + deltaVertices[shape][j];
        quillet::saveModelToBinPLY(pathJoin(outputDirPath, blendshapesNames[shape] + ".ply"), &moved, nullptr,
                                   &mesh.faces, nullptr, "", nullptr, nullptr, nullptr, vendrill::PhysicalUnits::meters,
                                   false);
    }
}

void moveMeshVertices(vendrill::Mesh& mesh, const std::string& blendshapesDirPath, std::vector<float> blendshapeCoeffs,
                      std::vector<std::string> blendshapesNames)
{
    CHECK_EQ(blendshapeCoeffs.size(), blendshapesNames.size()) << "One weight per blendshape";
    // Must be taken before the compaction, since the shape files hold one displacement per
    // original vertex.
    const size_t verticesCount = mesh.vertices.size();
    const std::vector<size_t> oldIndex = compactVertices(mesh);
    std::vector<std::vector<cv::Point3f>> deltaVertices;
    loadBinBlendshapes(blendshapesDirPath, verticesCount, blendshapesNames, deltaVertices);
    CHECK(deltaVertices.size() == blendshapesNames.size());
    for (size_t blendshapeNum = 0; blendshapeNum < deltaVertices.size(); ++blendshapeNum) {
        CHECK(deltaVertices[blendshapeNum].size() == verticesCount);
        const float weight = blendshapeCoeffs[blendshapeNum];
        for (size_t j = 0; j < oldIndex.size(); ++j) {
            // Vertex j now sits where oldIndex[j] was: if vertex 1 became vertex 0, it takes
            // displacement 1. With weight 0.5, a displacement of 0.2 along x moves it by 0.1.
            // Successive shapes accumulate on the same vertex.
            const cv::Point3f& delta = deltaVertices[blendshapeNum][oldIndex[j]];
            cv::Point3f& vertex = mesh.vertices[j];
            vertex.x = delta.x * weight + vertex.x;
            vertex.y = delta.y * weight + vertex.y;
            vertex.z = delta.z * weight + vertex.z;
        }
    }
}

namespace {

// Appends name and weight together, so equal positions in the two lists belong to one shape;
// callers pass empty lists.
void splitCoefficients(const std::map<std::string, float>& coefficients, std::vector<std::string>& names,
                       std::vector<float>& weights)
{
    for (const auto& [name, weight] : coefficients) {
        names.push_back(name);
        weights.push_back(weight);
    }
}

} // namespace

void applyBlendshapes(vendrill::Mesh& mesh, const std::string& blendshapesDirPath,
                      const std::map<std::string, float>& coefficients)
{
    std::vector<std::string> names;
    std::vector<float> weights;
    splitCoefficients(coefficients, names, weights);
    moveMeshVertices(mesh, blendshapesDirPath, weights, names);
}

bool applyBlendshapes(const std::string& inputMeshFilename, const std::string& outputMeshFilename,
                      const std::string& blendshapesDirPath, const std::string& textureName,
                      const std::vector<std::string>& blendshapesNames, const std::vector<float>& blendshapeCoeffs)
{
    CHECK(blendshapesNames.size() == blendshapeCoeffs.size());
    CHECK(vendrill::doesFileExist(inputMeshFilename)) << inputMeshFilename;
    vendrill::Mesh mesh;
    vendrill::UvMapping uvMapping;
    std::string texturePath;
    if (!quillet::loadModel(inputMeshFilename, &mesh.vertices, nullptr, &mesh.faces, &uvMapping, nullptr, &texturePath,
                            nullptr))
        return false;
    if (!textureName.empty())
        texturePath = textureName;
    // The uv mapping is held per face corner, so it still fits after vertices are dropped.
    moveMeshVertices(mesh, blendshapesDirPath, blendshapeCoeffs, blendshapesNames);
    if (vendrill::endsWith(outputMeshFilename, "fbx") || vendrill::endsWith(outputMeshFilename, "FBX")) {
        LOG(ERROR) << "Unable to save model in FBX. FBX SDK is disabled!";
        return false;
    }
    // The mapping is handed over only when it has one entry per face; otherwise the model is saved
    // without texture coordinates.
    return quillet::saveModel(outputMeshFilename, &mesh.vertices, nullptr, &mesh.faces,
                              uvMapping.size() == mesh.faces.size() ? &uvMapping : nullptr, texturePath, nullptr,
                              nullptr, nullptr, vendrill::PhysicalUnits::meters, false);
}

bool applyBlendshapes(const std::string& inputMeshFilename, const std::string& outputMeshFilename,
                      const std::string& blendshapesDirPath, const std::string& textureName,
                      const std::map<std::string, float>& coefficients)
{
    std::vector<std::string> names;
    std::vector<float> weights;
    splitCoefficients(coefficients, names, weights);
    return applyBlendshapes(inputMeshFilename, outputMeshFilename, blendshapesDirPath, textureName, names, weights);
}

namespace quillet {

bool saveModelToFbx(const std::string& path, const vendrill::Mesh&, const std::string&)
{
    LOG(ERROR) << "Unable to save model: " << path << ". There is no FBX support";
    return false;
}

} // namespace quillet
