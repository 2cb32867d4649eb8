#pragma once

#include "config/AnimatedFacePipelineParameters.h"
#include "tarnwick/records.h"

#include <string>

namespace tarnwick {

/// The name of a resource folder for a name as the resource queries give it: "\" becomes "/".
std::string resourceName(const char* name);

} // namespace tarnwick
