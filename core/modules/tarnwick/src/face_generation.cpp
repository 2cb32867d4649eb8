/*
 * Turns a request into a face avatar, and adds haircuts to an avatar made earlier.
 * generateFaceAvatar copies the request into pipeline parameters and runs the pipeline with the
 * shared network manager; the output folder decides whether results go to files or to the result
 * callback. The two haircut exports differ in where the names come from, JSON or an array, and
 * both end in generateAdditionalHaircuts, which merges the folder's haircut list with the new
 * entries.
 */
#include "tarnwick/tarnwick.h"

#include "FaceGeneration.h"
#include "Generation.h"
#include "TarnwickVars.h"

#include "animated_face/AnimatedFacePipeline.h"
#include "animated_face/HaircutsTransfer.h"
#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/LibraryError.h"
#include "base/Strings.h"
#include "base/WholeFile.h"
#include "config/AnimatedFacePipelineParameters.h"
#include "core/Mesh.h"
#include "io/JsonFiles.h"
#include "resource_system/EncryptionKey.h"
#include "tarnwick/results.h"

#include <json/reader.h>

#include <algorithm>
#include <optional>
#include <sstream>

// The public names of the results are the pipeline's own codes.
static_assert(vendrill::animatedFacePhotoMissing == GENERATION_NO_USABLE_PHOTO);
// The two comparisons stop the build if a code changes on one side alone.
static_assert(vendrill::animatedFaceNoFace == GENERATION_NO_FACE_FOUND);

namespace tarnwick {

std::string resourceName(const char* name)
{
    std::string text = name;
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

namespace {

// The order matters: plain defaults first, then the request's optional blocks, then its JSON.
// withWatermarks and saveFiles are set after the JSON, so nothing in it can change them. An
// optional block that is null leaves the earlier values standing.
void fillFaceParameters(const TarnwickParams& params, AnimatedFacePipelineParameters& parameters)
{
    parameters.outputMeshFormat = meshFormatOf(params.meshFormat);
    parameters.needEncryption = false;
    parameters.saveHaircutMeshes = !params.haircutsAsPointClouds;
    parameters.saveFullMesh = true;
    // Holds for a request without model information; otherwise takeModelInfo overwrites it just
    // below.
    parameters.classifyAge = false;
    parameters.withSlightlyCartoonishTexture = false;
    if (const TarnwickModelInfo* info = params.modelInfo) {
        takeModelInfo(*info, parameters);
        parameters.predictHaircut = info->haircutName;
        parameters.saveHairColor = info->hairColor;
    }
    for (std::uint32_t i = 0; i < params.haircutsCount; ++i) {
        CHECK(params.haircuts[i] != nullptr) << "haircut name " << i << " is missing";
        parameters.haircuts.push_back(resourceName(params.haircuts[i]));
    }
    for (std::uint32_t i = 0; i < params.blendshapesCount; ++i) {
        CHECK(params.blendshapes[i] != nullptr) << "blendshape set name " << i << " is missing";
        parameters.blendshapeSets.push_back(resourceName(params.blendshapes[i]));
    }
    if (const AvatarModifications* modifications = params.modifications) {
        // The channels are reversed into OpenCV's usual blue-first order: the bytes 200, 30, 40
        // become Scalar(40, 30, 200, 0).
        if (const unsigned char* lips = modifications->facePipelineModifications.lipsColor)
            parameters.lipsColor = cv::Scalar(lips[2], lips[1], lips[0], 0);
        parameters.caricatureAmount = modifications->facePipelineModifications.caricatureAmount;
    }
    if (const AvatarAdditionalTextures* textures = params.additionalTextures) {
        parameters.withSlightlyCartoonishTexture = textures->slightlyCartoonishTexture;
        parameters.withSmoothEyelashesTexture = textures->smoothEyelashesTexture;
        parameters.withLipsMask = textures->lipsMask;
    }
    // Text given directly wins: when both are set, the file at the path is not read.
    if (params.parametersJson) {
        std::istringstream document(params.parametersJson);
        parameters.initParams(&document);
    } else if (params.parametersJsonPath) {
        parameters.initParams(std::string(params.parametersJsonPath));
    }
    parameters.withWatermarks = false;
    // Has to agree with the callback that generateFaceAvatar picks, which depends on the same
    // pointer.
    parameters.saveFiles = params.outputDir != nullptr;
}

/// The bytes of a file, or nothing when there is none.
std::optional<std::string> readIfPresent(const std::string& path)
{
    if (!vendrill::doesFileExist(path))
        return std::nullopt;
    return vendrill::readFile(path);
}

// A document that is just null passes as a list without entries. An array or a bare value is
// refused, because the merge goes by member names.
Json::Value parseList(const std::string& bytes, const std::string& path)
{
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::istringstream stream(bytes);
    CHECK(Json::parseFromStream(builder, stream, &value, &errors)) << "cannot parse " << path << ": " << errors;
    CHECK(value.isNull() || value.isObject()) << path << " holds no haircut list";
    return value;
}

} // namespace

int generateFaceAvatar(const TarnwickParams& params, void (*progress)(float))
{
    return vendrill::callExported("generateFaceAvatar", [&] {
        LOG(INFO) << "generateFaceAvatar";
        // Named so that it lives until the pipeline returns; an unnamed temporary would be
        // destroyed at the end of this statement.
        const EncryptionKeyContext keyContext(nullptr, nullptr);
        CHECK(params.photoPath != nullptr) << "generateFaceAvatar needs a photo";
        AnimatedFacePipelineParameters parameters{std::string()};
        fillFaceParameters(params, parameters);
        TarnwickVars& state = vars();
        // A new run replaces the result in memory, which then no longer holds that file's content.
        // The name is dropped up front, so it is gone even when the run fails.
        state.loadedMeshFile.clear();
        // The pipeline takes the manager by reference, so a missing one has to be turned away
        // here, with -101.
        if (!state.networkManager)
            return -101;
        // With an output folder the pipeline saves files and gets the empty callback; without one
        // saveFiles is false and resultCallback receives the result.
        return vendrill::runAnimatedFacePipelineApp(
            *state.networkManager, params.photoPath, parameters, params.outputDir ? params.outputDir : "", "",
            progressFunction(progress), params.outputDir ? emptyResultCallback : resultCallback);
    });
}

} // namespace tarnwick

// The common end of both haircut exports, which call it inside callExported because a failed
// transfer or merge leaves it as an exception. A missing mesh file gives -102 and a missing folder
// -103, while the exports use -101 for their own missing source. The three fields set first
// overwrite whatever a caller's JSON gave for them.
int generateAdditionalHaircuts(AnimatedFacePipelineParameters& parameters, const char* avatarMeshFile,
                               const char* outputDir, TarnwickMeshFormat format, bool haircutsAsPointClouds)
{
    parameters.outputMeshFormat = tarnwick::meshFormatOf(format);
    parameters.needEncryption = false;
    parameters.saveHaircutMeshes = !haircutsAsPointClouds;
    if (!avatarMeshFile) {
        LOG(ERROR) << "Invalid parameter. Avatar mesh file is NULL";
        return -102;
    }
    if (!outputDir) {
        LOG(ERROR) << "Invalid parameter. Output dir is NULL";
        return -103;
    }
    const std::string listPath = pathJoin(outputDir, filenames::haircutsListFilename);
    // The old list is checked before anything is written, and put back when the transfer or the merge fails.
    const std::optional<std::string> oldBytes = tarnwick::readIfPresent(listPath);
    // The merge starts from the old entries and lets new ones replace them. With a and b listed
    // before, and b and c after the transfer, the result holds a, the new b, and c.
    Json::Value merged = oldBytes ? tarnwick::parseList(*oldBytes, listPath) : Json::Value();
    try {
        addHaircutsToAvatar(parameters, avatarMeshFile, outputDir);
        const std::optional<std::string> newBytes = tarnwick::readIfPresent(listPath);
        // Identical bytes mean that the transfer left the list as it was, so there is nothing to
        // merge.
        if (newBytes && newBytes != oldBytes) {
            const Json::Value added = tarnwick::parseList(*newBytes, listPath);
            for (const std::string& name : added.getMemberNames())
                merged[name] = added[name];
        }
        vendrill::writeJsonDocument(listPath, merged, vendrill::JsonLayout::indented,
                                    "cannot open JSON file for writing ");
    } catch (...) {
        // Only the list is put back, or removed if there was none before; other files the transfer
        // wrote stay. A failed restore is logged inside its own handler, so the rethrow below
        // still passes on the first failure and not this one.
        try {
            if (oldBytes)
                vendrill::writeFileAtomically(listPath, *oldBytes);
            else
                std::remove(listPath.c_str());
        } catch (const std::exception& error) {
            LOG(ERROR) << "cannot restore " << listPath << ": " << error.what();
        }
        throw;
    }
    return 0;
}

int generateAdditionalHaircutsFromJson(const char* avatarMeshFile, const char* outputDir, const char* resourcesJson,
                                       TarnwickMeshFormat format, bool haircutsAsPointClouds)
{
    return vendrill::callExported("generateAdditionalHaircutsFromJson", [&] {
        LOG(INFO) << "generateAdditionalHaircutsFromJson";
        if (!resourcesJson) {
            LOG(ERROR) << "Invalid parameter. Resources JSON with haircuts is NULL";
            return -101;
        }
        AnimatedFacePipelineParameters parameters{std::string()};
        std::istringstream document(resourcesJson);
        parameters.initParams(&document);
        return generateAdditionalHaircuts(parameters, avatarMeshFile, outputDir, format, haircutsAsPointClouds);
    });
}

int generateAdditionalHaircutsFromList(const char* avatarMeshFile, const char* outputDir,
                                       const char* const* haircutNames, int haircutCount, TarnwickMeshFormat format,
                                       bool haircutsAsPointClouds)
{
    return vendrill::callExported("generateAdditionalHaircutsFromList", [&] {
        LOG(INFO) << "generateAdditionalHaircutsFromList";
        if (!haircutNames) {
            LOG(ERROR) << "Invalid parameter. Haircuts list is NULL";
            return -101;
        }
        AnimatedFacePipelineParameters parameters{std::string()};
        // A count of zero or less adds no names and still goes on to the shared function.
        for (int i = 0; i < haircutCount; ++i) {
            // Tested before resourceName, which builds a std::string and must not be given null.
            CHECK(haircutNames[i] != nullptr) << "haircut name " << i << " is missing";
            parameters.haircuts.push_back(tarnwick::resourceName(haircutNames[i]));
        }
        return generateAdditionalHaircuts(parameters, avatarMeshFile, outputDir, format, haircutsAsPointClouds);
    });
}
