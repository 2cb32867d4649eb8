#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vendrill {

/// The bytes of a file; nothing when it is missing, unreadable or a folder.
std::optional<std::string> tryReadFile(const std::string& path);

/// Throws `std::runtime_error` where `tryReadFile` gives nothing.
std::string readFile(const std::string& path);

enum class FileAccess { usual, ownerOnly };

/// Writes beside `path` and renames, so that a reader, or a kill, sees the old file or the whole new one.
/// Throws `std::runtime_error` on any failure and leaves the old file. The folder must exist.
void writeFileAtomically(const std::string& path, std::string_view bytes, FileAccess access = FileAccess::usual);

/// The same for content that `write` streams; nothing is written when it throws.
void writeFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write);

/// Whether a file name is that of the file such a write fills before it renames it: a write under way, or one that a
/// kill cut off.
bool isPartialWrite(std::string_view fileName);

} // namespace vendrill
