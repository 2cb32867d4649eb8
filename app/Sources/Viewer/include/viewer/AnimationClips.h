#pragma once

// The animation files of the bundle. A blendshape clip (".yml") holds the matrix "Animation" of 32-bit floats in
// OpenCV's persistence format: one row per frame, 1/30 s apart, 45 weights in the legacy order. A bone track (".txt")
// holds records separated by "|", each "x y z ..." head rotation in radians, one per frame.

#include "viewer/GltfSceneBuilder.h"

#include "blendshapes/AvatarBlendshapes.h"
#include "scene/Node.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumora {

/// Frames are 1/30 s apart, as a 32-bit float.
inline constexpr float clipFrameDuration = 0.033333335f;

/// One set of weights per frame; empty for a missing file, a file without "Animation", or a matrix that is not of
/// 32-bit floats.
std::vector<AvatarBlendshapes> loadBlendshapeAnimation(const std::string& path);

/// The keyframe form of a clip: one endless group of "morpher.weights[j]" animations aimed at `target`. Nothing for
/// a clip without frames.
std::optional<GltfSceneAnimationTargetPair> clipAnimation(const std::vector<AvatarBlendshapes>& frames,
                                                          const std::shared_ptr<scene::Node>& target, bool useApple);

/// The bundle's clip "<name>.yml" in keyframe form; nothing when the bundle has no such clip, or it has no frames.
std::optional<std::vector<GltfSceneAnimationTargetPair>>
loadBundledAnimation(const std::shared_ptr<scene::Node>& target, const std::string& name, bool useApple);

/// The head rotations of a bone track. A record whose first three fields are not all plain numbers is a rest frame
/// (0, 0, 0), so the track keeps its length.
std::vector<std::array<double, 3>> parseBonesAnimation(const std::string& text);

} // namespace plumora
