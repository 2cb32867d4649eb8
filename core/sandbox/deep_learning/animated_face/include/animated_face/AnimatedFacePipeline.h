#pragma once

// One photo of a face becomes an animated-face avatar: the face and its landmarks are found, one geometry network
// gives the coefficients of a morphable face and the camera's field of view, and the texturing driver builds the
// textured avatar with its haircuts and expression sets, written into an output folder.

#include "config/AnimatedFacePipelineParameters.h"
#include "utils/ICCProfile.h"

#include <opencv2/core.hpp>

#include <functional>
#include <string>

namespace vendrill {

class DnnManager;
class Mesh;

/// Result codes besides 0: the photo is missing or empty, and the face stage failed.
inline constexpr int animatedFacePhotoMissing = 13;
inline constexpr int animatedFaceNoFace = 26;

/// With the parameters of `parametersPath` (defaults for an empty path) and a mesh function that does nothing.
int runAnimatedFacePipelineApp(DnnManager& dnnManager, const std::string& imagePath, const std::string& parametersPath,
                               const std::string& outputFolder, const std::string& modelServerAddress,
                               std::function<void(float)> progress);

/// Reads the photo (13 when it is missing or empty) and runs the pipeline on it.
int runAnimatedFacePipelineApp(DnnManager& dnnManager, const std::string& imagePath,
                               const AnimatedFacePipelineParameters& parameters, const std::string& outputFolder,
                               const std::string& modelServerAddress, std::function<void(float)> progress,
                               std::function<void(Mesh&)> meshCallback);

/// The run on an 8-bit BGR photo in the given colour space, which it replaces by its prepared form. Returns 0 after
/// `meshCallback` has received the avatar mesh, or 26 when no face was found; other failures throw. `progress` and
/// `meshCallback` must hold a target. Any worker it starts is joined before it returns or throws.
int runAnimatedFacePipelineApp(DnnManager& dnnManager, cv::Mat& image, const cv::ICCProfileColorSpace& colorSpace,
                               const AnimatedFacePipelineParameters& parameters, const std::string& outputFolder,
                               const std::string& modelServerAddress, std::function<void(float)> progress,
                               std::function<void(Mesh&)> meshCallback);

/// Wide-character paths exist only on Windows: this always fails a check.
int runAnimatedFacePipelineApp(DnnManager& dnnManager, const std::wstring& imagePath,
                               const AnimatedFacePipelineParameters& parameters, const std::string& outputFolder,
                               const std::string& modelServerAddress, std::function<void(float)> progress,
                               std::function<void(Mesh&)> meshCallback);

} // namespace vendrill
