#include "animated_face/AnimatedFaceTexturing.h"

#include "base/Check.h"
#include "config/ConfigHelpers.h"
#include "config/RecoloringEyesParameters.h"
#include "fitting/MeshLandmarks.h"
#include "fitting/MeshStylization.h"
#include "texture_tools/AvatarValues.h"
#include "texture_tools/FaceColors.h"
#include "texture_tools/PixelsToFaces.h"
#include "utils/geometry.h"

void runInitialTransformTexture(
    const vendrill::Mesh& faceMesh, const cv::Mat& textureSizeImage, const std::vector<cv::Point3f>& modelVertices,
    const std::vector<std::vector<size_t>>& modelFaces, const cv::Mat& photo, const std::vector<cv::Point2f>& landmarks,
    const PinholeCamera& camera, cv::Scalar& skinColor, cv::Mat* skinMask, cv::Scalar& irisColor,
    cv::Scalar& scleraColor, std::vector<cv::Point2f>& cleanedLandmarks, std::vector<cv::Point3f>& modelLandmarks,
    PoseRT& photoPose, std::vector<std::vector<size_t>>& pixels2faces, const AnimatedFacePipelineParameters& parameters)
{
    using S = AnimatedFacePipelineSubtype;
    const S subtype = parameters.subtype;
    const bool styled = subtype == S::vendrillLegacyStyled || subtype == S::indieLegacyStyled;
    if (styled || subtype == S::umaMaleV1 || parameters.saveScleraColor || parameters.saveIrisColor)
        computeEyeColors(photo, landmarks, &irisColor, &scleraColor);
    if (styled) {
        LOG(INFO) << "Recoloring eyes...";
        const cv::Rect eyeRect(0, 1536, 512, 512);
        CHECK((cv::Rect(0, 0, faceMesh.parametrization.texture.cols, faceMesh.parametrization.texture.rows) &
               eyeRect) == eyeRect)
            << "the template texture has no eye picture";
        cv::Mat eyeRegion = faceMesh.parametrization.texture(eyeRect);
        RecoloringEyesParameters eyes{std::string()};
        eyes.addGlare = parameters.addGlare;
        eyes.addEyelidShadow = parameters.addEyelidShadow;
        if (isColorSet(parameters.scleraColor))
            scleraColor = parameters.scleraColor;
        if (isColorSet(parameters.irisColor))
            irisColor = parameters.irisColor;
        recolorEyes(eyeRegion, irisColor, scleraColor, eyes);
        LOG(INFO) << "done.";
    }
    if (skinMask)
        skinColor = computeSkinColor(photo, &landmarks, *skinMask);

    LOG(INFO) << "Computing rigid pose...";
    cleanedLandmarks = landmarks;
    mesh2landmarks_new(modelVertices, modelFaces, modelLandmarks, false, false);
    cleanLandmarks(cleanedLandmarks, modelLandmarks);
    const bool findPoseStatus = findPose(modelLandmarks, cleanedLandmarks, camera, photoPose, 10.0f);
    CHECK(findPoseStatus);
    LOG(INFO) << "done.";
    computePixels2faces(faceMesh, textureSizeImage.size(), pixels2faces, 0);
}
