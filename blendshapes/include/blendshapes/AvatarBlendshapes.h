#pragma once

#include "base/Export.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace plumora {

/// The face-shape names of the platform's face tracker, sorted by name: the Apple order.
inline constexpr std::array<std::string_view, 51> blendshapeNames = {
    "browDownLeft",      "browDownRight",      "browInnerUp",         "browOuterUpLeft",
    "browOuterUpRight",  "cheekPuff",          "cheekSquintLeft",     "cheekSquintRight",
    "eyeBlinkLeft",      "eyeBlinkRight",      "eyeLookDownLeft",     "eyeLookDownRight",
    "eyeLookInLeft",     "eyeLookInRight",     "eyeLookOutLeft",      "eyeLookOutRight",
    "eyeLookUpLeft",     "eyeLookUpRight",     "eyeSquintLeft",       "eyeSquintRight",
    "eyeWideLeft",       "eyeWideRight",       "jawForward",          "jawLeft",
    "jawOpen",           "jawRight",           "mouthClose",          "mouthDimpleLeft",
    "mouthDimpleRight",  "mouthFrownLeft",     "mouthFrownRight",     "mouthFunnel",
    "mouthLeft",         "mouthLowerDownLeft", "mouthLowerDownRight", "mouthPressLeft",
    "mouthPressRight",   "mouthPucker",        "mouthRight",          "mouthRollLower",
    "mouthRollUpper",    "mouthShrugLower",    "mouthShrugUpper",     "mouthSmileLeft",
    "mouthSmileRight",   "mouthStretchLeft",   "mouthStretchRight",   "mouthUpperUpLeft",
    "mouthUpperUpRight", "noseSneerLeft",      "noseSneerRight"};

/// The older names of stored clips and of "animated_face" avatars: the legacy order.
inline constexpr std::array<std::string_view, 45> blendshapeLegacyNames = {
    "BrowsD_L",      "BrowsD_R",       "BrowsU_C",       "BrowsU_L",      "BrowsU_R",      "CheekSquint_L",
    "CheekSquint_R", "ChinLowerRaise", "ChinUpperRaise", "EyeBlink_L",    "EyeBlink_R",    "EyeOpen_L",
    "EyeOpen_R",     "EyeSquint_L",    "EyeSquint_R",    "EyesDown",      "EyesLeft",      "EyesRight",
    "EyesUp",        "JawChew",        "JawFwd",         "JawLeft",       "JawOpen",       "JawRight",
    "LipsFunnel",    "LipsLowerClose", "LipsLowerDown",  "LipsLowerOpen", "LipsPucker",    "LipsStretch_L",
    "LipsStretch_R", "LipsUpperClose", "LipsUpperOpen",  "LipsUpperUp",   "MouthDimple_L", "MouthDimple_R",
    "MouthFrown_L",  "MouthFrown_R",   "MouthLeft",      "MouthRight",    "MouthSmile_L",  "MouthSmile_R",
    "Puff",          "Sneer",          "base_head"};

/// Entry i names the legacy position whose weight Apple position i takes.
VENDRILL_EXPORT const std::array<std::optional<int>, 51>& appleFromLegacyIndices();

/// Entry i names the Apple position whose weight legacy position i takes.
VENDRILL_EXPORT const std::array<std::optional<int>, 45>& legacyFromAppleIndices();

/// One blendshape weight vector, always held in the Apple order, handed out in either order. Immutable.
///
/// The stored list may have any length (trackers send 66 values, `empty` has 67). A position that a conversion needs
/// but the list lacks reads as 0, and so does a weight that is not finite.
class VENDRILL_EXPORT AvatarBlendshapes {
public:
    /// Keeps the list as it is, but for non-finite weights, which become 0.
    static AvatarBlendshapes fromApple(std::vector<double> appleBlendshapes);
    /// Converts a legacy list into 51 Apple weights.
    static AvatarBlendshapes fromLegacy(const std::vector<double>& legacyBlendshapes);
    /// 67 zeros in the Apple order, stored without conversion.
    static AvatarBlendshapes empty();

    const std::vector<double>& appleBlendshapes() const { return blendshapes_; }
    /// 45 weights in the legacy order, converted at every call.
    std::vector<double> legacyBlendshapes() const;
    std::vector<double> blendshapesArray(bool forApple) const { return forApple ? blendshapes_ : legacyBlendshapes(); }

private:
    explicit AvatarBlendshapes(std::vector<double> blendshapes) : blendshapes_(std::move(blendshapes)) {}

    std::vector<double> blendshapes_;
};

} // namespace plumora
