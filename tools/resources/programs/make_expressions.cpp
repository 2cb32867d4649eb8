// Makes the head's expression sets, the face tracker's motion-capture files and the head pipeline's resource list:
// make_expressions BODY_FOLDER RESOURCES_FOLDER
//
// Everything is made in plain form in a scratch folder first, checked, then stored through the library's
// enciphered resource manager beside the other resources of the folder.

#include "resources/MotionCaptureFiles.h"
#include "resources/ResourceFolder.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

using namespace vendrill::resources;

namespace {

/// A fresh scratch folder, removed on every exit.
class ScratchFolder {
public:
    ScratchFolder() : path_(std::filesystem::temp_directory_path() / ("make_expressions-" + std::to_string(::getpid())))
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

void writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "Usage: make_expressions BODY_FOLDER RESOURCES_FOLDER\n";
        return 2;
    }
    try {
        const ScratchFolder plain;
        const IdleAnimation idle = calmIdleAnimation();
        checkIdleAnimation(idle);
        writeText(plain.path() + "/motion_capture/idle.bin", idleAnimationBytes(idle));
        std::string names;
        for (const char* name : mobileShapeNames)
            names += std::string(name) + "\n";
        writeText(plain.path() + "/motion_capture/list.txt", names);
        writeText(plain.path() + "/resources_all.json", headResourceList());
        storeResources(plain.path(), argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "make_expressions: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
