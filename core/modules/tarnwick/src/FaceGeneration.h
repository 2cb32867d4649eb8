#pragma once

#include "config/AnimatedFacePipelineParameters.h"
#include "tarnwick/tarnwick.h"

#include <string>

namespace tarnwick {

/// The name of a resource folder for a name as the resource queries give it: "\" becomes "/".
std::string resourceName(const char* name);

/// Adds the record's haircuts to an avatar folder and keeps its "haircuts.json" complete: the haircuts listed before
/// stay, a haircut made again replaces its entry. Sets the record's mesh format, encryption and haircut-mesh flags
/// first. Returns 0, -102 without a mesh file, -103 without a folder. Throws when the transfer or the merge fails,
/// after putting the old list back.
int generateAdditionalHaircuts(AnimatedFacePipelineParameters& parameters, const char* avatarMeshFile,
                               const char* outputDir, TarnwickMeshFormat format, bool haircutsAsPointClouds);

} // namespace tarnwick
