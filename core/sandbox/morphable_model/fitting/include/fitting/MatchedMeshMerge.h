#pragma once
// Merging the fitted template region into the predicted head: the template region replaces the part of the head
// within 3 mm of it, the rest of the head is stitched to its inner boundary, and the head's colours under the region
// are baked into the template's texture layout, beside the head's own texture in one atlas.
#include "core/Mesh.h"

#include <utility>
#include <vector>

class LipsInfoComputer;

/// The boundary edges of the faces (pairs that one face alone holds), each oriented against that face's winding, in
/// the order of their sorted vertex pairs, and a flag per vertex on them.
void findBoundary(const std::vector<std::vector<size_t>>& faces, size_t verticesCount,
                  std::vector<bool>& boundaryVertices, std::vector<std::pair<size_t, size_t>>& boundaryEdges);

/// Splits a textured triangle mesh along the line where its distance to `referenceMesh` equals `threshold`. Both
/// parts index `vertices`: the mesh's vertices followed by the new vertices on the cut. Cut faces keep their winding.
void cutMatchedMesh(const vendrill::Mesh& mesh, const vendrill::Mesh& referenceMesh, std::vector<cv::Point3f>& vertices,
                    std::vector<std::vector<size_t>>& nearFaces, std::vector<std::vector<cv::Point2d>>& nearUvMapping,
                    std::vector<std::vector<size_t>>& farFaces, std::vector<std::vector<cv::Point2d>>& farUvMapping,
                    float threshold);

/// `mesh` (the template region with its texture layout) becomes the merged avatar mesh; `targetMesh` (the head) is
/// reduced to its part near the region. `templateMask` is single-channel 8-bit and `ambientOcclusionsMask` has the
/// size and type of `mesh`'s texture. A head without a far boundary long enough to stitch to is merged unstitched,
/// with a warning. A given `lipsInfoComputer` measures the lips on the baked texture, under `templateMask`.
/// `headBand`, when given, is the band of the head's texture whose left and right edges meet round the back of the
/// head (texture pixels): a template face that lies across that seam takes its colours from both ends of the band
/// rather than from everything between them.
void mergeAndTransferTexture(vendrill::Mesh& mesh, const vendrill::Mesh& templateMesh, vendrill::Mesh& targetMesh,
                             const cv::Mat& templateMask, const cv::Mat& ambientOcclusionsMask,
                             LipsInfoComputer* lipsInfoComputer = nullptr, const cv::Rect* headBand = nullptr);
