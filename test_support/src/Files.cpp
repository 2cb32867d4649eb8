/*
 * Gives tests a scratch directory that lasts as long as its object, whole-file reads and writes
 * that throw on failure, and paths under the build directory.
 */
#include "test_support/Files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test_support {

TemporaryDirectory::TemporaryDirectory() : path_(fs::temp_directory_path() / "plumora-XXXXXX")
{
    // Replaces the six X's in place, so `path_` then holds the real name.
    if (!mkdtemp(path_.data()))
        throw std::runtime_error("Cannot create " + path_);
}

TemporaryDirectory::~TemporaryDirectory()
{
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("Cannot read " + path);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return std::move(bytes).str();
}

void writeFile(const std::string& path, std::string_view bytes)
{
    // A bare "a.txt" has an empty parent; made absolute, its parent is the working directory.
    fs::create_directories(fs::absolute(path).parent_path());
    std::ofstream file(path, std::ios::binary);
    // Flushing here brings out write errors that the stream's destructor would swallow.
    if (!(file << bytes << std::flush))
        throw std::runtime_error("Cannot write " + path);
}

std::string buildPath(const std::string& relative)
{
    return BUILD_DIR "/" + relative;
}

std::string keptFramePath(const std::string& name)
{
    const std::string folder = buildPath("test_frames");
    std::filesystem::create_directories(folder);
    return folder + "/" + name;
}

} // namespace test_support
