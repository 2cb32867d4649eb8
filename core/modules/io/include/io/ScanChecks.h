#pragma once

#include "base/Types.h"

#include <string>

namespace vendrill {

/// Whether the dataset's files were stored enciphered, from the capturing device and the app version that
/// "client_info.json" records: iPads from app version 3, the "IntelRealSense" camera from 1.3; never otherwise.
bool checkEncryption(DeviceType deviceType, const std::string& datasetFolder);

/// The reconstruction pipeline for the dataset's scanning type. Face and full-body scans choose between the two by
/// the scanning volume: full body when any side exceeds 1.5.
PipelineType determinePipelineType(const std::string& datasetFolder);

} // namespace vendrill
