#pragma once

#include "config/ConfigHelpers.h"
#include "config/PipelineSubtypes.h"

#include <opencv2/core/types.hpp>

#include <istream>
#include <map>
#include <string>
#include <vector>

/// The animated-face pipeline's options: the template subtype, what is written and in which mesh format, which face
/// attributes are estimated, the colours and shape changes asked for, and the haircuts and expression sets made.
/// A run reads it from several threads and never changes it. Colours are (blue, green, red, 0); one that is not set
/// holds four NaNs.
struct AnimatedFacePipelineParameters {
    /// Defaults, then the document at `path` (none for an empty path).
    explicit AnimatedFacePipelineParameters(const std::string& path = {});
    explicit AnimatedFacePipelineParameters(std::istream& stream);

    /// Every plain field and colour to its default; the lists and the map stay.
    void initDefaultParams();
    /// Applies the document: present keys override, absent ones keep the fields, lists are appended to. A file that
    /// cannot be opened is a warning, a document that does not parse an error; neither changes anything. A value of
    /// the wrong kind under a top-level key throws, keeping what was read before it.
    void initParams(const std::string& path);
    void initParams(std::istream* stream);

    AnimatedFacePipelineSubtype subtype = AnimatedFacePipelineSubtype::baseLegacy;
    MeshFormat outputMeshFormat = MeshFormat::ply;
    /// Whether the results are written: the caller gave an output folder.
    bool saveFiles = true;
    bool saveHairColor = false;
    bool withSlightlyCartoonishTexture = false;
    bool classifyGender = false;
    bool classifyRace = false;
    bool classifyAge = false;
    bool predictHaircut = false;
    bool saveSkinColor = false;
    bool withLipsMask = false;
    bool withSmoothEyelashesTexture = false;
    bool withCartoonishTexture = false;
    bool saveLandmarks = false;
    bool saveScleraColor = false;
    bool saveIrisColor = false;
    bool saveLipsColor = false;
    float caricatureAmount = 0.f;
    bool allowModifyNeck = false;
    bool addGlare = false;
    bool addEyelidShadow = false;
    cv::Scalar scleraColor = notSetColor();
    cv::Scalar irisColor = notSetColor();
    cv::Scalar lipsColor = notSetColor();
    cv::Scalar teethColor = notSetColor();
    bool withWatermarks = false;
    std::vector<std::string> watermarks;
    bool needEncryption = false;
    bool saveFullMesh = false;
    bool saveHaircutMeshes = false;
    std::vector<std::string> haircuts;
    std::vector<std::string> blendshapeSets;
    std::map<std::string, float> shapeModifications; ///< by key path
};
