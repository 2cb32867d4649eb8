/*
 * Judges paths by their text alone, without touching the file system, and treats both slashes as
 * separators on every platform.
 */
#include "base/SafePath.h"

#include <algorithm>

namespace vendrill {
namespace {

constexpr std::string_view separators = "/\\";

} // namespace

bool isSafeRelativePath(std::string_view path)
{
    if (path.empty() || path.find_first_of(separators) == 0 || path.find('\0') != path.npos)
        return false;
    for (size_t begin = 0; begin < path.size();) {
        const size_t end = std::min(path.find_first_of(separators, begin), path.size());
        // Only a whole part counts: "a/../b" is refused, while "a..b" passes.
        if (path.substr(begin, end - begin) == "..")
            return false;
        begin = end + 1;
    }
    return true;
}

bool isSafeFileName(std::string_view name)
{
    return isSafeRelativePath(name) && name != "." && name.find_first_of(separators) == name.npos;
}

} // namespace vendrill
