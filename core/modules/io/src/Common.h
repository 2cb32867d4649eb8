#pragma once

// Helpers shared by the format sources; not part of the interface.

#include <json/value.h>
#include <opencv2/core.hpp>

#include <charconv>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrill::io_detail {

/// A copy without spaces, tabs, carriage returns and line feeds at both ends.
std::string trimmed(std::string_view text);

/// The text after the last space of a line (the whole line when it has none).
std::string afterLastSpace(std::string_view line);

/// Encodes the image in the format of the name's extension and writes it atomically; throws on failure.
void writeImageFile(const std::string& path, const cv::Mat& image);

/// The JSON object of a file; nothing, after error lines, when it cannot be opened or holds no JSON object.
std::optional<Json::Value> readJsonObject(const std::string& path);

/// Writes the document on one line, and a line feed, atomically. False, after an error line, when it cannot.
bool writeCompactJson(const std::string& path, const Json::Value& document);

/// The face rectangle of an open record: its "face" entry, or the first entry of a record written under another
/// key. Empty where that entry is no list of four numbers.
cv::Rect faceRectIn(const cv::FileStorage& record);

/// The whole stream from its position on; throws when reading fails.
std::string readWholeStream(std::istream& stream, const std::string& source);

/// Splits at runs of spaces and tabs (and a trailing carriage return).
std::vector<std::string_view> splitWords(std::string_view line);

template <typename T>
std::optional<T> parseNumber(std::string_view text)
{
    T value{};
    const char* end = text.data() + text.size();
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

/// Walks a text line by line, of any length, each line without its line feed and trailing carriage return.
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : rest_(text) {}
    bool next(std::string_view& line);
    size_t lineNumber() const { return lineNumber_; }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
    size_t lineNumber_ = 0;
};

/// The plain bytes of an enciphered model file, under the current key; throws when they do not decipher.
std::string decipherModelFile(const std::string& cipherText, const std::string& path);

/// Writes a composed model file atomically, enciphered under the current key when asked; throws on failure.
void writeModelFile(const std::string& path, std::string_view bytes, bool needEncryption);

template <typename T>
void appendBinary(std::string& bytes, const T& value)
{
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

/// Appends the value as printf "%.10g" does.
void appendNumber(std::string& text, double value);

/// Points from x, y, z per vertex.
std::vector<cv::Point3f> pointsFromFlat(const std::vector<float>& flat);

/// Three texture points per face from six floats per face, unflipped.
std::vector<std::vector<cv::Point2d>> uvFromFlat(const std::vector<float>& uv, size_t facesCount);

} // namespace vendrill::io_detail
