#pragma once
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

/// Options of the eye recolouring. Colours are (blue, green, red, 0).
struct RecoloringEyesParameters {
    RecoloringEyesParameters() = default;
    /// Defaults, then the members named in the JSON object; text that does not parse keeps every default, with an
    /// error in the log. A colour given as null counts as not given. Throws for an array of the wrong length.
    explicit RecoloringEyesParameters(std::istream& stream);

    bool addGlare = false;
    bool addEyelidShadow = false;
    bool ignoreBlackPixels = true;
    cv::Scalar scleraDefaultColor{194, 194, 194, 0};
    cv::Scalar irisDefaultColor{40, 40, 40, 0};
    cv::Point2f eyeCenter{255, 256}; ///< texture pixels
    float irisMinRadius = 100;       ///< the iris shift applies fully up to here
    float irisMaxRadius = 107;       ///< the sclera shift applies fully from here
    float pupilMaxColorValue = 50;   ///< colour length from which a pixel takes the full shift
};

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
