/*
 * Finds the previous face again among new detections by the largest intersection over union. The
 * shared lengths along both axes give the intersection, and the best ratio has to reach the
 * threshold; otherwise the face is emptied, the score zeroed and false returned.
 */
#include "faces/TrackFace.h"

#include "base/Check.h"

#include <algorithm>

namespace vendrill {
namespace {

constexpr float negativeAreaTolerance = -0.0001f;
constexpr float smallestUnion = 0.0001f;

// Edges 0 to 10 and 6 to 20 share 4; intervals that touch or lie apart share 0.
float extent(int lowA, int highA, int lowB, int highB)
{
    const float lo = static_cast<float>(std::max(lowA, lowB));
    const float hi = static_cast<float>(std::min(highA, highB));
    return hi > lo ? hi - lo : 0.f;
}

} // namespace

bool trackFace(const cv::Rect& previousFace, const std::vector<cv::Rect>& faces, cv::Rect& face,
               const std::vector<float>* scores, float* score, float overlapThreshold)
{
    const auto lose = [&] {
        face = cv::Rect();
        if (score)
            *score = 0.f;
        return false;
    };
    if (faces.empty())
        return lose();
    CHECK(!scores || scores->size() == faces.size()) << "one score per face";
    float best = 0.f;
    size_t chosen = 0;
    for (size_t i = 0; i < faces.size(); ++i) {
        const cv::Rect& candidate = faces[i];
        const float width =
            extent(previousFace.x, previousFace.x + previousFace.width, candidate.x, candidate.x + candidate.width);
        const float height =
            extent(previousFace.y, previousFace.y + previousFace.height, candidate.y, candidate.y + candidate.height);
        const float inner = width > 0 && height > 0 ? height * width : 0.f;
        if (inner < negativeAreaTolerance) {
            LOG(ERROR) << "intersection area is negative: " << inner;
            continue;
        }
        // The shared area is in both products, so it is taken off once: two 10x10 faces 5 apart in
        // x share 50 of 150, an overlap of 1/3.
        const float unionArea =
            static_cast<float>(previousFace.width * previousFace.height + candidate.width * candidate.height) - inner;
        if (unionArea < smallestUnion) {
            LOG(ERROR) << "union area is too small: " << unionArea;
            continue;
        }
        const float overlap = inner / unionArea;
        // Strictly greater, so of equal overlaps the earlier face wins.
        if (overlap > best) {
            best = overlap;
            chosen = i;
        }
    }
    if (!(best >= overlapThreshold))
        return lose();
    face = faces[chosen];
    // Without a list of scores, *score keeps its value on success.
    if (scores && score)
        *score = (*scores)[chosen];
    return true;
}

} // namespace vendrill
