// Feeds arbitrary bytes to the PLY mesh reader and to the glTF scene builder, as a file of their own folder.

#include "viewer/GltfSceneBuilder.h"
#include "viewer/PlyMeshBuffers.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// The folder is created on the first call and reused afterwards. The process id in its name keeps
// parallel fuzzing processes apart.
std::string scratchFolder()
{
    static const std::string folder = [] {
        const auto path = std::filesystem::temp_directory_path() / ("plumora-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return folder;
}

void write(const std::string& path, const std::uint8_t* data, size_t size)
{
    // Truncation drops the tail of a longer earlier input, and the temporary stream closes at the
    // end of the statement, so the reader finds a complete file.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

// A std::runtime_error counts as an ordinary rejection; other exceptions escape and end the run.
// Separate try blocks let the glTF reader run even when the PLY reader rejects the bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const std::string ply = scratchFolder() + "/model.ply";
    write(ply, data, size);
    try {
        plumora::PlyMeshBuffers buffers;
        buffers.loadFromPlyFile(ply);
        buffers.readMorphTargetPositions(ply);
    } catch (const std::runtime_error&) {
    }
    const std::string gltf = scratchFolder() + "/model.gltf";
    write(gltf, data, size);
    try {
        plumora::loadGltfSceneAsset(gltf);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
