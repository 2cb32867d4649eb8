#pragma once

// What the animated-face resource files share inside the builder: the rules' names, the texture's side, and the parts
// that the folder's writer (AnimatedFaceFiles.cpp) calls besides those of the public header.

#include "resources/AnimatedFace.h"
#include "resources/OpenLooks.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vendrill::resources {

inline constexpr const char* animatedFaceImagesRule = "animated-face template images";
inline constexpr const char* animatedFaceModelRule = "animated-face face model";
inline constexpr const char* animatedFaceHaircutRule = "haircuts";
/// Side of the square texture, in pixels.
inline constexpr int animatedFaceTextureSide = 2048;

/// Writes the mean face and its components as the pipeline's PCA files into `folder`.
void writeFaceModel(const FaceModel& model, const std::string& folder);

/// Makes each haircut from the open body's hair meshes, checks it and writes it into `folder` (one folder per haircut);
/// with `sheetPath`, first draws all of them on the template with `texture`. Returns the haircuts' names in order.
std::vector<std::string> writeAnimatedFaceHaircuts(const AnimatedFaceTemplate& face, const std::vector<OpenHair>& hair,
                                                   const cv::Mat& texture, const std::string& folder,
                                                   const std::string& sheetPath);

} // namespace vendrill::resources
