/*
 * Keeps small values beside a dataset: single members of a JSON object, a volume size and a face
 * rectangle. An import answers a failure with a default value, an export with false. JSON values
 * pass through a convert overload on the way in and a toJson overload on the way out, both picked
 * by the value's C++ type. The volume size and the face go through cv::FileStorage instead, whose
 * exceptions are caught here and logged.
 */
#include "io/DatasetSideFiles.h"

#include "Common.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/StoredRecords.h"

#include <json/json.h>
#include <opencv2/core.hpp>

#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace vendrill {
namespace {

/// The document of `path`, or nothing after an error line when the file cannot be read or parsed.
std::optional<Json::Value> readDocument(const std::string& path)
{
    std::ifstream file(path);
    if (!file.is_open()) {
        LOG(ERROR) << "Cannot open the file " << path;
        return std::nullopt;
    }
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    Json::Value document;
    std::string errors;
    if (!Json::parseFromStream(builder, file, &document, &errors)) {
        LOG(ERROR) << "Cannot parse " << path << "       error: " << errors;
        return std::nullopt;
    }
    return document;
}

// Each conversion gives nothing where the value has the wrong kind.
std::optional<std::string> convert(const Json::Value& v, const std::string*)
{
    // A null member counts as present and becomes an empty string, so importFromJson then returns
    // that and not the caller's default. The bool, float and int overloads likewise turn null into
    // false or zero.
    if (v.isNull())
        return std::string();
    if (v.isString())
        return v.asString();
    if (v.isBool())
        return std::string(v.asBool() ? "true" : "false");
    if (v.isNumeric())
        return v.asString();
    return std::nullopt;
}

std::optional<bool> convert(const Json::Value& v, const bool*)
{
    if (v.isNull() || v.isBool() || v.isNumeric())
        return v.asBool();
    return std::nullopt;
}

std::optional<float> convert(const Json::Value& v, const float*)
{
    if (v.isNull() || v.isBool() || v.isNumeric())
        return v.asFloat();
    return std::nullopt;
}

std::optional<int> convert(const Json::Value& v, const int*)
{
    if (v.isNull() || v.isBool() || v.isInt())
        return v.asInt();
    // jsoncpp's isInt accepts only whole numbers, so fractions arrive here and are truncated: 2.9
    // gives 2. The range test comes first because asInt fails on a number that does not fit, such
    // as 3e9, which gives nothing instead.
    if (v.isDouble() && v.asDouble() >= std::numeric_limits<int>::min() &&
        v.asDouble() <= std::numeric_limits<int>::max())
        return v.asInt();
    return std::nullopt;
}

std::optional<std::vector<std::string>> convert(const Json::Value& v, const std::vector<std::string>*)
{
    if (!v.isArray()) {
        LOG(ERROR) << "Check failed: jsonValue.isArray() ";
        return std::nullopt;
    }
    std::vector<std::string> list;
    for (const Json::Value& element : v) {
        // The list ends at the first null or empty container: ["a", null, "b"] gives just "a". The
        // test has to precede the conversion, which would turn null into an empty string. A filled
        // array or object is different, as it rejects the whole list.
        if (element.isNull() || ((element.isArray() || element.isObject()) && element.empty()))
            break;
        auto text = convert(element, static_cast<const std::string*>(nullptr));
        if (!text)
            return std::nullopt;
        list.push_back(*text);
    }
    return list;
}

Json::Value toJson(const std::string& value)
{
    return value;
}
Json::Value toJson(bool value)
{
    return value;
}
Json::Value toJson(float value)
{
    return static_cast<double>(value);
}
Json::Value toJson(int value)
{
    return value;
}

} // namespace

template <class T>
void importFromJson(const std::string& path, const std::string& key, T& value, const T& defaultValue)
{
    // The default is stored first, so each early exit below leaves a defined value. A missing key
    // ends there without a message, while an unreadable file is logged by readDocument.
    value = defaultValue;
    const std::optional<Json::Value> document = readDocument(path);
    if (!document || !document->isObject() || !document->isMember(key))
        return;
    if (auto converted = convert((*document)[key], static_cast<const T*>(nullptr)))
        value = std::move(*converted);
}

// Replaces one member and keeps the others by reading the whole document, changing it and writing
// it back.
template <class T>
bool exportToJson(const std::string& path, const std::string& key, const T& value)
{
    Json::Value document(Json::objectValue);
    // A file that does not open counts as absent and starts a new object. One that opens but holds
    // no JSON object is left untouched, so its content is not overwritten by a single key.
    if (std::ifstream(path).is_open()) {
        std::optional<Json::Value> read = readDocument(path);
        if (!read || !read->isObject()) {
            LOG(ERROR) << "Not writing \"" << key << "\": " << path << " does not hold a JSON object";
            return false;
        }
        document = std::move(*read);
    }
    document[key] = toJson(value);
    return io_detail::writeCompactJson(path, document);
}

// The template bodies live in this source file, so other sources can link only against the types
// listed here. A new type needs its line and a convert overload to be imported, or a toJson
// overload to be exported.
template void importFromJson(const std::string&, const std::string&, std::string&, const std::string&);
template void importFromJson(const std::string&, const std::string&, bool&, const bool&);
template void importFromJson(const std::string&, const std::string&, float&, const float&);
template void importFromJson(const std::string&, const std::string&, int&, const int&);
template void importFromJson(const std::string&, const std::string&, std::vector<std::string>&,
                             const std::vector<std::string>&);
template bool exportToJson(const std::string&, const std::string&, const std::string&);
template bool exportToJson(const std::string&, const std::string&, const bool&);
template bool exportToJson(const std::string&, const std::string&, const float&);
template bool exportToJson(const std::string&, const std::string&, const int&);

cv::Vec3f importVolumeSizeFromFilename(const std::string& path)
{
    const cv::Vec3f fallback(1, 1, 1);
    try {
        cv::FileStorage fs = vendrill::openRecordForReading(path);
        if (!fs.isOpened()) {
            LOG(ERROR) << "Cannot import volume size";
            return fallback;
        }
        const cv::FileNode node = fs["volume_size"];
        // A single real number describes a cube: 2.5 gives (2.5, 2.5, 2.5).
        if (node.isReal()) {
            const float v = static_cast<float>(static_cast<double>(node));
            return {v, v, v};
        }
        if (node.isSeq()) {
            std::vector<float> values;
            node >> values;
            // A sequence of the wrong length gives zeros, which a caller can tell from the (1, 1,
            // 1) returned when nothing could be read.
            return values.size() == 3 ? cv::Vec3f(values[0], values[1], values[2]) : cv::Vec3f(0, 0, 0);
        }
        LOG(ERROR) << "unknown format of volume size";
    } catch (const std::exception& e) {
        LOG(ERROR) << "Cannot import volume size from " << path << ": " << e.what();
    }
    return fallback;
}

cv::Vec3f importVolumeSize(const std::string& folder)
{
    return importVolumeSizeFromFilename(folder.empty() ? filenames::volumeSizeFilename
                                                       : folder + "/" + filenames::volumeSizeFilename);
}

bool exportVolumeSize(const std::string& path, const cv::Vec3f& size)
{
    try {
        cv::FileStorage fs(path, cv::FileStorage::WRITE);
        if (!fs.isOpened()) {
            LOG(ERROR) << "Cannot write volume size to " << path;
            return false;
        }
        // "[:" opens a compact one-line sequence. All three numbers are written even when equal,
        // so importVolumeSizeFromFilename reads the result through its sequence branch.
        fs << "volume_size"
           << "[:" << size[0] << size[1] << size[2] << "]";
        // Closing inside the try lets an exception raised while the file is being finished still
        // turn into false.
        fs.release();
    } catch (const cv::Exception& e) {
        LOG(ERROR) << "Cannot write volume size to " << path << ": " << e.what();
        return false;
    }
    return true;
}

cv::Rect importOnlineFace(const std::string& folder)
{
    // An empty folder gives the bare file name, which resolves against the working directory.
    const std::string path =
        folder.empty() ? filenames::onlineFaceFilename : folder + "/" + filenames::onlineFaceFilename;
    try {
        cv::FileStorage fs = vendrill::openRecordForReading(path);
        if (fs.isOpened())
            return io_detail::faceRectIn(fs);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Cannot import online face from " << path << ": " << e.what();
        return {};
    }
    LOG(ERROR) << "Cannot import online face from " << path;
    return {};
}

} // namespace vendrill
