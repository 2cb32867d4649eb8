/*
 * Stores blendshapes as one raw ".bin" file per shape, holding the points' x, y, z floats as they
 * lie in memory, and reads them back as point lists or as a matrix with one row per shape. The
 * files carry no count, so the caller states the size and a file of another length fails a check.
 * Saving and loading build their paths through the same name check. Loaded shapes are gathered
 * aside and handed over once the whole set is read.
 */
#include "io/BlendshapeFiles.h"

#include "Common.h"

#include "base/FileSystem.h"
#include "base/Strings.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/SafePath.h"
#include "base/WholeFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

using namespace vendrill::io_detail;

namespace {

// The check runs on the name with ".bin" attached, the very file name that is opened. An empty
// name is refused by itself, since it would give ".bin", which the folder listing skips as hidden.
std::string shapePath(const std::string& folder, const std::string& name)
{
    if (name.empty() || !vendrill::isSafeFileName(name + ".bin"))
        throw std::runtime_error("Blendshape name \"" + name + "\" is not a plain file name");
    return pathJoin(folder, name + ".bin");
}

/// The shape's bytes, which must be exactly `expectedSize`.
std::string readShape(const std::string& path, size_t expectedSize)
{
    // The size is checked before the bytes are read, so a wrong file costs no memory.
    const std::streamoff fileSize = vendrill::filesize(path.c_str());
    // For 1000 vertices the callers expect 1000 * 12 = 12000 bytes.
    CHECK_EQ(fileSize, static_cast<std::streamoff>(expectedSize)) << path;
    const std::optional<std::string> bytes = vendrill::tryReadFile(path);
    CHECK(bytes.has_value()) << path;
    const size_t actualSize = bytes->size();
    // Checked again because the file may change between the two steps, and the callers copy all
    // returned bytes into buffers of exactly the expected size.
    CHECK_EQ(actualSize, expectedSize) << path;
    return *bytes;
}

void listEntries(const std::string& folder, std::vector<std::string>& files, std::vector<std::string>& folders)
{
    std::error_code error;
    // If the folder cannot be opened, the error code is set and the loop body never runs; the
    // check after the loop reports it.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.')
            continue;
        // `is_directory` follows links, so a link to a folder matches neither branch. This keeps
        // the recursive loader from running in circles.
        if (entry.is_directory() && !entry.is_symlink())
            folders.push_back(name);
        else if (!entry.is_directory())
            files.push_back(name);
    }
    CHECK(!error) << "cannot list " << folder << ": " << error.message();
    // Directory iteration has no defined order; sorting keeps shape indices the same from run to
    // run.
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
}

} // namespace

// Points are treated as offsets: those shorter than `threshold` are written as zero. With 0.01,
// (0.003, 0.004, 0) has length 0.005 and becomes zero, while a length equal to the threshold
// stays.
void saveBinBlendshapes(const std::string& outputBlendshapesDirPath, const std::vector<std::string>& blendshapesNames,
                        const std::vector<std::vector<cv::Point3f>>& targetVertices, float threshold)
{
    if (blendshapesNames.empty()) {
        LOG(WARNING) << "Tried save empty blendshapes set!";
        return;
    }
    CHECK(targetVertices.size() == blendshapesNames.size());
    std::error_code ignored;
    std::filesystem::create_directories(outputBlendshapesDirPath, ignored);
    CHECK(vendrill::doesDirectoryExist(outputBlendshapesDirPath)) << outputBlendshapesDirPath;
    for (size_t shape = 0; shape < blendshapesNames.size(); ++shape) {
        // A copy, so that zeroing small offsets leaves the caller's data alone.
        std::vector<cv::Point3f> points = targetVertices[shape];
        for (cv::Point3f& point : points) {
            const double length =
                std::sqrt(double(point.x) * point.x + double(point.y) * point.y + double(point.z) * point.z);
            if (double(threshold) > length)
                point = cv::Point3f(0, 0, 0);
        }
        // Shapes are written one by one, so a failure at a later shape leaves the earlier files in
        // place.
        vendrill::writeFileAtomically(
            shapePath(outputBlendshapesDirPath, blendshapesNames[shape]),
            std::string_view(reinterpret_cast<const char*>(points.data()), points.size() * sizeof(cv::Point3f)));
    }
}

bool loadBinBlendshapes(const std::string& inputBlendshapesDirPath, const size_t& verticesCount,
                        const std::vector<std::string>& blendshapesNames,
                        std::vector<std::vector<cv::Point3f>>& deltaVertices)
{
    CHECK(vendrill::doesDirectoryExist(inputBlendshapesDirPath)) << inputBlendshapesDirPath;
    std::vector<std::vector<cv::Point3f>> shapes;
    shapes.reserve(blendshapesNames.size());
    for (const std::string& name : blendshapesNames) {
        const std::string bytes =
            readShape(shapePath(inputBlendshapesDirPath, name), verticesCount * sizeof(cv::Point3f));
        std::vector<cv::Point3f>& points = shapes.emplace_back(verticesCount);
        std::memcpy(points.data(), bytes.data(), bytes.size());
    }
    // Assigned last: a failure at any shape leaves the caller's list as it was.
    deltaVertices = std::move(shapes);
    return true;
}

// `valuesPerShape` counts floats, not points: a shape of 1000 vertices needs 3000.
bool loadBinBlendshapes(const std::string& inputBlendshapesDirPath, const size_t& valuesPerShape,
                        const std::vector<std::string>& blendshapesNames, cv::Mat& blendshapes)
{
    CHECK(vendrill::doesDirectoryExist(inputBlendshapesDirPath)) << inputBlendshapesDirPath;
    // Matrix dimensions are ints, so a larger count would be changed by the cast below.
    CHECK_LE(valuesPerShape, size_t{INT32_MAX});
    cv::Mat matrix(static_cast<int>(blendshapesNames.size()), static_cast<int>(valuesPerShape), CV_32F);
    for (size_t row = 0; row < blendshapesNames.size(); ++row) {
        const std::string bytes =
            readShape(shapePath(inputBlendshapesDirPath, blendshapesNames[row]), valuesPerShape * sizeof(float));
        std::memcpy(matrix.ptr<float>(static_cast<int>(row)), bytes.data(), bytes.size());
    }
    blendshapes = matrix;
    return true;
}

// Appends this folder's shapes, then those of its subfolders, depth first in name order. Names
// carry no folder, so equal names in two subfolders both appear. A folder that does not exist adds
// nothing.
void loadBin2BlendshapesInFolder(const std::string& inputBlendshapesDirPath, const size_t& verticesCount,
                                 std::vector<std::string>& blendshapesNames,
                                 std::vector<std::vector<cv::Point3f>>& deltaVertices)
{
    if (!vendrill::doesDirectoryExist(inputBlendshapesDirPath))
        return;
    std::vector<std::string> files, folders;
    listEntries(inputBlendshapesDirPath, files, folders);
    if (!files.empty()) {
        std::vector<std::string> names;
        // Cuts at the last dot only, so "brow.left.bin" gives "brow.left"; the loader puts ".bin"
        // back.
        for (const std::string& file : files)
            names.push_back(file.substr(0, file.rfind('.')));
        std::vector<std::vector<cv::Point3f>> shapes;
        loadBinBlendshapes(inputBlendshapesDirPath, verticesCount, names, shapes);
        // Both lists grow together, after the whole folder has loaded, so the new names and shapes
        // stay paired by position.
        blendshapesNames.insert(blendshapesNames.end(), names.begin(), names.end());
        deltaVertices.insert(deltaVertices.end(), std::make_move_iterator(shapes.begin()),
                             std::make_move_iterator(shapes.end()));
    }
    for (const std::string& folder : folders)
        loadBin2BlendshapesInFolder(pathJoin(inputBlendshapesDirPath, folder), verticesCount, blendshapesNames,
                                    deltaVertices);
}
