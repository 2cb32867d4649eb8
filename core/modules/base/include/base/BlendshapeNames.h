#pragma once

// The names of the avatar's face shapes, shared by the resource builder and the avatar's animation.

#include <array>
#include <string_view>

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

} // namespace plumora
