/*
 * Reads and writes the settings kept in a dataset's JSON files, above all the client info file.
 * The single-value importers take the dataset folder and go through one typed helper that supplies
 * a default, then turn stored names into enum values where needed. The exporters of orientation,
 * device and scanning type take the path of the JSON file itself instead. The printing parameters
 * are read from one parsed document, where each unusable field falls back to its default without
 * affecting the others.
 */
#include "io/ClientInfo.h"

#include "Common.h"

#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "io/DatasetSideFiles.h"

#include <cctype>

namespace vendrill {
namespace {

std::string clientInfo(const std::string& folder)
{
    return folder + "/" + filenames::clientInfoFilename;
}

// `T` comes from the default value, which thus also chooses the JSON conversion. The value starts
// as the default, so it is defined even if the import leaves it untouched.
template <class T>
T readClientInfo(const std::string& folder, const std::string& key, const T& defaultValue)
{
    T value = defaultValue;
    importFromJson(clientInfo(folder), key, value, defaultValue);
    return value;
}

bool flag(const std::string& folder, const std::string& key)
{
    return readClientInfo(folder, key, false);
}
// The default must be a `std::string` object: a plain "" would make `T` a character array.
std::string text(const std::string& folder, const std::string& key)
{
    return readClientInfo(folder, key, std::string());
}

} // namespace

DeviceOrientation importStartDeviceOrientation(const std::string& folder)
{
    return string2deviceOrientation(text(folder, "startOrientation"));
}
DeviceType importDeviceType(const std::string& folder)
{
    return string2deviceType(text(folder, "deviceVersion"));
}
ScanningType importScanningType(const std::string& folder)
{
    return string2scanningType(text(folder, "scanningType"));
}
std::string importAppVersion(const std::string& folder)
{
    return text(folder, "appVersion");
}
// The flag alone is not enough: the mesh file must exist too. It is looked for only when the flag
// is set.
bool importUseOnlineMesh(const std::string& folder)
{
    return flag(folder, "useOnlineMesh") && doesFileExist(folder + "/" + filenames::onlineSuperresolutionMeshFilename);
}
bool importUsedPlatformCamera(const std::string& folder)
{
    return flag(folder, "usedPlatformCamera");
}
// Defaults to true, unlike the settings read through `flag`, so a dataset without this key counts
// as using the online face.
bool importUseOnlineFace(const std::string& folder)
{
    return readClientInfo(folder, "onlineFace", true);
}
bool importIsPemrick(const std::string& folder)
{
    return flag(folder, "is_pemrick");
}
bool importIsHalvorn(const std::string& folder)
{
    return flag(folder, "is_halvorn");
}
bool importIsScanningBox(const std::string& folder)
{
    return flag(folder, "is_scanning_box");
}
bool importIsScanPartial(const std::string& folder)
{
    return flag(folder, "is_scan_partial");
}
bool importRemoveArms(const std::string& folder)
{
    return flag(folder, "remove_arms");
}
bool importDetectEyewareFeatures(const std::string& folder)
{
    return flag(folder, "need_eyewear_landmarks");
}
bool importOnlineMeshEncrypted(const std::string& folder)
{
    return flag(folder, "onlineMeshEncrypted");
}
int importAlignBodyType(const std::string& folder)
{
    return readClientInfo(folder, "align_body_type", 0);
}
std::string importHairName(const std::string& folder)
{
    return text(folder, "haircut_id");
}
std::string importBodyName(const std::string& folder)
{
    return text(folder, "body_id");
}
// Lower-cased so that callers can compare without regard to case: "Dark" gives "dark".
std::string importHairColor(const std::string& folder)
{
    std::string color = text(folder, "haircut_color");
    // The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
    // which bytes above 127 give where char is signed.
    for (char& c : color)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return color;
}
// Replaces the caller's list; the default is an empty one.
void importAdditionalBundlesList(const std::string& folder, std::vector<std::string>& bundles)
{
    bundles = readClientInfo(folder, "additional_bundles_list", std::vector<std::string>());
}

// Kept in a separate file that a dataset may lack, so its existence is tested first and absence
// simply means false.
bool importScanForEEG(const std::string& folder)
{
    const std::string path = folder + "/" + filenames::additionalServerInfoFilename;
    bool value = false;
    if (doesFileExist(path))
        importFromJson(path, "scan_for_eeg", value, false);
    return value;
}

bool importResultMeshEncrypted(const std::string& folder)
{
    bool value = false;
    importFromJson(folder + "/" + filenames::bundleInfoFilename, "needEncryption", value, false);
    return value;
}

// Stored as the number 1 or 0 rather than a JSON boolean, under the key that
// `importResultMeshEncrypted` reads as a bool.
bool exportResultMeshEncrypted(const std::string& folder, bool needEncryption)
{
    return exportToJson(folder + "/" + filenames::bundleInfoFilename, "needEncryption", needEncryption ? 1 : 0);
}

// `path` names the JSON file, not the dataset folder. The key must stay the one
// `importStartDeviceOrientation` reads; the two exporters below are paired with their importers in
// the same way.
bool exportStartDeviceOrientation(const std::string& path, const DeviceOrientation& orientation)
{
    return exportToJson(path, "startOrientation", deviceOrientation2string(orientation));
}
bool exportDeviceType(const std::string& path, const DeviceType& deviceType)
{
    return exportToJson(path, "deviceVersion", deviceType2string(deviceType));
}
bool exportScanningType(const std::string& path, const ScanningType& scanningType)
{
    return exportToJson(path, "scanningType", scanningType2string(scanningType));
}

} // namespace vendrill

#include "base/Check.h"

#include <json/json.h>

#include <fstream>

namespace vendrill {
namespace {

// Leaves `value` untouched when the key is missing or not a number, so a caller may pass a field
// that already holds its default. A quoted "1.8" is text and does not count.
bool readNumber(const Json::Value& document, const char* key, float& value)
{
    if (!document.isMember(key) || !document[key].isNumeric())
        return false;
    value = document[key].asFloat();
    return true;
}

// Accepts JSON booleans only: a stored 1 gives the default, not true.
bool readFlag(const Json::Value& document, const char* key, bool defaultValue)
{
    return document.isMember(key) && document[key].isBool() ? document[key].asBool() : defaultValue;
}

std::string readText(const Json::Value& document, const char* key)
{
    return document.isMember(key) && document[key].isString() ? document[key].asString() : std::string();
}

} // namespace

// Resets `params` first, so nothing from an earlier dataset survives and a file that cannot be
// read leaves pure defaults.
void importPrintingPreparationParams(const std::string& folder, PrintingPreparationParams& params)
{
    params = PrintingPreparationParams();
    const std::string path = clientInfo(folder);
    const std::optional<Json::Value> read = io_detail::readJsonObject(path);
    if (!read)
        return;
    const Json::Value& document = *read;
    const PrintingPreparationParams defaults;
    float number = 0;
    params.printing_preparation = readFlag(document, "printing_preparation", defaults.printing_preparation);
    // Zero passes; a negative scale is logged and the default stays.
    if (readNumber(document, "model_scale", number)) {
        if (number < 0)
            LOG(ERROR) << "Wrong model scale!";
        else
            params.model_scale = number;
    }
    // Taken without a range check, as are the hole diameters below.
    readNumber(document, "model_height", params.model_height);
    // The key is tested first because a missing one must keep the default unit, while a name that
    // is not in the table sets unit 0 (unknown).
    if (document.isMember("output_physical_units"))
        params.output_physical_units = string2physicalUnits(readText(document, "output_physical_units"));
    // "save_initial_pose" wins: when it is true, "model_orientation" is not looked at.
    if (readFlag(document, "save_initial_pose", false))
        params.model_orientation = ModelOrientation::byDefault;
    else if (document.isMember("model_orientation"))
        params.model_orientation = string2modelOrientation(readText(document, "model_orientation"));
    params.should_add_pedestal = readFlag(document, "should_add_pedestal", defaults.should_add_pedestal);
    if (readNumber(document, "pedestal_thickness", number)) {
        if (number < 0)
            LOG(ERROR) << "Wrong pedestal thickness!";
        else
            params.pedestal_thickness = number;
    }
    // Must be read before the maximum, which is compared with the value settled here.
    if (readNumber(document, "min_pedestal_diameter", number)) {
        if (number < 0)
            LOG(ERROR) << "Wrong min pedestal diameter!";
        else
            params.min_pedestal_diameter = number;
    }
    // With a minimum of 40, a maximum of 30 is logged and the default stays, while 40 is accepted.
    // If the stored minimum was refused, the comparison uses the default minimum.
    if (readNumber(document, "max_pedestal_diameter", number)) {
        if (number < params.min_pedestal_diameter)
            LOG(ERROR) << "Wrong max pedestal diameter!";
        else
            params.max_pedestal_diameter = number;
    }
    params.should_hollow = readFlag(document, "should_hollow", defaults.should_hollow);
    // Zero is refused here too, unlike the pedestal thickness.
    if (readNumber(document, "wall_thickness", number)) {
        if (number <= 0)
            LOG(ERROR) << "Wrong wall thickness!";
        else
            params.wall_thickness = number;
    }
    readNumber(document, "min_hole_diameter", params.min_hole_diameter);
    readNumber(document, "max_hole_diameter", params.max_hole_diameter);
    // `isInt` also rules out fractions and values beyond the int range, so 1000.5 keeps the
    // default instead of being cut to 1000.
    if (document.isMember("inner_polygons_count") && document["inner_polygons_count"].isInt())
        params.inner_polygons_count = document["inner_polygons_count"].asInt();
}

} // namespace vendrill
