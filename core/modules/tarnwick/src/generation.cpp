#include "tarnwick/tarnwick.h"

#include "Generation.h"
#include "TarnwickVars.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/LibraryError.h"
#include "config/HeadPipelineParameters.h"
#include "core/Mesh.h"
#include "engine/DnnManager.h"
#include "head_pipeline/HeadBlendshapes.h"
#include "head_pipeline/HeadPipeline.h"
#include "resource_system/EncryptionKey.h"
#include "resource_system/ResourceManager.h"
#include "tarnwick/results.h"

#include <opencv2/core/utility.hpp>

#include <sstream>

namespace tarnwick {
namespace {

/// The head pipeline's record for a request: the mobile head, with what the request selects.
void fillHeadParameters(const TarnwickParams& params, HeadPipelineParameters& parameters)
{
    parameters.headPipelineSubtype = HeadPipelineSubtype::baseMobile;
    parameters.initLodFacesCount();
    parameters.outputMeshFormat = meshFormatOf(params.meshFormat);
    parameters.classifyGender = parameters.classifyRace = parameters.classifyAge = false;
    parameters.needEncryption = false;
    if (const TarnwickModelInfo* info = params.modelInfo) {
        takeModelInfo(*info, parameters);
        // Set names come as the resource queries hand them out ("base\mobile_51"); a default set asked for again
        // is made once.
        std::vector<std::string> sets = parameters.blendshapeSets;
        for (std::uint32_t i = 0; i < params.blendshapesCount; ++i) {
            CHECK(params.blendshapes[i] != nullptr) << "blendshape set name " << i << " is missing";
            sets.push_back(params.blendshapes[i]);
        }
        parameters.blendshapeSets = vendrill::uniqueBlendshapeSetNames(sets);
    }
    if (const AvatarModifications* modifications = params.modifications) {
        parameters.allowModifyNeck = modifications->allowModifyNeck;
        parameters.stylizeTexture = modifications->stylizeTexture;
    }
    if (params.additionalTextures)
        parameters.withLipsMask = params.additionalTextures->lipsMask;
    if (params.parametersJson && *params.parametersJson) {
        std::istringstream document(params.parametersJson);
        parameters.initParams(&document);
    } else if (params.parametersJsonPath && vendrill::doesFileExist(params.parametersJsonPath)) {
        parameters.initParams(std::string(params.parametersJsonPath));
    }
    parameters.saveFiles = params.outputDir != nullptr;
}

} // namespace

int generateHeadAvatar(const TarnwickParams& params, void (*progress)(float))
{
    return vendrill::callExported("generateHeadAvatar", [&] {
        LOG(INFO) << "generateHeadAvatar";
        const EncryptionKeyContext keyContext(nullptr, nullptr);
        const std::int64_t start = cv::getTickCount();
        CHECK(params.photoPath != nullptr) << "generateHeadAvatar needs a photo";
        HeadPipelineParameters parameters{std::string()};
        fillHeadParameters(params, parameters);
        TarnwickVars& state = vars();
        // A generation may write a new mesh into the folder read last.
        state.loadedMeshFile.clear();
        if (!state.networkManager)
            return -101;
        const int result = vendrill::runHeadPipelineApp(
            *state.networkManager, params.photoPath, parameters, params.outputDir ? params.outputDir : "", "",
            progressFunction(progress), params.outputDir ? emptyResultCallback : resultCallback);
        LOG(INFO) << "overall time: " << double(cv::getTickCount() - start) / cv::getTickFrequency() << "s";
        return result;
    });
}

} // namespace tarnwick

int generateAvatar(TarnwickParams* params, void (*progress)(float))
{
    LOG(INFO) << "generateAvatar";
    if (!params) {
        LOG(ERROR) << "generateAvatar needs a request";
        vendrill::setLibraryError("generateAvatar needs a request");
        return -1;
    }
    return vendrill::callExported("generateAvatar", [&] {
        std::shared_ptr<vendrill::ResourceManager> manager = vendrill::ResourceManager::getInstance();
        if (manager)
            manager->setRootPath(tarnwick::vars().resourceRoots[params->type]);
        if (params->type == HEAD_PIPELINE)
            return tarnwick::generateHeadAvatar(*params, progress);
        if (params->type == ANIMATED_FACE_PIPELINE)
            return tarnwick::generateFaceAvatar(*params, progress);
        LOG(ERROR) << "Unsupported pipeline type: " << static_cast<int>(params->type);
        return -1;
    });
}
