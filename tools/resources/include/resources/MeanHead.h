#pragma once

// The head grid of the open body's mean head: its skin cast onto the 256 x 256 cylinder grid, and for every cell the
// place in an aligned head crop whose colour it shows.

#include "resources/HeadNetworks.h"
#include "resources/OpenBody.h"

#include <array>
#include <vector>

namespace vendrill::resources {

/// Where the features of a head lie in the grid frame, metres.
struct HeadFeatures {
    cv::Point3f leftEye, rightEye; ///< eyeball centres; left is the subject's, at +x
    cv::Point3f noseTip;
    cv::Point3f chin; ///< lowest point of the chin on the symmetry plane
};

/// Features of the open body's head in the grid frame: the nose tip at height 0.012, 0.115 in front of the axis.
HeadFeatures meanHeadFeatures(const OpenBody& body);

/// The mean head's skin (eyeballs close the lid openings) on the grid. Rays leave the axis, fanned up at the crown
/// and down under the chin, and the outermost hit is kept; rows are spaced so that the eyes lie at row 95, the nose
/// tip at row 120 and the chin at row 165, and the last row is level at height 0.21.
HeadGrid meanHeadGrid(const OpenBody& body);

/// The same for a morph of the open body: `vertices` holds one point per body vertex, head frame. The grid frame
/// follows the morph's own nose tip, and the rows its own eyes, nose tip and chin.
HeadFeatures headFeatures(const OpenBody& body, const std::vector<cv::Point3f>& vertices);
/// What covers the skin, such as hair: triangles over points in the head frame. Rays keep its outermost hit too.
struct HeadCover {
    std::vector<cv::Point3f> points;
    std::vector<std::array<int, 3>> triangles;
};
HeadGrid headGrid(const OpenBody& body, const std::vector<cv::Point3f>& vertices, const HeadCover& cover = {});
/// The morph's vertices moved into its grid frame.
std::vector<cv::Point3f> inGridFrame(const OpenBody& body, const std::vector<cv::Point3f>& vertices);
/// Other points (head frame) moved into the grid frame of the morph `vertices`.
std::vector<cv::Point3f> inGridFrame(const OpenBody& body, const std::vector<cv::Point3f>& vertices,
                                     const std::vector<cv::Point3f>& others);

/// Fills the grid's sample positions and blur: the part of the head that faces the photo's camera is seen where it
/// projects into the crop; the rest takes its colours along an outline well inside the head, blurred, so that no
/// position reaches past the head into the background.
void routeHeadSamples(HeadGrid& grid, const HeadFeatures& features);

} // namespace vendrill::resources
