/*
 * Chooses the texturing settings for each avatar subtype. The constructor sets the file names and
 * additional edges for all of them, then the switch overrides single fields; whatever a case
 * leaves out keeps its default. The texturing stages read the result from the run as constant.
 */
#include "animated_face/TexturingParams.h"

#include "base/Filenames.h"
#include "config/AdditionalEdges.h"

namespace {

// The fourth value stays 0 because recolorSkin measures colour distance over all four components.
const cv::Scalar sharedSkinColor(124, 145, 178, 0);

} // namespace

TexturingParams::TexturingParams(AnimatedFacePipelineSubtype subtype, MeshFormat format)
    : meshFilename(getAvatarMeshFilename(format)), textureFilename(filenames::avatarTextureFilename)
{
    fillAdditionalEdges(additionalEdges, subtype);
    using S = AnimatedFacePipelineSubtype;
    switch (subtype) {
    case S::baseLegacy:
    case S::vendrillLegacyStyled:
    case S::indieLegacyStyled: break;
    case S::tolvikV3:
        // Setting this colour turns on recolorSkin and also makes blend load the template's skin
        // blending mask, which must have the size of the main rectangle.
        templateSkinColor = sharedSkinColor;
        transferStiffness = 0.001f;
        neighbourhoodRadius = 0.002f;
        minNeighbourDistance = 0.0001f;
        withClientTextureTransfer = true;
        saveTextureLayers = true;
        break;
    case S::legacyWithBody:
    case S::legacyWithFemaleBody:
    case S::legacyWithMaleBody:
        // Applied only on saving, so the stages before it work at the template's own resolution.
        outputTextureSize = {1024, 1024};
        templateSkinColor = sharedSkinColor;
        additionalTextureNames = {"body"};
        alignBeforeFinalTransfer = false;
        useHaircutsTemplate = true;
        break;
    case S::daz3dMale:
    case S::daz3dFemale: {
        const bool male = subtype == S::daz3dMale;
        outputTextureSize = {4096, 4096};
        mainTextureRect = {0, 0, 2048, 2048};
        // An empty rectangle makes blend skip its direct, unblended copy.
        templateCopyRect = {0, 0, 0, 0};
        neighbourhoodRadius = 0.0015f;
        shrinkComponents = {33, 34};
        shrinkFactor = 0.975f;
        multiTextureTemplate = true;
        // Replaces the name derived from the mesh format, so the format does not affect it here.
        meshFilename = "model.obj";
        templateSkinColor = male ? cv::Scalar(133, 157, 190, 0) : cv::Scalar(154, 179, 218, 0);
        textureFilename = male ? "g8mbasefacemapd01_1001.jpg" : "g8fbasefacemapd_1001.jpg";
        additionalTextureNames =
            male ? std::vector<std::string>{"g8mbasearmsmapd_1004", "g8mbaseeyesmap02d_1007", "g8mbaselegsmapd_1003",
                                            "g8mbasemouthmapd_1005", "g8mbasetorsomapd_1002"}
                 : std::vector<std::string>{"g8fbasearmsmapd_1004", "g8fbaseeyes01_1007", "g8fbaselegsmapd_1003",
                                            "g8fbasemouthmapd_1005", "g8fbasetorsomapd_1002"};
        break;
    }
    case S::zoV1:
        templateSkinColor = sharedSkinColor;
        // Blending stays within the top 1024 rows; the rows below keep the template's pixels.
        mainTextureRect = {0, 0, 2048, 1024};
        templateCopyRect = {0, 0, 0, 0};
        weldDuplicateVertices = true;
        neighbourhoodRadius = 0.00155f;
        minNeighbourDistance = 0.0001f;
        break;
    case S::umaMaleV1:
        mainTextureRect = {0, 0, 2048, 1024};
        templateCopyRect = {0, 0, 0, 0};
        weldDuplicateVertices = true;
        minNeighbourDistance = 0.0001f;
        templateSkinColor = cv::Scalar(148, 167, 202, 0);
        multiTextureTemplate = true;
        textureFilename = "head.jpg";
        mainTextureFacesOnly = true;
        additionalTextureNames = {"body", "eyes"};
        meshScale = 1.25f;
        splitMeshFilenames = {"head.ply", "eyes.ply", "mouth.ply"};
        applyTemplateCorrection = false;
        neighbourhoodRadius = 0.001f;
        break;
    }
}
