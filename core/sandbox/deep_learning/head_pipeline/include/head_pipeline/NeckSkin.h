#pragma once

// The neck below the jaw takes one even skin colour. The head network colours the neck's cells from the places of the
// photo it samples, and a photo shows little of a neck: its cells repeat the chin's colours straight down, each
// column its own, in bands. The face's skin colour replaces them below the jaw line, fading in over a short ramp so
// that the chin keeps its own colours down to its outline.

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace vendrill {

/// Metres below the jaw line over which the skin colour fades in.
inline constexpr float neckRamp = 0.015f;

/// Heights (growing downwards) on the head grid's front column: its nose tip, where it reaches farthest forward, and
/// the chin, where below the nose it first turns under in a run of rows that step towards the axis rather than down
/// (level, or rising towards the throat). A grid whose profile does not turn under takes `chinPoint`, the height of
/// the face's chin point, when that lies between 2 and 15 cm below the nose. NaN where there is none.
struct FaceHeights {
    float nose = NAN;
    float chin = NAN;
    bool chinFromPoint = false;
    bool found() const { return std::isfinite(nose) && std::isfinite(chin) && chin > nose; }
};
FaceHeights frontProfileHeights(const cv::Mat& geometryMap, float chinPoint = NAN);

/// How much each cell of the head grid (`geometryMap`: theta, height growing downwards, radius per cell) belongs to
/// the neck, 0 to 1. `jaw` holds the 17 face outline landmarks in the grid's frame; a lost one (NaN) is passed over.
/// The neck's upper edge follows the jaw line's lowest point at each angle and turns to the chin's height round the
/// back. The chin is its landmark where that lies near the face's middle and, when the grid has a chin of its own
/// (`frontProfileHeights`), within a centimetre of it; else the grid's chin. With neither, nothing is neck.
cv::Mat neckWeights(const cv::Mat& geometryMap, const std::vector<cv::Point3f>& jaw, float ramp = neckRamp);

/// The colour of the cheeks in the head texture, whose grid image lies at `gridRect`: the geometric median of the
/// cells beside the nose and the mouth, from the nose tip down to the mouth (`face`). NaN without a face, or with too
/// few cells.
cv::Scalar cheekColour(const cv::Mat& texture, const cv::Rect& gridRect, const cv::Mat& geometryMap,
                       const FaceHeights& face);

/// Blends `skin` into the head texture by the cells' `weights`: over the grid image at `gridRect` (whole blocks of
/// texels a cell), the wrap strips beside it (each `gridRect.x` wide) and the two bands below it (each as tall as the
/// band above, `gridRect.y`), whose rows take the grid's last row.
void paintNeckSkin(cv::Mat& texture, const cv::Rect& gridRect, const cv::Mat& weights, const cv::Scalar& skin);

} // namespace vendrill
