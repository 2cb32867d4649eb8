#pragma once

#include <string>

namespace vendrill {

/// Compresses into one gzip stream. On failure logs the zlib error, returns false and leaves `out` as it was.
bool gzipDeflate(const std::string& plain, std::string& out);

/// Inflates gzip data: one stream, or several one after the other as gzip writes them. True only when every stream
/// ran to its end (and for empty input, which gives empty output); truncated, damaged or non-gzip data gives false
/// and an empty `out`.
bool gzipInflate(const std::string& compressed, std::string& out);

} // namespace vendrill
