// Makes the resource folders from the open models: make_resources MODELS_FOLDER RESOURCES_FOLDER
//
// Everything is made in plain form in a scratch folder first, then stored through the library's enciphered resource
// manager, so that the library finds its files under their stored names.

#include "resources/FaceNetworks.h"
#include "resources/ResourceFolder.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

/// A fresh scratch folder, removed on every exit.
class ScratchFolder {
public:
    ScratchFolder() : path_(std::filesystem::temp_directory_path() / ("make_resources-" + std::to_string(::getpid())))
    {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "Usage: make_resources MODELS_FOLDER RESOURCES_FOLDER\n";
        return 2;
    }
    try {
        const ScratchFolder plain;
        vendrill::resources::makeFaceAnalysisResources(argv[1], plain.path() + "/face_analysis");
        vendrill::resources::makeAttributeResources(argv[1], plain.path());
        vendrill::resources::storeResources(plain.path(), argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "make_resources: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
