#pragma once

// The lips and cheeks stay in front of the teeth in every mouth shape. The shapes are made for the template and
// carried onto each head, and a smile that draws the upper lip back over the head's teeth, alone or with the jaw
// open, can take the skin behind them: the teeth then show through the lip. Here every skin vertex that lies in
// front of the teeth or the tongue in the neutral head is kept a little in front of them in each shape, alone and
// together with the open jaw; the push is spread over the skin around it.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vendrill {

/// Clearance kept between the skin and the teeth, metres.
inline constexpr float lipClearance = 0.002f;

/// The vertices of the mouth's parts: every piece of the mesh but the largest (the skin) and the eyeballs (pieces of
/// 840 faces).
std::vector<bool> mouthPartVertices(size_t verticesCount, const std::vector<std::vector<size_t>>& faces);

/// `shapes` hold one offset per vertex each. `open`, when not empty, is the open jaw's shape, with which each shape
/// is also checked; a shape named "jawOpen" is checked alone and is then the open jaw for the shapes after it.
void keepLipsBeforeTeeth(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                         const std::vector<std::string>& names, std::vector<std::vector<cv::Point3f>>& shapes,
                         std::vector<cv::Point3f>& open);

} // namespace vendrill
