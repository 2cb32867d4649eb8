/*
 * Reduces a tree of per-vertex files to a chosen subset of vertices, mirroring the folder layout
 * in the output. Models ending in .ply are loaded and saved again with the kept vertices, and
 * other files are treated as raw arrays of fixed-size records. A file that does not fit the full
 * mesh is logged and copied whole, so the output may mix reduced and full files.
 */
#include "fitting/BlendshapesFolderCompression.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Strings.h"
#include "base/Types.h"
#include "base/WholeFile.h"
#include "io/ModelFormats.h"

#include <opencv2/core/types.hpp>

#include <optional>

namespace {

constexpr size_t recordBytes = 12;

/// Reduces one file; false when it does not hold one record per full-mesh vertex.
bool compressFile(const std::string& source, const std::string& destination, const std::vector<size_t>& keptIndices,
                  size_t verticesCount, const std::vector<std::vector<size_t>>& faces)
{
    if (vendrill::endsWith(source, ".ply")) {
        std::vector<cv::Point3f> vertices;
        if (!quillet::loadModel(source, &vertices, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ||
            vertices.size() != verticesCount)
            return false;
        // Position in keptIndices becomes the new vertex number, so the faces saved with these
        // vertices must already use the reduced numbering.
        std::vector<cv::Point3f> kept;
        for (size_t i : keptIndices)
            kept.push_back(vertices[i]);
        CHECK(quillet::saveModel(destination, &kept, nullptr, faces.empty() ? nullptr : &faces, nullptr, "", nullptr,
                                 nullptr, nullptr, vendrill::PhysicalUnits::meters, false))
            << "cannot write " << destination;
        return true;
    }
    const std::optional<std::string> bytes = vendrill::tryReadFile(source);
    // Size is the only test of a raw file: for 5000 vertices it must be exactly 60000 bytes.
    // Keeping 3 of them then writes 36 bytes, in the order of keptIndices.
    if (!bytes || bytes->size() != verticesCount * recordBytes)
        return false;
    std::string reduced;
    reduced.reserve(keptIndices.size() * recordBytes);
    for (size_t i : keptIndices)
        reduced.append(*bytes, i * recordBytes, recordBytes);
    vendrill::writeFileAtomically(destination, reduced);
    return true;
}

} // namespace

void compressBlendshapesFolder(const std::vector<size_t>& keptIndices, const size_t& verticesCount,
                               const std::vector<std::vector<size_t>>& faces, const std::string& inputFolder,
                               const std::string& outputFolder)
{
    CHECK(vendrill::doesDirectoryExist(inputFolder));
    // compressFile indexes vertices and bytes without checks of its own, so this must come before
    // any file is processed.
    for (size_t i : keptIndices)
        CHECK_LT(i, verticesCount) << "a kept vertex beyond the full mesh";
    std::vector<std::string> files;
    vendrill::listFilesInDirectory(inputFolder, files);
    // A folder that holds no files directly creates no output folder here; one with files in its
    // subfolders appears when makeDirectoryWithParents builds their path.
    if (!files.empty()) {
        if (!vendrill::doesDirectoryExist(outputFolder))
            vendrill::makeDirectoryWithParents(outputFolder);
        CHECK(vendrill::doesDirectoryExist(outputFolder));
    }
    for (const std::string& name : files) {
        const std::string source = pathJoin(inputFolder, name);
        const std::string destination = pathJoin(outputFolder, name);
        if (compressFile(source, destination, keptIndices, verticesCount, faces))
            continue;
        // Also reached when the source cannot be read or parsed; a copy that fails then stops the
        // run.
        LOG(ERROR) << "Inconsistent data: " << source;
        CHECK_EQ(vendrill::copyFile(source, destination), 0) << "cannot copy " << source;
    }
    std::vector<std::string> folders;
    vendrill::listFoldersInDirectory(inputFolder, folders);
    for (const std::string& folder : folders)
        compressBlendshapesFolder(keptIndices, verticesCount, faces, pathJoin(inputFolder, folder),
                                  pathJoin(outputFolder, folder));
}
