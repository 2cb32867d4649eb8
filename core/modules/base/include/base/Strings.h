#pragma once

// Text helpers on byte strings. Nothing here touches the file system.

#include <string>
#include <string_view>
#include <vector>

namespace vendrill {

/// Removes every leading and trailing character that occurs in the set `chars`.
std::string trimString(const std::string& str, const std::string& chars);

bool startsWith(const std::string& str, const std::string& prefix);
bool endsWith(const std::string& str, const std::string& suffix);
bool contains(const std::string& str, const std::string& sub);

/// Upper case byte by byte, under the current locale.
std::string toUpper(const std::string& str);

/// Splits at every character of `delimiters`. Runs of delimiters count as one and no piece is empty; a NUL inside
/// `text` ends it.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiters);
std::vector<std::wstring> splitString(const std::wstring& text, const std::wstring& delimiters);

} // namespace vendrill

/// Joins two or more parts with one '/' between each pair, and normalises nothing: an empty part or one that ends in
/// '/' gives a doubled '/', and an absolute part is an ordinary part.
template <typename... Parts>
requires(sizeof...(Parts) >= 2) std::string pathJoin(const Parts&... parts)
{
    std::string joined;
    ((joined.append(std::string_view(parts)) += '/'), ...);
    joined.pop_back();
    return joined;
}
