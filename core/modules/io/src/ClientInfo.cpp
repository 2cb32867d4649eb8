#include "io/ClientInfo.h"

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
bool importUseOnlineMesh(const std::string& folder)
{
    return flag(folder, "useOnlineMesh") && doesFileExist(folder + "/" + filenames::onlineSuperresolutionMeshFilename);
}
bool importUsedPlatformCamera(const std::string& folder)
{
    return flag(folder, "usedPlatformCamera");
}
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
std::string importHairColor(const std::string& folder)
{
    std::string color = text(folder, "haircut_color");
    for (char& c : color)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return color;
}
void importAdditionalBundlesList(const std::string& folder, std::vector<std::string>& bundles)
{
    bundles = readClientInfo(folder, "additional_bundles_list", std::vector<std::string>());
}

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

bool exportResultMeshEncrypted(const std::string& folder, bool needEncryption)
{
    return exportToJson(folder + "/" + filenames::bundleInfoFilename, "needEncryption", needEncryption ? 1 : 0);
}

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
