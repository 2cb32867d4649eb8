#pragma once

// What the animated-face texturing driver keeps between its stages, and the stages that build the texture. The driver
// (Image2Avatar.cpp) calls them in order on its own thread while the final mesh worker runs: the photo carried onto
// the texture (PhotoProjection.cpp), the lips, skin and blending (TextureRecoloring.cpp), and the texture files and
// colour values (TextureOutputs.cpp).

#include "animated_face/TexturingParams.h"
#include "config/AnimatedFacePipelineParameters.h"
#include "core/Mesh.h"
#include "fitting/AvatarContours.h"
#include "resource_system/Resource.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <json/value.h>
#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace animated_face {

/// What the driver keeps between its stages.
struct Run {
    Run(const cv::Mat& photo, cv::Mat& photoMask, const std::vector<cv::Point2f>& landmarks,
        const PinholeCamera& camera, const std::string& outputFolder, vendrill::Mesh& mesh, Json::Value& avatarInfo,
        const AnimatedFacePipelineParameters& parameters);

    const cv::Mat& photo;
    cv::Mat& photoMask;
    const std::vector<cv::Point2f>& landmarks;
    const PinholeCamera& camera;
    const std::string& outputFolder;
    vendrill::Mesh& mesh;
    Json::Value& avatarInfo;
    const AnimatedFacePipelineParameters& parameters;
    const TexturingParams params;
    std::string subtypeFolder;

    vendrill::Mesh lodMesh;
    std::vector<MatchInfo> matches;
    std::vector<cv::Point3f> templateNicpVertices;
    std::vector<std::vector<size_t>> templateNicpFaces;
    std::vector<cv::Point3f> templateVerticesAlignedWithHaircuts;
    std::vector<cv::Point3f> initialTemplateVertices;
    std::vector<cv::Point3f> photoWorkerVertices;
    cv::Mat initialTextureMask;
    vendrill::Mesh faceMesh;
    cv::Size templateTextureSize;

    cv::Scalar skinColor{0, 0, 0, 0};
    cv::Mat skinMask;
    bool skinMaskRequested = false;
    cv::Scalar irisColor{0, 0, 0, 0}, scleraColor{0, 0, 0, 0};
    std::vector<cv::Point2f> cleanedLandmarks;
    std::vector<cv::Point3f> modelLandmarks;
    PoseRT photoPose;
    std::vector<std::vector<size_t>> pixels2faces;

    std::vector<int> pixelIndices;
    std::vector<cv::Point2f> pixelPhotoPoints;
    cv::Mat projectedMask;
    cv::Mat generatedTexture;
    cv::Mat lipsMask;
    cv::Scalar lipsColor{0, 0, 0, 0};
    cv::Mat eyelashesMask;
    std::vector<cv::Mat> textureList;
    cv::Mat finalTexture; ///< the texture as saved, after any resize
};

/// The resource of that name; a missing one fails when it is read.
std::unique_ptr<vendrill::Resource> resource(const std::string& name);
/// The image stored under the resource name, as it was stored.
cv::Mat resourceImage(const std::string& name);
/// The name of a file of the run's template folder.
std::string templateFile(const Run& run, const std::string& name);
/// Writes an image and fails when it cannot be written.
void writeImage(const std::string& path, const cv::Mat& image);

// The photo carried onto the texture.

/// Gives every texel the photo may colour (mask neither 0 nor 85) its slot, row by row.
void indexPixels(Run& run);
/// Lifts the slots onto the visible face and projects them into the photo.
void liftAndProject(Run& run);
/// Moves the projected texels so that the model's landmarks land on the photo's.
void applyNonRigidTransform(Run& run);
/// Samples the photo at the texels' positions into the generated texture.
void fillTexture(Run& run);
/// Fills the texels the photo may not colour (mask 0) from their surroundings.
void inpaint(Run& run);

// The generated texture recoloured and merged into the template's.

/// The lips mask and colour, the lips mask file, and the requested lips colour.
void lipsStage(Run& run);
/// The eyes' surroundings in texture space, for the smoothed-eyelashes texture.
void eyeSurroundingsStage(Run& run);
/// Shifts the template's skin towards the photo's, with the additional textures.
void recolorSkin(Run& run);
/// Merges the generated texture into the template's main rectangle (or into a face layer).
void blend(Run& run);
/// Carries the textures onto the client template.
void clientTransfer(Run& run);

// The texture files and the colour values.

/// The flat-coloured texture of skin, lips and brows.
void cartoonishTexture(Run& run);
/// The ambient occlusion, with the layered file before it when the subtype asks for one.
void ambientOcclusionAndLayers(Run& run);
/// The watermarks, the final resize and the texture files.
void watermarkAndSave(Run& run);
/// The measured colours asked for, into the avatar information.
void writeColours(Run& run);

} // namespace animated_face
