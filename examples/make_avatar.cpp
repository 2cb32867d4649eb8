// Makes a head avatar from one photo into a folder, printing the progress.
//
// Usage: make_avatar [--animated-face PARAMETERS] PHOTO FOLDER [RESOURCES]
//
// The resources default to share/plumora/tarnwick_resources beside the program's folder, in the build folder and in
// an installed tree alike. With --animated-face the animated-face pipeline makes the avatar instead, on the
// animated_face_resources folder beside the resources, with PARAMETERS as its parameter document (JSON), such as
// '{"model_info": ["gender", "race", "age"]}'.

#include "tarnwick/tarnwick.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string defaultResources()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (program.parent_path().parent_path() / "share/plumora/tarnwick_resources").string();
}

/// The animated-face pipeline's folder beside the head pipeline's.
std::string animatedFaceResources(const std::string& resources)
{
    return (std::filesystem::path(resources).parent_path() / "animated_face_resources").string();
}

void printProgress(float fraction)
{
    std::printf("progress %3.0f%%\n", 100.0 * fraction);
    std::fflush(stdout);
}

/// Why a generation made no avatar: the kind of failure its code names, then the library's own text.
std::string reasonOf(int result)
{
    char error[512];
    getLastError(error, sizeof error);
    const std::string text = *error ? error : "the library gave no reason";
    switch (result) {
    case GENERATION_FAILED: return "the generation failed: " + text;
    case GENERATION_NO_USABLE_PHOTO: return "the photo is missing or cannot be read: " + text;
    case GENERATION_HEAD_NETWORK_FAILED: return "the head network cannot run: " + text;
    case GENERATION_NO_FACE_FOUND: return "no face was found in the photo: " + text;
    default: return text;
    }
}

/// The folders of a path that do not exist yet, outermost first. One that cannot be looked at counts as there.
std::vector<std::filesystem::path> missingFolders(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(folder, error).lexically_normal();
    if (!path.has_filename())
        path = path.parent_path();
    std::vector<std::filesystem::path> missing;
    for (; path.has_relative_path(); path = path.parent_path()) {
        if (std::filesystem::exists(std::filesystem::symlink_status(path, error)))
            break;
        missing.insert(missing.begin(), path);
    }
    return missing;
}

/// Takes away, innermost first, the folders that a failed generation made and left empty.
void removeEmptyFolders(const std::vector<std::filesystem::path>& made)
{
    std::error_code error;
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
        if (!std::filesystem::is_empty(*folder, error) || error || !std::filesystem::remove(*folder, error))
            return;
}

} // namespace

int main(int argc, char** argv)
{
    const char* animatedFaceParameters = nullptr;
    if (argc > 2 && std::string(argv[1]) == "--animated-face") {
        animatedFaceParameters = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "Usage: %s [--animated-face PARAMETERS] PHOTO FOLDER [RESOURCES]\n", argv[0]);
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
    const std::string faceResources = animatedFaceResources(resources);
    if (animatedFaceParameters)
        setResourcesPath(ANIMATED_FACE_PIPELINE, faceResources.c_str());

    // The library makes the folder and any missing parents; a failure should not leave them behind.
    const std::vector<std::filesystem::path> made = missingFolders(argv[2]);
    TarnwickParams params;
    params.type = animatedFaceParameters ? ANIMATED_FACE_PIPELINE : HEAD_PIPELINE;
    params.photoPath = argv[1];
    params.outputDir = argv[2];
    params.parametersJson = animatedFaceParameters;
    const int result = generateAvatar(&params, printProgress);
    if (result == GENERATION_SUCCEEDED) {
        std::printf("The avatar is in %s\n", argv[2]);
    } else {
        std::fprintf(stderr, "No avatar from %s (code %d): %s\n", argv[1], result, reasonOf(result).c_str());
        removeEmptyFolders(made);
    }
    releaseTarnwick();
    return result == GENERATION_SUCCEEDED ? 0 : 1;
}
