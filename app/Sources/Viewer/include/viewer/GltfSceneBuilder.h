#pragma once

#include "scene/Node.h"
#include "scene/Scene.h"

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace plumora {

/// Values of one animated property at normalised key times (0 to 1 over the duration), linearly interpolated.
struct KeyframeAnimation {
    /// "orientation" (x, y, z, w per key), "translation" or "scale" (3 per key), or "morpher.weights[i]" (1 per key).
    std::string keyPath;
    std::vector<float> keyTimes;
    std::vector<std::vector<float>> values;
    double beginTime = 0; ///< Seconds.
    double duration = 0;
    double repeatDuration = 0;
};

/// Animations that play together.
struct AnimationGroup {
    std::vector<KeyframeAnimation> animations;
    double beginTime = 0;
    double duration = 0;
    double repeatDuration = 0;
};

/// A clip animation with the node it drives.
struct GltfSceneAnimationTargetPair {
    std::variant<KeyframeAnimation, AnimationGroup> animation;
    std::shared_ptr<scene::Node> target;
};

/// The scene-graph form of one glTF asset.
struct GltfSceneAsset {
    std::vector<std::shared_ptr<scene::Scene>> scenes;
    /// The asset's default scene, or its first scene when it names none.
    std::shared_ptr<scene::Scene> defaultScene;
    /// Unnamed animations are called "UNNAMED_0", "UNNAMED_1", ...
    std::map<std::string, std::vector<GltfSceneAnimationTargetPair>> animations;
};

/// Reads a glTF 2.0 file (".gltf" text or ".glb" binary) and builds its scenes: a node per glTF node (one node also
/// when it is a skin joint), a child node per mesh primitive with its geometry, skinner (weights made to sum to 1) and
/// additive morpher, physically based double-sided materials with their maps, and the animations.
///
/// Buffers and images come only from data URIs, the binary chunk, or files inside the model's folder. Throws
/// `std::runtime_error` for a file that cannot be parsed and for data out of range: accessors past their buffers,
/// indices past the vertices, influences past the joints, or arrays of the wrong type or length.
GltfSceneAsset loadGltfSceneAsset(const std::string& path);

} // namespace plumora
