#pragma once

#include "config/ConfigHelpers.h"
#include "config/PipelineSubtypes.h"
#include "config/RecoloringEyesParameters.h"

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <vector>

/// What the head pipeline computes and saves. Reading it from a file is switched off: the constructors only warn,
/// and the owner assigns the fields. A run and its resource cache read it from several threads, so it stays
/// unchanged while a run is under way. Colours are (blue, green, red, 0); one that is not set holds four NaNs.
struct HeadPipelineParameters {
    explicit HeadPipelineParameters(const std::string& path = {});
    explicit HeadPipelineParameters(std::istream& stream);

    /// The defaults of every plain field, colour, label and set list; then the level table of the subtype.
    void initDefaultParams();
    /// Warns that reading is disabled (or that the file cannot be opened); reads nothing.
    void initParams(const std::string& path);
    void initParams(std::istream* stream);
    /// The level-of-detail face counts of the current `headPipelineSubtype`, level 0 first.
    void initLodFacesCount();

    int netType = 0; ///< 0 "net.bin", 1 "netc.bin", 2 "net_fast.bin"
    CylinderPipelineParameters cylinderParams;
    HeadPipelineSubtype headPipelineSubtype = HeadPipelineSubtype::baseMobile;
    MeshFormat outputMeshFormat = MeshFormat::ply;
    bool saveFiles = true;
    bool classifyGender = false;
    bool classifyRace = false;
    bool classifyAge = false;
    bool saveSkinColor = false;
    bool withLipsMask = false;
    bool withMetallicMap = true;
    bool withRoughnessMap = true;
    bool saveLandmarks = false;
    bool saveScleraColor = false;
    bool saveIrisColor = false;
    bool saveLipsColor = false;
    bool removeSmile = true;
    bool removeLighting = true;
    bool allowModifyNeck = true;
    bool stylizeTexture = false;
    bool recolorEyes = true; ///< only for "base/mobile"
    cv::Scalar scleraColor = notSetColor();
    cv::Scalar irisColor = notSetColor();
    cv::Scalar lipsColor = notSetColor();
    cv::Scalar teethColor = notSetColor(); ///< set when its first three channels are
    bool withWatermarks = false;
    std::vector<std::string> watermarks; ///< names under "watermarks"; empty means "watermarks" itself
    bool needEncryption = false;
    bool createLods = false;
    std::vector<size_t> lodFacesCount; ///< 0 keeps the mesh's own face count
    size_t facesCount = 43000;
    int simplificationThreads = 2;
    bool repackTexture = true;
    std::string bottomLabel; ///< "pemrick/tressil" only, at most three characters
    std::vector<std::string> blendshapeSets;
    std::map<std::string, float> shapeModifications; ///< by key path
    bool computeMotionCaptureData = true;            ///< "base/mobile" only
    size_t motionCaptureFacesCount = 1000;
};
