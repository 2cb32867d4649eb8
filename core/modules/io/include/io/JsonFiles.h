#pragma once

// The small JSON documents of an avatar folder: lists of what was written, coefficients, the model information.

#include <json/value.h>

#include <string>
#include <string_view>

namespace vendrill {

/// How a document stands in its file: jsoncpp's styled form indented by three spaces, or all on one line.
enum class JsonLayout { indented, oneLine };

/// Writes the document atomically, without a final line feed. When that fails, logs `failureText` followed by the
/// path at error level and throws on; the old file stays as it was.
void writeJsonDocument(const std::string& path, const Json::Value& document, JsonLayout layout,
                       std::string_view failureText);

} // namespace vendrill
