#pragma once

#include "dnn/Net.h"

#include <string>

namespace vendrill::face_analysis {

/// The network held by a resource of the process-wide manager; a check failure names the resource when it holds none.
Net readNetworkResource(const std::string& name);

} // namespace vendrill::face_analysis
