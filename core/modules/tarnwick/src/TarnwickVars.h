#pragma once

#include "tarnwick/tarnwick.h"

#include <map>
#include <string>

namespace tarnwick {

/// The process-wide state of the exported interface, created on first use. No lock: the exported functions are
/// called from one thread at a time.
struct TarnwickVars {
    std::map<TarnwickPipelineType, std::string> resourceRoots;
    bool advancedLogs = false;
    std::string logFilePath; ///< empty when none was given
};

TarnwickVars& vars();

} // namespace tarnwick
