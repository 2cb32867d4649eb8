/*
 * Converts between JSON or text and the values the parameter classes hold: colours, sizes, mesh
 * formats, lists of resource names and named coefficients. The extract and load functions write
 * through a reference and leave the target alone when the input does not fit, so callers can set
 * defaults beforehand. Colours are stored blue first, and NaN marks one that was not set.
 */
#include "config/ConfigHelpers.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// NaN lies outside the range of real colours, so black (0, 0, 0) remains a valid set colour.
cv::Scalar notSetColor()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan, nan, nan};
}

// One NaN among the first components makes the colour not set. The count must not exceed 4, the
// length of a cv::Scalar.
bool isColorSet(const cv::Scalar& color, int components)
{
    for (int k = 0; k < components; ++k)
        if (std::isnan(color[k]))
            return false;
    return true;
}

// Keeps top-level names free of a leading separator while the loaders build names level by level.
std::string safePathJoin(const std::string& prefix, const std::string& name)
{
    return prefix.empty() ? name : pathJoin(prefix, name);
}

// Flattens nested objects into one map: {"nose": {"width": 0.5}} stores 0.5 under "nose" joined
// with "width". A repeated name overwrites the earlier value.
void loadCoeffs(const Json::Value& value, std::map<std::string, float>& coeffs, const std::string& prefix)
{
    if (value.empty())
        return;
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames())
            loadCoeffs(value[name], coeffs, safePathJoin(prefix, name));
    } else if (value.isConvertibleTo(Json::realValue)) {
        coeffs[prefix] = value.asFloat();
    }
}

// Collects the array entries at any object depth, each prefixed by the names of the objects above
// it. skipKey applies to the outermost object only, since the recursion does not pass it on.
void loadLists(const Json::Value& value, std::vector<std::string>& list, const std::string& prefix,
               const std::string& skipKey)
{
    if (value.empty())
        return;
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames())
            if (name != skipKey)
                loadLists(value[name], list, safePathJoin(prefix, name), {});
    } else if (value.isArray()) {
        // Numbers and booleans are added as their text; nested arrays and objects are skipped.
        for (const Json::Value& element : value)
            if (element.isConvertibleTo(Json::stringValue))
                list.push_back(safePathJoin(prefix, element.asString()));
    }
}

void extractColor(const Json::Value& value, cv::Scalar& color)
{
    float components[3] = {0, 0, 0};
    int counted = 0;
    if (value.isObject()) {
        const char* names[3] = {"blue", "green", "red"};
        for (int k = 0; k < 3; ++k) {
            // find does not insert, so it works on a const value and returns null when the name is
            // absent.
            const Json::Value* member = value.find(names[k], names[k] + std::strlen(names[k]));
            if (member && member->isConvertibleTo(Json::realValue)) {
                components[k] = member->asFloat();
                ++counted;
            }
        }
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
            if (value[i].isConvertibleTo(Json::realValue)) {
                // Elements past the third are counted but not stored, so an array of four numbers
                // reaches 4 and fails the test for exactly three.
                if (i < 3)
                    components[i] = value[i].asFloat();
                ++counted;
            }
    }
    if (counted == 3)
        color = cv::Scalar(components[0], components[1], components[2], 0);
}

// Both sides must be positive or size keeps its value. Each side is capped separately, so the
// aspect ratio can change: 5000x100 under a 4096x4096 maximum becomes 4096x100.
void extractSize(const Json::Value& value, cv::Size& size, const cv::Size& maximumSize)
{
    if (!value.isObject())
        return;
    auto positive = [&](const char* name, int& read) {
        const Json::Value* member = value.find(name, name + std::strlen(name));
        if (!member || !member->isConvertibleTo(Json::intValue) || member->asInt() <= 0)
            return false;
        read = member->asInt();
        return true;
    };
    int width = 0, height = 0;
    const bool hasHeight = positive("height", height);
    const bool hasWidth = positive("width", width);
    if (hasHeight && hasWidth)
        size = cv::Size(std::min(width, maximumSize.width), std::min(height, maximumSize.height));
}

// Reads six hex digits in red, green, blue order and stores them reversed: "FF8000" gives 255,
// 128, 0 and returns (0, 128, 255, 0). Empty text means not set and is not an error.
cv::Scalar hex2color(const std::string& colorString)
{
    if (colorString.empty())
        return notSetColor();
    try {
        CHECK(colorString.length() == 6);
        int channels[3];
        // Two hex digits cannot exceed 255; the clamp matters for a signed pair such as "-5",
        // which becomes 0.
        for (int k = 0; k < 3; ++k)
            channels[k] = std::clamp(std::stoi(colorString.substr(2 * k, 2), nullptr, 16), 0, 255);
        return cv::Scalar(channels[2], channels[1], channels[0], 0);
    } catch (...) {
        return notSetColor();
    }
}

std::string meshFormatToString(MeshFormat format)
{
    switch (format) {
    case MeshFormat::ply: return "ply";
    case MeshFormat::obj: return "obj";
    case MeshFormat::fbx: return "fbx";
    default: LOG(ERROR) << "Unknown mesh format: " << static_cast<int>(format); return {};
    }
}

// Matching is case-sensitive, so "PLY" gives unknown.
MeshFormat stringToMeshFormat(const std::string& text)
{
    if (text == "ply")
        return MeshFormat::ply;
    if (text == "obj")
        return MeshFormat::obj;
    if (text == "fbx")
        return MeshFormat::fbx;
    LOG(ERROR) << "Invalid mesh format string: " << text;
    return MeshFormat::unknown;
}

// Unlike meshFormatToString, which returns empty text, an unknown format still yields a usable
// name, that of the PLY file.
std::string getAvatarMeshFilename(MeshFormat format)
{
    switch (format) {
    case MeshFormat::ply: return filenames::avatarMeshFilename;
    case MeshFormat::obj: return filenames::avatarMeshOBJFilename;
    case MeshFormat::fbx: return filenames::avatarMeshFbxFilename;
    default:
        LOG(ERROR) << "Unknown mesh format: " << static_cast<int>(format) << ". PLY format will be used.";
        return filenames::avatarMeshFilename;
    }
}

std::string getFileExtensionForMeshFormat(MeshFormat format)
{
    return "." + meshFormatToString(format);
}
