#pragma once

// The settings a scanning dataset's capture left in its "client_info.json" and beside it. Each reader takes the
// dataset folder and gives the setting's default when the file, the key or a usable value is missing.

#include "base/Types.h"

#include <string>
#include <vector>

namespace vendrill {

DeviceOrientation importStartDeviceOrientation(const std::string& folder);
DeviceType importDeviceType(const std::string& folder);
ScanningType importScanningType(const std::string& folder);
std::string importAppVersion(const std::string& folder);
/// True only when the key says so and "onlineMesh.ply" is in the folder as well.
bool importUseOnlineMesh(const std::string& folder);
bool importUsedPlatformCamera(const std::string& folder);
/// True when the key is missing.
bool importUseOnlineFace(const std::string& folder);
bool importIsPemrick(const std::string& folder);
bool importIsHalvorn(const std::string& folder);
bool importIsScanningBox(const std::string& folder);
bool importIsScanPartial(const std::string& folder);
bool importRemoveArms(const std::string& folder);
bool importDetectEyewareFeatures(const std::string& folder);
bool importOnlineMeshEncrypted(const std::string& folder);
int importAlignBodyType(const std::string& folder);
std::string importHairName(const std::string& folder);
std::string importBodyName(const std::string& folder);
/// Lower-cased.
std::string importHairColor(const std::string& folder);
void importAdditionalBundlesList(const std::string& folder, std::vector<std::string>& bundles);
/// "scan_for_eeg" of "additional_server_info.json"; false without the file.
bool importScanForEEG(const std::string& folder);
/// "needEncryption" of "bundle_info.json".
bool importResultMeshEncrypted(const std::string& folder);
/// Stored as the integer 0 or 1; the file's other keys stay.
bool exportResultMeshEncrypted(const std::string& folder, bool needEncryption);

// Single keys of the client information at `path`; the file's other keys stay.
bool exportStartDeviceOrientation(const std::string& path, const DeviceOrientation& orientation);
bool exportDeviceType(const std::string& path, const DeviceType& deviceType);
bool exportScanningType(const std::string& path, const ScanningType& scanningType);

} // namespace vendrill

namespace vendrill {

/// The print-preparation keys of "client_info.json"; the record's defaults for a missing file, a file that does not
/// parse and each missing key or value of the wrong kind. Out-of-range lengths log an error and keep the default.
void importPrintingPreparationParams(const std::string& folder, PrintingPreparationParams& params);

} // namespace vendrill
