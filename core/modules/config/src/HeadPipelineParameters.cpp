/*
 * Fills the head pipeline parameters with fixed defaults. Both constructors set the defaults and
 * then call initParams, which here only logs and changes no field, so the content of a path or
 * stream has no effect on the result.
 */
#include "config/HeadPipelineParameters.h"

#include "base/Check.h"
#include "base/Strings.h"

#include <fstream>

HeadPipelineParameters::HeadPipelineParameters(const std::string& path)
{
    initDefaultParams();
    initParams(path);
}

HeadPipelineParameters::HeadPipelineParameters(std::istream& stream)
{
    initDefaultParams();
    initParams(&stream);
}

// Assigns the lists whole instead of appending, so calling it again gives the same state.
void HeadPipelineParameters::initDefaultParams()
{
    netType = 0;
    headPipelineSubtype = HeadPipelineSubtype::baseMobile;
    outputMeshFormat = MeshFormat::ply;
    saveFiles = true;
    classifyGender = classifyRace = classifyAge = false;
    saveSkinColor = withLipsMask = false;
    withMetallicMap = withRoughnessMap = true;
    saveLandmarks = saveScleraColor = saveIrisColor = saveLipsColor = false;
    removeSmile = removeLighting = allowModifyNeck = true;
    stylizeTexture = false;
    recolorEyes = true;
    scleraColor = irisColor = lipsColor = teethColor = notSetColor();
    withWatermarks = needEncryption = createLods = false;
    facesCount = 43000;
    simplificationThreads = 2;
    repackTexture = true;
    bottomLabel.clear();
    blendshapeSets = {pathJoin("base", "mobile_51"), pathJoin("base", "visemes_15")};
    computeMotionCaptureData = true;
    motionCaptureFacesCount = 1000;
    // Must follow the assignment of headPipelineSubtype, which selects the list. With baseMobile
    // set above, lodFacesCount gets eight entries, from 0 and 40000 down to 4000.
    initLodFacesCount();
}

void HeadPipelineParameters::initParams(const std::string& path)
{
    if (path.empty())
        return;
    std::ifstream file(path);
    if (!file) {
        LOG(WARNING) << "Cannot open the file " << path;
        return;
    }
    LOG(WARNING) << "Reading parameters was disabled! Try to change default parameters.";
}

// The stream is not consumed; a null one is accepted without a message.
void HeadPipelineParameters::initParams(std::istream* stream)
{
    if (stream)
        LOG(WARNING) << "Reading parameters was disabled! Try to change default parameters.";
}

// Replaces the whole list according to the current subtype. Changing headPipelineSubtype
// afterwards does not refresh it, so this has to be called again. The length varies by subtype,
// from one entry to eight, so index it by its size.
void HeadPipelineParameters::initLodFacesCount()
{
    switch (headPipelineSubtype) {
    case HeadPipelineSubtype::baseMobile: lodFacesCount = {0, 40000, 30000, 20000, 10000, 8000, 7000, 4000}; break;
    case HeadPipelineSubtype::farrowgateStatic: lodFacesCount = {0, 40000, 20000, 2000, 1000, 500}; break;
    case HeadPipelineSubtype::pemrickTressil: lodFacesCount = {0}; break;
    default: lodFacesCount = {0, 30000, 15000, 10000, 8000, 7000, 6000, 5000}; break;
    }
}
