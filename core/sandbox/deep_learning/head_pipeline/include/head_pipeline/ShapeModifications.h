#pragma once

// Named shape modifications of the avatar: meshes on the head template's topology that each show the template with
// one feature changed, blended by weight and carried onto the avatar.

#include "core/Mesh.h"

#include <opencv2/core.hpp>

#include <map>
#include <string>
#include <vector>

namespace vendrill {

/// Blends the modifications (resource "shape_modifications/<name>/mesh.ply", with per-vertex weights), fits the blend
/// onto the aligned template, and moves the avatar mesh's vertices by the resulting template offsets. The template
/// moves with the avatar: its first M vertices (M = the modifications' vertex count) by the same offsets, or, when it
/// has more vertices than that, as a whole together with the avatar. Weights of 0 are skipped; missing or
/// inconsistent modifications are logged and skipped. Throws for a name that is absolute or has a ".." part, and for
/// a template shorter than the modifications.
void applyShapeModifications(Mesh& mesh, std::vector<cv::Point3f>& transformedTemplateVertices,
                             const std::vector<std::vector<size_t>>& templateFaces,
                             const std::map<std::string, float>& modifications);

} // namespace vendrill
