// Makes a head avatar from one photo into a folder, printing the progress.
//
// Usage: make_avatar PHOTO FOLDER [RESOURCES]
//
// The resources default to share/plumora/tarnwick_resources beside the program's folder, in the build folder and in
// an installed tree alike.

#include "tarnwick/tarnwick.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::string defaultResources()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (program.parent_path().parent_path() / "share/plumora/tarnwick_resources").string();
}

void printProgress(float fraction)
{
    std::printf("progress %3.0f%%\n", 100.0 * fraction);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "Usage: %s PHOTO FOLDER [RESOURCES]\n", argv[0]);
        return 2;
    }
    const std::string fallback = defaultResources();
    const char* resources = argc == 4 ? argv[3] : fallback.c_str();
    if (initTarnwick("make_avatar", resources) != 0) {
        char error[256];
        getLastError(error, sizeof error);
        std::fprintf(stderr, "Cannot start the library over %s: %s\n", resources, error);
        return 1;
    }

    TarnwickParams params;
    params.type = HEAD_PIPELINE;
    params.photoPath = argv[1];
    params.outputDir = argv[2];
    const int result = generateAvatar(&params, printProgress);
    if (result == 0) {
        std::printf("The avatar is in %s\n", argv[2]);
    } else {
        char error[256];
        getLastError(error, sizeof error);
        std::fprintf(stderr, "No avatar: code %d%s%s\n", result, result < 0 ? ", " : "", result < 0 ? error : "");
    }
    releaseTarnwick();
    return result == 0 ? 0 : 1;
}
