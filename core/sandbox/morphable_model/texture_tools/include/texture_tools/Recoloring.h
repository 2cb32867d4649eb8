#pragma once
#include <opencv2/core.hpp>
#include <string>
#include <vector>

/// Adds colorShift * mask / 255 to the first three channels of a CV_8UC3 or CV_8UC4 texture. `mask` is CV_8UC1 of
/// the texture's size.
void recolorTexture(cv::Mat& texture, const cv::Mat& mask, const cv::Scalar& colorShift);

/// Moves the mean of each of the first three channels to `color`, squeezing [-10, 265] into [0, 255] about it.
void recolorHaircut(cv::Mat& texture, const cv::Scalar& color);

/// Recolours each named texture of `resourcesFolder`/additional_textures and writes it to
/// `outputFolder`/{name}.jpg. A folder with "params.json" holds an eye texture, recoloured to the eye colours
/// (absent or NaN ones leave it as drawn); any other holds a skin texture and its "mask.png", shifted by
/// `colorShift` and more strongly where its colour differs from `referenceColor` in the shift's direction.
/// Throws when a texture and its mask do not fit, or a file cannot be written.
void recolorAdditionalTextures(const std::vector<std::string>& textureNames, const std::string& resourcesFolder,
                               const std::string& outputFolder, const cv::Scalar& referenceColor,
                               const cv::Scalar& colorShift, const cv::Scalar* irisColor,
                               const cv::Scalar* scleraColor);
