#pragma once

#include "config/PipelineSubtypes.h"

#include <cstddef>
#include <utility>
#include <vector>

/// Replaces `edges` by the subtype's extra template edges (vertex index pairs that the template deformation adds to
/// the neighbourhoods it builds from the faces). A subtype without a table leaves `edges` as it was.
void fillAdditionalEdges(std::vector<std::pair<size_t, size_t>>& edges, AnimatedFacePipelineSubtype subtype);
