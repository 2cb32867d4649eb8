/*
 * Carries text, JSON, images and model bytes between memory and files for the format sources.
 * Writers compose the whole content in memory first and then hand it to writeFileAtomically, so a
 * failure while encoding or enciphering leaves the target untouched. Parsers work on string views
 * cut from the caller's text, which has to outlive them. The JSON helpers log and report failure
 * by their result, while the image, stream and model helpers throw.
 */
#include "Common.h"

#include "base/Check.h"
#include "base/Strings.h"
#include "base/WholeFile.h"
#include "resource_system/Cipher.h"

#include <json/reader.h>
#include <json/writer.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vendrill::io_detail {

std::string trimmed(std::string_view text)
{
    return trimString(std::string(text), " \t\r\n");
}

std::string afterLastSpace(std::string_view line)
{
    const size_t space = line.rfind(' ');
    return std::string(space == std::string_view::npos ? line : line.substr(space + 1));
}

void writeImageFile(const std::string& path, const cv::Mat& image)
{
    const size_t dot = path.rfind('.');
    // A separator after the last dot means that the dot belongs to a folder: "set.1/skin" has no
    // extension, "set.1/skin.png" has ".png".
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos)
        throw std::runtime_error("Texture file name without an image extension: " + path);
    std::vector<uchar> bytes;
    bool encoded = false;
    try {
        encoded = !image.empty() && cv::imencode(path.substr(dot), image, bytes);
    } catch (const cv::Exception& error) {
        throw std::runtime_error("Cannot encode texture " + path + ": " + error.what());
    }
    if (!encoded)
        throw std::runtime_error("Cannot encode texture " + path);
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Json::Value> readJsonObject(const std::string& path)
{
    std::ifstream file(path);
    if (!file.is_open()) {
        LOG(ERROR) << "Cannot open the file " << path;
        return std::nullopt;
    }
    Json::CharReaderBuilder builder;
    Json::Value document;
    std::string errors;
    // A file that parses but holds an array or a plain value at the top is refused too, since
    // callers set and look up keys on the result.
    if (!Json::parseFromStream(builder, file, &document, &errors) || !document.isObject()) {
        LOG(ERROR) << "Cannot parse " << path;
        LOG(ERROR) << "error: " << errors;
        return std::nullopt;
    }
    return document;
}

bool writeCompactJson(const std::string& path, const Json::Value& document)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    try {
        writeFileAtomically(path, Json::writeString(builder, document) + "\n");
    } catch (const std::exception& e) {
        LOG(ERROR) << "Cannot open the file " << path << ": " << e.what();
        return false;
    }
    return true;
}

cv::Rect faceRectIn(const cv::FileStorage& record)
{
    cv::FileNode node = record["face"];
    // An empty root has no first entry to dereference, so it is tested first; the node then stays
    // empty and the result is an empty rectangle.
    if (node.empty() && !record.root().empty())
        node = *record.root().begin();
    std::vector<int> values;
    if (node.isSeq())
        node >> values;
    return values.size() == 4 ? cv::Rect(values[0], values[1], values[2], values[3]) : cv::Rect();
}

std::string readWholeStream(std::istream& stream, const std::string& source)
{
    std::ostringstream bytes;
    if (stream.good())
        bytes << stream.rdbuf();
    if (stream.bad())
        throw std::runtime_error("Cannot read " + source);
    return std::move(bytes).str();
}

std::vector<std::string_view> splitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    constexpr std::string_view blanks = " \t\r";
    for (size_t begin = line.find_first_not_of(blanks); begin != std::string_view::npos;) {
        // The search gives npos for a word that reaches the end of the line, and std::min turns
        // that into the line's length. "f 1  2" gives "f", "1" and "2", with no empty word for the
        // double space.
        const size_t end = std::min(line.find_first_of(blanks, begin), line.size());
        words.push_back(line.substr(begin, end - begin));
        begin = line.find_first_not_of(blanks, end);
    }
    return words;
}

bool LineCursor::next(std::string_view& line)
{
    if (rest_.empty())
        return false;
    const size_t end = rest_.find('\n');
    line = rest_.substr(0, end);
    // The line feed is dropped with its line, so "a\r\n\nb\n" yields "a", "" and "b", with no
    // extra empty line after the last feed.
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    ++lineNumber_;
    return true;
}

void writeModelFile(const std::string& path, std::string_view bytes, bool needEncryption)
{
    if (!needEncryption)
        return writeFileAtomically(path, bytes);
    // The cipher call takes its length as an int; this bound, 2147483631 bytes, is tested before
    // the cast below, which could otherwise overflow.
    if (bytes.size() > size_t{INT32_MAX - 16})
        throw std::runtime_error("Cannot encipher " + path + ": too large");
    std::vector<unsigned char> cipherText;
    encryptSymmetric(bytes.data(), static_cast<int>(bytes.size()), cipherText);
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(cipherText.data()), cipherText.size()));
}

void appendNumber(std::string& text, double value)
{
    char digits[32];
    // Ten significant digits with sign, point and exponent stay well within 32 characters, so the
    // result's error code needs no test. Unlike printf, to_chars ignores the locale: 1.0 / 3 gives
    // 0.3333333333 with a point everywhere.
    const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 10);
    text.append(digits, result.ptr);
}

std::vector<cv::Point3f> pointsFromFlat(const std::vector<float>& flat)
{
    CHECK_EQ(flat.size() % 3, 0u) << "Flat vertex lists hold x, y, z per vertex";
    std::vector<cv::Point3f> points(flat.size() / 3);
    for (size_t i = 0; i < points.size(); ++i)
        points[i] = cv::Point3f(flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]);
    return points;
}

std::vector<std::vector<cv::Point2d>> uvFromFlat(const std::vector<float>& uv, size_t facesCount)
{
    // Each face takes six floats, two per corner, so corner 1 of face 2 reads entries 14 and 15.
    // The check keeps those reads inside the list.
    CHECK_EQ(uv.size(), 6 * facesCount) << "Flat texture lists hold six floats per triangle";
    std::vector<std::vector<cv::Point2d>> mapping(facesCount);
    for (size_t face = 0; face < facesCount; ++face)
        for (size_t corner = 0; corner < 3; ++corner)
            mapping[face].emplace_back(uv[6 * face + 2 * corner], uv[6 * face + 2 * corner + 1]);
    return mapping;
}

std::string decipherModelFile(const std::string& cipherText, const std::string& path)
{
    if (cipherText.size() > size_t{INT32_MAX})
        throw std::runtime_error("Cannot decipher " + path + ": too large");
    std::string plain;
    decryptSymmetric(cipherText.data(), static_cast<int>(cipherText.size()), plain);
    return plain;
}

} // namespace vendrill::io_detail
