/*
 * Cuts the files of an avatar down to the vertices that one level of detail keeps. applyLOD reads
 * the level's template, derives a single list of kept vertex indices from its faces, and hands
 * that list to the folder, skeleton or mesh routine for each input. Outputs stay aligned with each
 * other because they all pick their per-vertex data through this list, in the same order. The
 * vertex count of the uncut template decides whether a skeleton or mesh belongs to the avatar; one
 * that differs is copied whole.
 */
#include "assembly/LodExport.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "core/SkeletonFiles.h"
#include "fitting/BlendshapesFolderCompression.h"
#include "io/ModelFormats.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Topology.h"

namespace {

// A failed copy stops the run through the check, so an input that is passed through is never lost
// silently.
void copyUnchanged(const std::string& inputPath, const std::string& outputPath)
{
    CHECK_EQ(vendrill::copyFile(inputPath, outputPath), 0) << "cannot copy " << inputPath << " to " << outputPath;
}

} // namespace

void compressSkeleton(std::string inputPath, std::string outputPath, int templateVerticesCount,
                      std::vector<size_t>& verticesIndices)
{
    std::vector<cv::Point3f> joints;
    std::vector<std::vector<size_t>> jointPairs;
    std::vector<cv::Vec<float, 4>> verticesBonesWeights;
    std::vector<cv::Vec<int, 4>> verticesBonesIndices;
    loadSkeletonData(inputPath, joints, jointPairs, verticesBonesWeights, verticesBonesIndices);
    // Weights and indices are parallel arrays; once their sizes agree, the count and index checks
    // below need to look at the weights alone.
    CHECK(verticesBonesWeights.size() == verticesBonesIndices.size());
    if (verticesBonesWeights.size() != static_cast<size_t>(templateVerticesCount)) {
        LOG(ERROR) << "Inconsistent data. Input skeleton: " << inputPath << " has " << verticesBonesWeights.size()
                   << " vertices. Template has " << templateVerticesCount << " vertices";
        copyUnchanged(inputPath, outputPath);
        return;
    }
    std::vector<cv::Vec<float, 4>> weights;
    std::vector<cv::Vec<int, 4>> indices;
    for (const size_t index : verticesIndices) {
        CHECK_LT(index, verticesBonesWeights.size()) << "a kept vertex the skeleton lacks";
        weights.push_back(verticesBonesWeights[index]);
        indices.push_back(verticesBonesIndices[index]);
    }
    // The joint list is not filtered, so the copied bone indices keep their meaning without
    // renumbering.
    saveSkeletonData(outputPath, joints, jointPairs, weights, indices);
}

void compressMesh(std::string inputPath, std::string outputPath, int templateVerticesCount,
                  std::vector<std::vector<size_t>>& faces, std::vector<std::vector<cv::Point2d>>& uvMapping,
                  std::vector<size_t>& verticesIndices)
{
    std::vector<cv::Point3f> vertices;
    std::string textureName;
    // Only positions and the texture name are taken from the input; its own faces are not read,
    // since the level's replace them.
    CHECK(quillet::loadModel(inputPath, &vertices, nullptr, nullptr, nullptr, nullptr, &textureName, nullptr))
        << "cannot read " << inputPath;
    if (vertices.size() != static_cast<size_t>(templateVerticesCount)) {
        LOG(ERROR) << "Inconsistent data. Input mesh: " << inputPath << " has " << vertices.size()
                   << " vertices. Template has " << templateVerticesCount << " vertices";
        copyUnchanged(inputPath, outputPath);
        return;
    }
    std::vector<cv::Point3f> kept;
    kept.reserve(verticesIndices.size());
    for (const size_t index : verticesIndices) {
        CHECK_LT(index, vertices.size()) << "a kept vertex the mesh lacks";
        kept.push_back(vertices[index]);
    }
    CHECK(quillet::saveModel(outputPath, &kept, nullptr, faces.empty() ? nullptr : &faces,
                             uvMapping.empty() ? nullptr : &uvMapping,
                             quillet::storedTextureName(inputPath, textureName), nullptr, nullptr, nullptr,
                             vendrill::PhysicalUnits::meters, false))
        << "cannot write " << outputPath;
}

void applyLOD(std::istream& lodMeshStream, std::map<std::string, std::string> inputToOutputPaths)
{
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvMapping;
    quillet::loadModelFromBinPLY(lodMeshStream, &vertices, nullptr, &faces, &uvMapping, nullptr, nullptr);
    // Taken before the unreferenced vertices go, because inputs are compared with the full count,
    // not the level's.
    const size_t templateVerticesCount = vertices.size();
    for (const std::vector<size_t>& face : faces)
        for (const size_t index : face)
            CHECK_LT(index, templateVerticesCount) << "a level face names a vertex the level template lacks";
    // For a template of 5 vertices with the single face 0, 2, 4 the list becomes 0, 2, 4, so
    // output vertex 1 is input vertex 2. The faces are later saved beside the kept vertices, so
    // they must number that shortened list.
    std::vector<size_t> verticesIndices;
    removeUnreferencedVertices(vertices, faces, nullptr, &verticesIndices);

    for (const auto& [inputPath, outputPath] : inputToOutputPaths) {
        if (vendrill::doesDirectoryExist(inputPath)) {
            compressBlendshapesFolder(verticesIndices, templateVerticesCount, faces, inputPath, outputPath);
        } else if (vendrill::doesFileExist(inputPath)) {
            // The file name alone marks a skeleton; every other file is read as a mesh.
            if (vendrill::extractBasename(inputPath, "/\\") == filenames::skeletonDataFilename)
                compressSkeleton(inputPath, outputPath, int(templateVerticesCount), verticesIndices);
            else
                compressMesh(inputPath, outputPath, int(templateVerticesCount), faces, uvMapping, verticesIndices);
        } else {
            LOG(ERROR) << "Unknown inputPath type: " << inputPath;
        }
    }
}
