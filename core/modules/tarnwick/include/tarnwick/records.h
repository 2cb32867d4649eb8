#pragma once

// The request and result records of the exported interface, for hosts written in C++. Records that own memory
// release it themselves and cannot be copied, only moved where that is useful. Every operation is inline, so a host
// and the library agree on it without a shared allocator symbol.

#include "tarnwick/tarnwick.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace tarnwick::detail {

inline char* copyText(const char* text)
{
    const size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

inline void releaseTexts(char**& texts, std::uint32_t count)
{
    if (!texts)
        return;
    for (std::uint32_t i = 0; i < count; ++i)
        delete[] texts[i];
    delete[] texts;
    texts = nullptr;
}

} // namespace tarnwick::detail

/// Which entries of the model information a generation computes.
struct TarnwickModelInfo {
    bool gender = false;
    bool eyeScleraColor = false;
    bool eyeIrisColor = false;
    bool haircutName = false;
    bool skinColor = false;
    bool age = false;
    bool facialLandmarks68 = false;
    bool lipsColor = false;
    bool hairColor = false;
};

/// Extra textures a generation makes.
struct AvatarAdditionalTextures {
    bool slightlyCartoonishTexture = false;
    bool smoothEyelashesTexture = false;
    bool lipsMask = false;
};

/// Changes of shape and colour asked for.
struct AvatarModifications {
    struct FacePipelineModifications {
        FacePipelineModifications() = default;
        FacePipelineModifications(const FacePipelineModifications&) = delete;
        FacePipelineModifications& operator=(const FacePipelineModifications&) = delete;
        ~FacePipelineModifications() { delete[] lipsColor; }

        float caricatureAmount = 0;
        unsigned char* lipsColor =
            nullptr; ///< owned: red, green, blue, from new unsigned char[3]; null keeps the photo's
    };

    bool allowModifyNeck = false;
    bool stylizeTexture = false;
    FacePipelineModifications facePipelineModifications;
};

/// One generation request. The texts and records it points to are borrowed and must outlive `generateAvatar`;
/// only the two name arrays are its own.
struct TarnwickParams {
    TarnwickParams() = default;
    TarnwickParams(const TarnwickParams&) = delete;
    TarnwickParams& operator=(const TarnwickParams&) = delete;
    ~TarnwickParams()
    {
        tarnwick::detail::releaseTexts(haircuts, haircutsCount);
        tarnwick::detail::releaseTexts(blendshapes, blendshapesCount);
    }

    /// A new array of copies of the n texts; sets `count` to n and leaves the record alone.
    static char** addToArray(std::uint32_t& count, const char* const* names, int n)
    {
        count = static_cast<std::uint32_t>(n);
        char** copies = new char*[static_cast<size_t>(n)]();
        for (int i = 0; i < n; ++i)
            copies[i] = tarnwick::detail::copyText(names[i]);
        return copies;
    }
    /// Replaces the haircut names by copies of these.
    void addHaircuts(const char* const* names, int n)
    {
        tarnwick::detail::releaseTexts(haircuts, haircutsCount);
        haircuts = addToArray(haircutsCount, names, n);
    }
    /// Replaces the blendshape set names by copies of these.
    void addBlendshapes(const char* const* names, int n)
    {
        tarnwick::detail::releaseTexts(blendshapes, blendshapesCount);
        blendshapes = addToArray(blendshapesCount, names, n);
    }

    TarnwickPipelineType type = ANIMATED_FACE_PIPELINE;
    const char* photoPath = nullptr;
    const char* reservedPath = nullptr;
    const char* outputDir = nullptr; ///< null keeps the result mesh in memory for the read-back functions
    const char* parametersJson = nullptr;
    const char* parametersJsonPath = nullptr;
    TarnwickMeshFormat meshFormat = PLY_FORMAT;
    bool haircutsAsPointClouds = false;
    TarnwickModelInfo* modelInfo = nullptr;
    AvatarModifications* modifications = nullptr;
    AvatarAdditionalTextures* additionalTextures = nullptr;
    char** haircuts = nullptr;
    std::uint32_t haircutsCount = 0;
    char** blendshapes = nullptr; ///< set names such as "base/mobile_51" or "base\mobile_51"
    std::uint32_t blendshapesCount = 0;
};

/// The model information of an avatar folder as `getAvatarModelInfo` reads it. Colours are three bytes, red,
/// green, blue, from new unsigned char[3].
struct TarnwickModelInfoEntry {
    TarnwickModelInfoEntry() = default;
    TarnwickModelInfoEntry(const TarnwickModelInfoEntry&) = delete;
    TarnwickModelInfoEntry& operator=(const TarnwickModelInfoEntry&) = delete;
    ~TarnwickModelInfoEntry()
    {
        delete[] facialLandmarks68;
        for (unsigned char* colour : {hairColor, lipsColor, skinColor, eyeIrisColor, eyeScleraColor})
            delete[] colour;
        delete[] haircutName;
    }

    float* facialLandmarks68 = nullptr; ///< x, y, z of 68 points
    std::uint32_t facialLandmarks68Count = 0;
    std::int32_t age = 0; ///< 0 none read, 1 not a child, 2 child
    float ageConfidence = 0;
    std::int32_t gender = 0; ///< 0 none read, 1 male, 2 female
    float genderConfidence = 0;
    unsigned char* hairColor = nullptr;
    unsigned char* lipsColor = nullptr;
    unsigned char* skinColor = nullptr;
    unsigned char* eyeIrisColor = nullptr;
    unsigned char* eyeScleraColor = nullptr;
    char* haircutName = nullptr;
};

/// A name and a path, both owned.
struct TarnwickResource {
    TarnwickResource() = default;
    TarnwickResource(const char* resourceName, const char* resourcePath)
        : name(tarnwick::detail::copyText(resourceName)), path(tarnwick::detail::copyText(resourcePath))
    {}
    TarnwickResource(const TarnwickResource&) = delete;
    TarnwickResource& operator=(const TarnwickResource&) = delete;
    TarnwickResource(TarnwickResource&& other) noexcept
        : name(std::exchange(other.name, nullptr)), path(std::exchange(other.path, nullptr))
    {}
    TarnwickResource& operator=(TarnwickResource&& other) noexcept
    {
        if (this != &other) {
            delete[] name;
            delete[] path;
            name = std::exchange(other.name, nullptr);
            path = std::exchange(other.path, nullptr);
        }
        return *this;
    }
    ~TarnwickResource()
    {
        delete[] name;
        delete[] path;
    }

    char* name = nullptr;
    char* path = nullptr; ///< relative to the avatar folder where it comes from a folder's list
};

/// An owned array of resources; null when empty.
struct TarnwickResourcesList {
    TarnwickResourcesList() = default;
    explicit TarnwickResourcesList(std::uint32_t n) : resources(n > 0 ? new TarnwickResource[n] : nullptr), count(n) {}
    TarnwickResourcesList(const TarnwickResourcesList&) = delete;
    TarnwickResourcesList& operator=(const TarnwickResourcesList&) = delete;
    TarnwickResourcesList(TarnwickResourcesList&& other) noexcept
        : resources(std::exchange(other.resources, nullptr)), count(std::exchange(other.count, 0u))
    {}
    TarnwickResourcesList& operator=(TarnwickResourcesList&& other) noexcept
    {
        if (this != &other) {
            delete[] resources;
            resources = std::exchange(other.resources, nullptr);
            count = std::exchange(other.count, 0u);
        }
        return *this;
    }
    ~TarnwickResourcesList() { delete[] resources; }

    bool empty() const { return count == 0; }

    TarnwickResource* resources = nullptr;
    std::uint32_t count = 0;
};

#include <string>

#ifndef TARNWICK_CXX_API
#define TARNWICK_CXX_API __attribute__((visibility("default")))
#endif

/// The additional texture names that the type's resource list offers; kept by the library like the C lists.
TARNWICK_CXX_API const char* const* getAdditionalTexturesList(TarnwickPipelineType type, unsigned int& count);

/// The string members of a JSON object file, as name and path, in byte order of the names; empty, with an info
/// line, when the file is missing, unreadable, malformed or empty.
TARNWICK_CXX_API TarnwickResourcesList getAvatarResourcesList(const char* path);
/// The folder's "haircuts.json" and "blendshapes.json" as lists.
TARNWICK_CXX_API TarnwickResourcesList getAvatarHaircutsList(const char* avatarDir);
TARNWICK_CXX_API TarnwickResourcesList getAvatarBlendshapesList(const char* avatarDir);
/// The ".jpg" or ".png" files of the folder whose names the type's resource list offers as additional textures:
/// name without extension and file name, in byte order.
TARNWICK_CXX_API TarnwickResourcesList getAvatarAdditionalTextures(const char* avatarDir, TarnwickPipelineType type);

/// Writes the model file as an OBJ (or, by its ending, another format) naming the same texture file. Throws when the
/// model cannot be read or the result cannot be written; nothing is written then.
TARNWICK_CXX_API void convertAvatarToOBJ(const char* modelPath, const char* objPath);
/// Writes "model.gltf", "buffer.bin" and "animations.bin" of a head avatar folder into the folder. Throws when the
/// folder lacks its mesh, its 51 mobile blendshapes or its skeleton.
TARNWICK_CXX_API void convertAvatarToGltf(const char* avatarDir);

/// The animated-face pipeline's options (config/AnimatedFacePipelineParameters.h), for hosts built with the library.
struct AnimatedFacePipelineParameters;
/// Adds the record's haircuts (its `haircuts`, for the template of its `subtype`) to an avatar folder and keeps its
/// "haircuts.json" complete: the haircuts listed before stay, a haircut made again replaces its entry. First sets the
/// record's mesh format (OBJ for OBJ_FORMAT, else PLY), turns its encryption off and its haircut meshes on unless
/// `haircutsAsPointClouds`, whatever follows. Returns 0, -102 without a mesh file, -103 without a folder. Throws when
/// the transfer or the merge fails (a mesh of another vertex count, an old list that is not an object), after putting
/// the old list back; the last error is not set.
TARNWICK_CXX_API int generateAdditionalHaircuts(AnimatedFacePipelineParameters& parameters, const char* avatarMeshFile,
                                                const char* outputDir, TarnwickMeshFormat format,
                                                bool haircutsAsPointClouds);

namespace tarnwick {

/// Copies the resource `fileName` of the type's folder into the buffer, as getParametersJson does.
TARNWICK_CXX_API int getJson(TarnwickPipelineType type, char* buffer, int bufferSize, const std::string& fileName);

/// The head half of generateAvatar, on whatever folder the resource manager serves.
TARNWICK_CXX_API int generateHeadAvatar(const TarnwickParams& params, void (*progress)(float));
/// The animated-face half of generateAvatar, on whatever folder the resource manager serves.
TARNWICK_CXX_API int generateFaceAvatar(const TarnwickParams& params, void (*progress)(float));

/// Generated avatars are written in the clear.
TARNWICK_CXX_API bool encryptGeneratedAvatar();

} // namespace tarnwick
