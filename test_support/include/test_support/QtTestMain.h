#pragma once

#include <string>

/// The temporary home folder that the Qt test programs' main function made for this run; XDG_CONFIG_HOME,
/// XDG_DATA_HOME, XDG_CACHE_HOME and XDG_DOCUMENTS_DIR are its "config", "data", "cache" and "Documents", and
/// XDG_RUNTIME_DIR is its private "runtime".
const std::string& testHome();
