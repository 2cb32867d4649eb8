#pragma once

#include <opencv2/core/types.hpp>

#include <vector>

namespace vendrill {
class Mesh;
}

/// Repairs the texture of a textured triangle mesh in place; the geometry does not change. Faces whose texture
/// coordinates leave the texture or repeat a corner, and faces with every corner on or below `plane` (a, b, c, d of
/// a x + b y + c z + d = 0), lose their texture. Good faces keep theirs exactly. Faces touching the bottom get a
/// planar layout in a square block (800 pixels with the bottom label, 100 without), every other broken face a
/// 16 x 16 tile in a frame added around the texture; blocks and tiles are painted from the colours of the nearby
/// good surface (estimated along the mesh for vertices without one) and the rest is smoothed. Throws when the uv
/// mapping does not have one entry per face; the mesh is unchanged then.
void inpainting(vendrill::Mesh& mesh, const cv::Vec4f& plane, bool placeBottomLabel);

/// The centre of the area the nonzero pixels of an 8-bit mask span; the mask's centre when it has none.
cv::Point findMaskCentroid(const cv::Mat& mask);

/// Replaces a square matrix of direct edge lengths (+infinity where there is no edge, 0 on the diagonal) by the
/// shortest path lengths; the lower triangle decides which edges exist.
void computeGraphDistanceMatrix(std::vector<std::vector<double>>& distances);
