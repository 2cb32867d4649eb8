#pragma once

// What the head needs for live animation: the files from which the face tracker drives it, and its skeleton.

#include "fitting/LandmarksConverter.h"
#include "io/Skeleton.h"

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace vendrill {

class Mesh;

/// Writes into the folder "facial_landmarks.bin" (the 68 landmarks of the fitted template as weighted head
/// vertices; on a head with a texture, all but the jaw's are moved to where the face tracker's landmark network
/// sees them on renderings of the head at known turns, the brows' off the skin where the network sees them so)
/// and "motion_capture_submesh.ply" (every head vertex, and the head faces under the template's tracked part,
/// simplified to at most `facesLimit` faces unless that is 0, still indexing the head's own vertices). An empty
/// folder writes nothing. Throws when a resource is missing or a file cannot be written.
void computeDataForMotionCapture(const Mesh& templateMesh, const Mesh& headMesh, const std::string& outputFolder,
                                 size_t facesLimit, int simplificationThreads);

/// Widens each point's coefficients, the three weights of its nearest surface point, to weights over the faces about
/// it that sum to 1 and give the point itself, off the surface as much as on it, so that the point moves with the
/// skin about it. The weights change by the least amount that does so. A point that is not finite, or whose list is
/// empty, keeps its list. Throws when a face or a list names a vertex that does not exist.
void reachOffTheSurface(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                        const std::vector<cv::Point3f>& points, DecompositionCoeffs& coeffs);

/// The scene nodes root, mesh, skeleton, then the joints chest, neck, head, eyeLeft, eyeRight, and four bone
/// indices and weights per head vertex (bones count the joints in that order). The levels come from template
/// vertices 2309 (head) and 2477 (chest), measured with the head tilted 0.4 rad about x; each eyeball is a
/// component of 840 faces, the left one at x > 0. Throws for a template without those vertices, levels out of
/// order, no vertex at the neck, or not exactly one eyeball a side.
void computeSkeleton(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     const std::vector<cv::Point3f>& templateVertices, std::vector<Node>& nodes,
                     std::vector<cv::Vec4i>& bonesIndices, std::vector<cv::Vec4f>& bonesWeights);

} // namespace vendrill
