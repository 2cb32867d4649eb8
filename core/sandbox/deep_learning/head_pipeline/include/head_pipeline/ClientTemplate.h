#pragma once

// The client figure of the head: a small millimetre model with a flat back that carries a pocket, a logo plate and a
// label plate, and the geometry it is built with.

#include "core/Mesh.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vendrill {

/// Per vertex, nearWeight at `centre`, falling quadratically in distance to farWeight at `radius` and beyond.
void fillSimplificationWeights(const Mesh& mesh, std::vector<float>& weights, const cv::Point3f& centre,
                               float nearWeight, float farWeight, float radius);

/// On the flat cap that a plane cut left on the mesh (the faces whose flag is false), the largest rectangle of the
/// aspect of `size` that starts at the line y = baseY, grows away from it (downwards when `growDownward`), is centred
/// on the mesh's x extent and lies wholly on the cap, found on a raster of `rasterSize` cells along the longer side.
/// The rectangle, enlarged about its centre by growFactor (negative shrinks), comes back as a closed outline of
/// points about contourStep apart at z = contourZ, starting at its corner of smallest x and y towards larger x.
void findBoundingContour(const Mesh& mesh, const std::vector<bool>& faceFlags, const cv::Size& size,
                         std::vector<cv::Point3f>& contour, float contourStep, float contourZ, float baseY,
                         bool growDownward, float growFactor, int rasterSize);

/// Turns the centred head (y up, z towards the face, in metres) into the client figure: paints the subtype's
/// "logo.png" (8-bit BGRA) into `bottomTextureRect` and the label (at most three characters) into
/// `labelTextureRect`, which is narrowed to the drawn text (an empty label keeps it); cuts the chin and the back of
/// the head flat, sinks a pocket into the back and adds the logo and label plates beside it; then scales the figure
/// to 22 mm of height above the back cut with its lowest point at y = 0 and its back at z = 0. `referencePoint`, a
/// point on the front of the face, moves along. Throws when the logo or label does not fit or a cut fails.
void transformMeshForTressil(Mesh& mesh, const std::string& templateDir, const cv::Point2d& colorPoint,
                             const cv::Rect& bottomTextureRect, cv::Rect& labelTextureRect,
                             const std::string& bottomLabelText, const cv::Scalar& color, cv::Point3f& referencePoint);

} // namespace vendrill
