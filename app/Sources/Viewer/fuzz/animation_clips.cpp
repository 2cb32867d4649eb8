// Feeds arbitrary bytes to the clip readers: as a blendshape clip file and as a bone track.

#include "viewer/AnimationClips.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    static const std::string clip =
        (std::filesystem::temp_directory_path() / ("plumora-clip-fuzz-" + std::to_string(::getpid()) + ".yml"))
            .string();
    std::ofstream(clip, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    plumora::loadBlendshapeAnimation(clip);
    plumora::parseBonesAnimation(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
