#pragma once

// The head's blendshape sets, made in two steps on worker threads: the shapes of each set are carried onto the
// fitted template as soon as it exists, then retargeted onto the final head mesh and saved.

#include "resource_system/Resource.h"

#include <opencv2/core/types.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vendrill {

class Mesh;

/// Set name -> (shape names, shapes). A shape holds one displacement per vertex: of the template after
/// `precomputeBlendshapes`, of the final mesh after `computeBlendshapes`.
using BlendshapesData =
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::vector<cv::Point3f>>>>;

/// Shape indices in a set of 51.
inline constexpr size_t jawForwardBlendshapeIndex = 22;
inline constexpr size_t mouthCloseBlendshapeIndex = 26;

/// The set names with '\' turned into '/', each once, in their first order.
std::vector<std::string> uniqueBlendshapeSetNames(const std::vector<std::string>& names);

/// Carries every set under "blendshapes/<set>" onto the fitted template. A set's shapes are given relative to its
/// "vertices.ply" when that has the loaded template's vertex count, else relative to the loaded template. In a set
/// of 51, "mouthClose" gains a quarter of "jawForward". A set that fails (an unsafe name, a missing or malformed
/// resource) is logged and left out of `blendshapesDataMap`; nothing throws.
void precomputeBlendshapes(const std::vector<cv::Point3f>& loadedTemplateVertices,
                           const std::vector<cv::Point3f>& alignedTemplateVertices,
                           const std::vector<std::vector<size_t>>& templateFaces,
                           const std::vector<std::string>& blendshapeSets,
                           std::map<std::string, std::unique_ptr<Resource>>& blendshapesResources,
                           BlendshapesData& blendshapesDataMap);

/// Retargets each precomputed set onto the mesh and, with an output folder, saves it as "blendshapes/<set>/<shape>.bin"
/// and lists the saved sets in "blendshapes.json". A set that fails is logged and left out of the map and the list;
/// an empty folder writes nothing. False only when the list cannot be written; nothing throws.
bool computeBlendshapes(const Mesh& mesh, const std::vector<cv::Point3f>& alignedTemplateVertices,
                        const std::vector<std::vector<size_t>>& templateFaces, const std::string& outputFolder,
                        const std::vector<std::string>& blendshapeSets, BlendshapesData& blendshapesDataMap);

} // namespace vendrill
