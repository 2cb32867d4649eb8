#include "base/StoredRecords.h"

#include "base/Gzip.h"
#include "base/WholeFile.h"

#include <stdexcept>

namespace vendrill {

std::optional<std::string> unparsableRecordText(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return "it is not text";
    constexpr std::string_view blank = " \t\r";
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || text[start] == '{' || text[start] == '<')
        return std::nullopt; // empty, JSON or XML
    // Directives come before a document, each document's first line of content (no comment) starts in the first
    // column, a document marker stands alone, and after a document's end ("...") the next one starts with "---".
    bool inDocument = false, documentStart = true, ended = false;
    for (size_t begin = 0; begin < text.size();) {
        const size_t end = std::min(text.find('\n', begin), text.size());
        const std::string_view line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line.starts_with("---") || line.starts_with("...")) {
            if (line.find_first_not_of(blank, 3) != std::string_view::npos)
                return "it has a damaged document marker";
            inDocument = line[0] == '-';
            ended = line[0] == '.';
            documentStart = true;
            continue;
        }
        if (line.starts_with('%')) {
            if (inDocument)
                return "it has a directive inside a document";
            continue;
        }
        const size_t first = line.find_first_not_of(blank);
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        if (ended)
            return "it has content after the end of a document";
        if (documentStart && first != 0)
            return "its first key is indented";
        inDocument = true;
        documentStart = false;
    }
    return std::nullopt;
}

cv::FileStorage openRecordForReading(const std::string& path)
{
    const std::optional<std::string> bytes = tryReadFile(path);
    if (!bytes)
        return {};
    // OpenCV reads a ".gz" record through zlib, so its text is what the parser sees.
    std::string inflated;
    if (path.ends_with(".gz") && !gzipInflate(*bytes, inflated))
        throw std::runtime_error("cannot parse " + path + ": it is not gzip data");
    if (const auto problem = unparsableRecordText(path.ends_with(".gz") ? inflated : *bytes))
        throw std::runtime_error("cannot parse " + path + ": " + *problem);
    return cv::FileStorage(path, cv::FileStorage::READ);
}

} // namespace vendrill
