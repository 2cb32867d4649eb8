/*
 * Reads what an avatar folder on disk already holds and hands it to the caller as plain records.
 * getAvatarModelInfo parses the model information and returns a status code, leaving a message in
 * the library error for the file failures it expects. The list functions return an empty list
 * instead and log why: haircuts and blendshape sets come from a JSON object read by
 * getAvatarResourcesList, while extra textures come from matching the folder's image files against
 * the names offered for the pipeline type. The two JSON helpers at the end work on whole files and
 * keep no state.
 */
#include "tarnwick/json_files.h"
#include "tarnwick/tarnwick.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/LibraryError.h"
#include "base/Strings.h"
#include "base/WholeFile.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace tarnwick {
namespace {

/// Three bytes red, green, blue from the colour object under `key`; null unless its "blue" is a number. Each channel
/// keeps the low eight bits of its value.
unsigned char* parseRgb(const Json::Value& root, const std::string& key)
{
    // The const lookup gives null for a missing key and adds no member to the tree. The check
    // therefore lets a missing colour through and stops a value of another type, such as a string.
    const Json::Value& colour = root[key];
    CHECK(colour.isNull() || colour.isObject()) << key << " is no colour object";
    if (!colour.isObject() || !colour["blue"].isNumeric())
        return nullptr;
    const auto channel = [&](const char* name) {
        // A channel that is missing or not a number counts as 0. A value over 255 wraps instead of
        // being clamped: 300 is 0x12C, so its low byte gives 44.
        return colour[name].isNumeric() ? static_cast<unsigned char>(colour[name].asLargestUInt() & 0xff) : 0;
    };
    // Handed over as a raw pointer from new[], so the three bytes belong to whoever receives it.
    unsigned char* rgb = new unsigned char[3];
    rgb[0] = channel("red");
    rgb[1] = channel("green");
    rgb[2] = channel("blue");
    return rgb;
}

// Compares backwards from the last character. The length test has to come first: with a shorter
// name the walk would run past its beginning. For the ending ".png", "Face.PNG" matches and "png"
// does not.
bool endsWithIgnoringCase(const std::string& name, const std::string& ending)
{
    return name.size() >= ending.size() &&
           std::equal(ending.rbegin(), ending.rend(), name.rbegin(), [](char a, char b) {
               // The casts are needed because tolower is undefined for negative values, which a
               // plain char can hold for bytes above 127.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

} // namespace

} // namespace tarnwick

// Returns 0 once the file is read and -1 when it is missing, unreadable, malformed or empty. The
// five colour pointers are set on each successful read, to null where the file gives no colour;
// the other fields keep what the caller put there when their key is absent.
int getAvatarModelInfo(const char* avatarDir, TarnwickModelInfoEntry* info)
{
    return vendrill::callExported("getAvatarModelInfo", [&] {
        CHECK(avatarDir != nullptr && info != nullptr) << "getAvatarModelInfo needs a folder and an entry";
        LOG(INFO) << "getAvatarModelInfo";
        const std::string path = pathJoin(avatarDir, filenames::avatarInfoFilename);
        if (!vendrill::doesFileExist(path)) {
            vendrill::setLibraryError("Model info file is not found!");
            return -1;
        }
        std::ifstream file(path);
        if (!file) {
            vendrill::setLibraryError("Unable to open model info file");
            return -1;
        }
        // The landmarks hold NaN for points that were not measured.
        Json::CharReaderBuilder builder;
        builder["allowSpecialFloats"] = true;
        Json::Value root;
        std::string errors;
        if (!Json::parseFromStream(builder, file, &root, &errors)) {
            vendrill::setLibraryError("Unable to parse model info file");
            return -1;
        }
        // An empty object, an empty array and a bare null all count as empty. The object check
        // that follows is needed because jsoncpp refuses a lookup by key on an array or a number.
        if (root.empty()) {
            vendrill::setLibraryError("Model info file is empty");
            return -1;
        }
        CHECK(root.isObject()) << "the model information is no JSON object";
        if (root["age_confidence"].isNumeric())
            info->ageConfidence = root["age_confidence"].asFloat();
        if (root["gender_confidence"].isNumeric())
            info->genderConfidence = root["gender_confidence"].asFloat();
        const Json::Value& landmarks = root["facial_landmarks_68"];
        if (landmarks.isArray() && !landmarks.empty()) {
            // Gathered in a vector first, so an element that asFloat cannot convert throws before
            // the raw array is allocated.
            std::vector<float> values;
            for (const Json::Value& value : landmarks)
                values.push_back(value.asFloat());
            info->facialLandmarks68 = new float[values.size()];
            std::copy(values.begin(), values.end(), info->facialLandmarks68);
            // Counts floats, not landmark points.
            info->facialLandmarks68Count = static_cast<std::uint32_t>(values.size());
        }
        info->eyeIrisColor = tarnwick::parseRgb(root, "eye_iris_color");
        info->eyeScleraColor = tarnwick::parseRgb(root, "eye_sclera_color");
        info->lipsColor = tarnwick::parseRgb(root, "lips_color");
        info->skinColor = tarnwick::parseRgb(root, "skin_color");
        info->hairColor = tarnwick::parseRgb(root, "hair_color");
        if (root["haircut_name"].isString())
            info->haircutName = tarnwick::detail::copyText(root["haircut_name"].asCString());
        // The field becomes 1 for male and 2 for female; any other text, or none, leaves it alone.
        // The age below works the same way.
        const std::string gender = root["gender"].isString() ? root["gender"].asString() : "";
        if (gender == "male")
            info->gender = 1;
        else if (gender == "female")
            info->gender = 2;
        const std::string age = root["age"].isString() ? root["age"].asString() : "";
        if (age == "not_child")
            info->age = 1;
        else if (age == "child")
            info->age = 2;
        return 0;
    });
}

TarnwickResourcesList getAvatarResourcesList(const char* path)
{
    CHECK(path != nullptr) << "getAvatarResourcesList needs a path";
    if (!vendrill::doesFileExist(path)) {
        LOG(INFO) << "File does not exist: " << path;
        return {};
    }
    std::ifstream file(path);
    if (!file) {
        LOG(INFO) << "Unable to open file: " << path;
        return {};
    }
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, file, &root, &errors)) {
        LOG(INFO) << "Unable to parse file: " << path;
        return {};
    }
    if (root.empty()) {
        LOG(INFO) << "Empty json: " << path;
        return {};
    }
    CHECK(root.isObject()) << path << " holds no JSON object";
    // The names are collected first because the list is given its length on construction. An
    // object with a set to "a.ply" and b set to 3 makes one entry, a.
    std::vector<std::string> names;
    for (const std::string& name : root.getMemberNames())
        if (root[name].isString())
            names.push_back(name);
    // Only members that name a path make entries.
    TarnwickResourcesList list(static_cast<std::uint32_t>(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
        list.resources[i] = TarnwickResource(names[i].c_str(), root[names[i]].asCString());
    return list;
}

TarnwickResourcesList getAvatarHaircutsList(const char* avatarDir)
{
    CHECK(avatarDir != nullptr) << "getAvatarHaircutsList needs a folder";
    return getAvatarResourcesList(pathJoin(avatarDir, filenames::haircutsListFilename).c_str());
}

TarnwickResourcesList getAvatarBlendshapesList(const char* avatarDir)
{
    CHECK(avatarDir != nullptr) << "getAvatarBlendshapesList needs a folder";
    return getAvatarResourcesList(pathJoin(avatarDir, filenames::blendshapesSetsListFilename).c_str());
}

// Lists the textures that are both in the folder and offered for the pipeline type. With a.png,
// b.jpg and notes.txt in the folder and a and c on offer, the list has one entry, a with a.png.
TarnwickResourcesList getAvatarAdditionalTextures(const char* avatarDir, TarnwickPipelineType type)
{
    CHECK(avatarDir != nullptr) << "getAvatarAdditionalTextures needs a folder";
    std::vector<std::string> files;
    vendrill::listContentInDirectory(avatarDir, nullptr, &files, true);
    if (files.empty()) {
        LOG(INFO) << "Empty directory: " << avatarDir;
        return {};
    }
    std::map<std::string, std::string> textureFiles; // stem -> file name; the first in byte order wins
    // The stem ends at the last dot, so skin.v2.png has the stem skin.v2. Since emplace leaves an
    // existing key alone, a stem present as both .jpg and .png makes one entry.
    for (const std::string& file : files)
        if (tarnwick::endsWithIgnoringCase(file, ".jpg") || tarnwick::endsWithIgnoringCase(file, ".png"))
            textureFiles.emplace(file.substr(0, file.rfind('.')), file);
    if (textureFiles.empty()) {
        LOG(INFO) << "No texture files found: " << avatarDir;
        return {};
    }
    unsigned int count = 0;
    // This call fills count, so it has to run before the set is built from that range. Names are
    // matched with their case, unlike the file endings above.
    const char* const* offered = getAdditionalTexturesList(type, count);
    std::set<std::string> offeredNames(offered, offered + count);
    std::vector<std::pair<std::string, std::string>> common;
    for (const auto& [stem, file] : textureFiles)
        if (offeredNames.count(stem))
            common.emplace_back(stem, file);
    TarnwickResourcesList list(static_cast<std::uint32_t>(common.size()));
    for (size_t i = 0; i < common.size(); ++i)
        list.resources[i] = TarnwickResource(common[i].first.c_str(), common[i].second.c_str());
    return list;
}

namespace tarnwick {

// A file that cannot be opened gives a null value, and the parser's error text is not passed on.
Json::Value readJsonFile(std::string path)
{
    std::ifstream file(path);
    Json::Value value;
    if (!file)
        return value;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::string errors;
    Json::parseFromStream(builder, file, &value, &errors);
    return value;
}

void writeJsonFile(std::string path, const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    // A failed write is logged and goes no further, so the caller gets no sign of it.
    try {
        vendrill::writeFileAtomically(path, Json::writeString(builder, value) + "\n");
    } catch (const std::exception& error) {
        LOG(ERROR) << "cannot open JSON file for writing " << path << ": " << error.what();
    }
}

} // namespace tarnwick
