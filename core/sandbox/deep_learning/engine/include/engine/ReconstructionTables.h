#pragma once

// Readers of two text files of the capture and reconstruction tools.

#include "base/Types.h"
#include "utils/PinholeCamera.h"

#include <map>
#include <string>

namespace vendrill {

struct BundleInfo {
    DeviceOrientation startOrientation = DeviceOrientation::unknown;
    ScanningType scanningType = ScanningType::unknown;
    DeviceType deviceType = DeviceType::unknown;
    bool onlineFace = false;
};

/// The camera that a texture-mapping run logged last: its matrix and image size.
PinholeCamera parseIntrinsics(const std::string& path);

/// One entry per line: the leading digits are the bundle id, a quoted JSON field (doubled quotes) the properties.
/// A line without a field stores the record every line starts from. Entries of other ids stay.
void parseBundlesTable(const std::string& path, std::map<std::string, BundleInfo>& bundles);

} // namespace vendrill
