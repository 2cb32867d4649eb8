#pragma once

// The small JSON file functions of the library, for hosts built with the same toolchain and jsoncpp.

#include <json/value.h>

#include <string>

#ifndef TARNWICK_CXX_API
#define TARNWICK_CXX_API __attribute__((visibility("default")))
#endif

namespace tarnwick {

/// The document of the file as the parser (comments accepted) made it, whether or not it parsed whole; a null value
/// when the file cannot be opened. Logs nothing.
TARNWICK_CXX_API Json::Value readJsonFile(std::string path);

/// Writes the value in the indented form, replacing the file whole: a failed write leaves the old file as it was and
/// logs "cannot open JSON file for writing " with the path.
TARNWICK_CXX_API void writeJsonFile(std::string path, const Json::Value& value);

} // namespace tarnwick
