#pragma once

#include "config/RecoloringEyesParameters.h"

#include <json/value.h>
#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <vector>

/// Replaces `value` by {"blue", "green", "red"} of the colour's channels 0 to 2, each rounded (halves to even) and
/// clamped to 0..255; NaN and values beyond the 32-bit range are written as 0.
void saveColor8UC3(Json::Value& value, const cv::Scalar& color);

/// Sets info["facial_landmarks_68"] to x0, y0, z0, ..., z67; a point with a NaN coordinate gives three NaNs.
/// Throws, leaving `info` unchanged, unless there are 68 points.
void saveFacialLandmarks(Json::Value& info, const std::vector<cv::Point3f>& facialLandmarks);

/// The document as indented text, NaN as the bare token NaN and numbers with 16 significant digits.
std::string writeAvatarInfo(const Json::Value& info);

inline constexpr int eyeTextureSize = 512;

/// Repaints a 512 x 512 eye texture (CV_8UC3) drawn with the default iris and sclera so that they take the given
/// colours; a colour with a NaN channel is left as drawn. Throws, changing nothing, for another size or type.
void recolorEyes(cv::Mat& texture, const cv::Scalar& irisColor, const cv::Scalar& scleraColor,
                 const RecoloringEyesParameters& parameters);

/// Blends the folder's "logo.png" (BGRA) into the texture (CV_8UC3) around a random allowed cell of its
/// "mask.png". Throws, changing nothing, when the mask allows no place or the logo does not fit.
void addWatermark(cv::Mat& texture, const std::string& watermarkFolder);

/// Whether watermark places are drawn reproducibly; no machine of this platform is one.
bool isTestMachine();
