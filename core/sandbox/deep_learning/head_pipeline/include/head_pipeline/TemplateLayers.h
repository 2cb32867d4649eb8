#pragma once

// The template's layers: each template vertex names the layer it belongs to in its weight (a number of 0 or more),
// or none (NaN); negative values take no part in the choice. The layer whose vertices lie closest to the predicted
// head, on average, is kept, and the faces that touch a lower layer are dropped, so that where the template could not
// follow the head (hair over the scalp, say) the head's own surface stays.

#include "core/Mesh.h"

#include <map>

namespace vendrill {

/// Each vertex's distance counts up to this much, so that a few stray vertices do not outweigh a layer.
inline constexpr float layerDistanceCap = 0.01f;

struct LayerScore {
    double sum = 0;
    size_t count = 0;
    /// Mean capped distance of the layer's vertices from the head, metres.
    float mean() const { return static_cast<float>(sum / static_cast<double>(count)); }
};

/// Scores of every layer of `layers` (one value per vertex of `templateVertices`) against the head mesh. A vertex
/// whose closest point on the head is not finite counts as `layerDistanceCap`.
std::map<float, LayerScore> scoreTemplateLayers(const std::vector<float>& layers,
                                                const std::vector<cv::Point3f>& templateVertices, const Mesh& head);

/// The layer with the smallest mean score; on a tie the lower layer. Throws when there is no layer.
float closestTemplateLayer(const std::map<float, LayerScore>& scores);

} // namespace vendrill
