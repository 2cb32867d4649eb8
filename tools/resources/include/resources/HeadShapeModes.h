#pragma once

// The head's shape modes on the head grid, made from the open body's morph targets of the face and the head.

#include "head_pipeline/HeadShape.h"
#include "resources/HeadNetworks.h"
#include "resources/OpenBody.h"

#include <string>
#include <vector>

namespace vendrill::resources {

/// The targets whose spread the modes take: the head's shape, chin, cheeks, nose, mouth, eyes, brows and forehead,
/// and the adult race targets; not the ears, the neck, nor the head's shifts and turns, which a photo cannot tell
/// from the camera's.
std::vector<std::string> headShapeTargets(const OpenBody& body);

/// The `count` principal modes of the targets' changes of the head (each target drawn with the spread that training
/// heads draw it with), each scaled to one standard deviation, carried to the mean head's grid cells and to its face
/// points.
HeadShapeModes buildHeadShapeModes(const OpenBody& body, const HeadGrid& meanGrid, int count);

} // namespace vendrill::resources
