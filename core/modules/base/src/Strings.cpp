/*
 * Small string helpers that return new values and leave their arguments untouched. Both
 * splitString overloads share one template for narrow and wide text, and character sets are given
 * as plain strings in which each character counts by itself.
 */
#include "base/Strings.h"

#include <cctype>
#include <cstring>
#include <cwchar>

namespace vendrill {
namespace {

/// Splits the text up to its first NUL, the way the re-entrant tokenisers do.
template <typename Char>
std::vector<std::basic_string<Char>> tokenise(const std::basic_string<Char>& text,
                                              const std::basic_string<Char>& delimiters)
{
    using View = std::basic_string_view<Char>;
    const View whole(text.c_str());
    std::vector<std::basic_string<Char>> pieces;
    // Without delimiters the text is one piece, and an empty text gives no pieces.
    if (delimiters.empty()) {
        if (!whole.empty())
            pieces.emplace_back(whole);
        return pieces;
    }
    const View separators(delimiters.c_str());
    // Skipping whole runs of delimiters means no empty pieces: ",a,,b," split at "," gives "a" and
    // "b".
    size_t begin = whole.find_first_not_of(separators);
    while (begin != View::npos) {
        const size_t end = std::min(whole.find_first_of(separators, begin), whole.size());
        pieces.emplace_back(whole.substr(begin, end - begin));
        begin = whole.find_first_not_of(separators, end);
    }
    return pieces;
}

} // namespace

std::string trimString(const std::string& str, const std::string& chars)
{
    if (chars.empty())
        return str;
    const size_t first = str.find_first_not_of(chars);
    if (first == std::string::npos)
        return {};
    // A kept character exists at this point, so the last position is valid: "  ab " trimmed of
    // spaces has first 2 and last 3, hence length 2.
    return str.substr(first, str.find_last_not_of(chars) - first + 1);
}

bool startsWith(const std::string& str, const std::string& prefix)
{
    return std::string_view(str).starts_with(prefix);
}

bool endsWith(const std::string& str, const std::string& suffix)
{
    return std::string_view(str).ends_with(suffix);
}

bool contains(const std::string& str, const std::string& sub)
{
    return str.find(sub) != std::string::npos;
}

std::string toUpper(const std::string& str)
{
    std::string upper = str;
    // std::toupper is undefined for negative values other than EOF, so bytes above 127 must pass
    // through unsigned char. It works byte by byte.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

std::vector<std::string> splitString(const std::string& text, const std::string& delimiters)
{
    return tokenise(text, delimiters);
}

std::vector<std::wstring> splitString(const std::wstring& text, const std::wstring& delimiters)
{
    return tokenise(text, delimiters);
}

} // namespace vendrill
