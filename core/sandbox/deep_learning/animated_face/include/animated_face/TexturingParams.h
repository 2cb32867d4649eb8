#pragma once

// The per-subtype settings of one animated-face texturing run: file names, texture sizes and rectangles, the
// template's skin colour, the deformation constants and the output layout. Built once from the subtype and the mesh
// format and read-only afterwards, so every worker of the run reads it without locking. Rectangles and sizes are in
// texture pixels, distances in the template's units (metres), colours (blue, green, red, 0).

#include "config/ConfigHelpers.h"
#include "config/PipelineSubtypes.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TexturingParams {
    TexturingParams(AnimatedFacePipelineSubtype subtype, MeshFormat format);

    bool applyNonRigidTransform = true;
    bool useVisibility = true;
    float visibilityNormalThreshold = 0.5f;
    cv::Scalar templateSkinColor = notSetColor();
    float skinColorDistance = 200.f;
    bool withAmbientOcclusion = true;
    int blendingSize = 256;
    float blendingTextureWeight = 1.f;
    float blendingTemplateWeight = 0.0001f;
    float blendingMaxDistance = 50.f;
    cv::Size outputTextureSize{0, 0};
    cv::Rect mainTextureRect{0, 0, 1536, 1536};
    cv::Rect templateCopyRect{1536, 316, 512, 604};
    bool weldDuplicateVertices = false;
    bool withClientTextureTransfer = false;
    bool saveTextureLayers = false;
    std::vector<std::string> additionalTextureNames;
    float transferStiffness = 0.0001f;
    float neighbourhoodRadius = 0.001f;
    float minNeighbourDistance = 0.000001f;
    std::string meshFilename;
    std::string textureFilename;
    bool multiTextureTemplate = false;
    std::vector<std::pair<size_t, size_t>> additionalEdges;
    std::vector<std::uint64_t> shrinkComponents;
    float shrinkFactor = 1.f; ///< read only with `shrinkComponents`
    bool alignBeforeFinalTransfer = true;
    bool useHaircutsTemplate = false;
    bool mainTextureFacesOnly = false;
    std::vector<std::string> splitMeshFilenames;
    float meshScale = 1.f;
    bool applyTemplateCorrection = true;
};
