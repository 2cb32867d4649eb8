#pragma once

// The inside of the mouth stays behind the skin on every fitted head. The fit pulls the visible skin of the template
// onto the predicted head and carries that change onto the rest through the lips: the mouth's inside then moves as the
// lips do, and where the head's jaw is narrower or lower than the template's, its back came out through the skin under
// the jaw angle, and the tongue's root after it. Here the inside and the tongue move as the visible skin around them
// moved, weighted by closeness; next to the lips they keep the place the lips gave them, so that the mouth's opening
// stays as it is. The teeth keep the lips' placement: they lie near the lips, and the mouth's shapes keep them behind
// the lips as they stand.

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace vendrill {

/// Within this distance of the mouth's rim the inside keeps the lips' placement, fading into the skin's beyond, metres.
inline constexpr float mouthRimBlend = 0.015f;
/// How far around its nearest visible skin a vertex of the inside looks for the skin it follows, metres.
inline constexpr float mouthInsideReach = 0.01f;

/// The fit template's skin the fit leaves out (weight 0) in the piece that holds the inner lip points (face points 60
/// to 67), less its rim: those of its vertices that share a face with weighted skin. Empty when no such piece lies
/// within a centimetre of those points.
std::vector<size_t> mouthInsideVertices(const std::vector<cv::Point3f>& fitVertices,
                                        const std::vector<std::vector<size_t>>& fitFaces,
                                        const std::vector<float>& fitWeights,
                                        const std::vector<cv::Point3f>& templateLandmarks);

/// Moves the mouth's inside and the tongue (the part of the mouth, see `mouthPartVertices`, that reaches deepest) of
/// the fitted template (`fitted`, the full template's vertices after the fit, whose first vertices are the fit
/// template's; `faces` are the full template's) as the fit moved the weighted skin around them, from the template as
/// loaded (`asLoaded`, same order); the similarity between the two is taken out first.
void carryMouthInside(const std::vector<cv::Point3f>& asLoaded, const std::vector<std::vector<size_t>>& faces,
                      const std::vector<std::vector<size_t>>& fitFaces, const std::vector<float>& fitWeights,
                      const std::vector<cv::Point3f>& templateLandmarks, std::vector<cv::Point3f>& fitted);

} // namespace vendrill
