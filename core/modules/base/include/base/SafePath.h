#pragma once

#include <string>
#include <string_view>

namespace vendrill {

/// Whether a name from outside stays inside the folder it is joined to: not empty, not absolute, no NUL and no ".."
/// component. Inner separators are legal.
bool isSafeRelativePath(std::string_view path);

/// Whether the name is exactly one entry of a folder: safe, without a separator, and not ".".
bool isSafeFileName(std::string_view name);

} // namespace vendrill
