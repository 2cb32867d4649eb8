/*
 * Converts the enums for devices, scans, pipelines, units and model orientations to names and
 * back, and gives the factor between two length units. The tables are indexed by the enum's
 * numeric value, so the order of their entries must follow the enum. Invalid values are logged and
 * give an empty string, while names that are not found silently become the zero or unknown value.
 * Device types differ in having several identifiers each, which are grouped into lists on first
 * use.
 */
#include "base/Types.h"

#include "base/Check.h"

#include <algorithm>

namespace vendrill {

// Entry 0 matters in the name tables: it belongs to the value that a failed name lookup returns.
const std::array<std::string, 7> DeviceOrientationName = {
    "unknown", "portrait", "portrait_upside_down", "landscape_left", "landscape_right", "face_up", "face_down"};
const std::array<std::string, 5> ScanningTypeName = {"unknown", "object_scanning", "face_scanning",
                                                     "full_body_scanning", "environment_scanning"};
const std::array<std::string, 5> PipelineTypeName = {"unknown_pipeline", "object_pipeline", "face_pipeline",
                                                     "full_body_pipeline", "environment_pipeline"};
const std::array<std::string, 6> PhysicalUnitsName = {"unknown",     "meters", "millimeters",
                                                      "centimetres", "inches", "foot"};
const std::array<std::string, 5> ModelOrientationName = {"unknown", "default", "X", "Y", "Z"};
// Metres in one of each unit, in the same order as PhysicalUnitsName. The unknown unit has factor
// 1, so it converts as if it were metres.
const std::array<float, 6> PhysicalUnitsInMeters = {1.0f, 1.0f, 0.001f, 0.01f, 0.0254f, 0.3048f};

// One row per device type.
// clang-format off
const std::array<std::string, 43> deviceStringsArr = {
    "unknown",
    "iPad3,4", "iPad3,5", "iPad3,6",
    "iPad4,1", "iPad4,2", "iPad4,3",
    "iPad5,3", "iPad5,4",
    "iPad2,5", "iPad2,6", "iPad2,7",
    "iPad4,4", "iPad4,5", "iPad4,6",
    "iPad4,7", "iPad4,8", "iPad4,9",
    "iPad5,1", "iPad5,2",
    "iPad11,1", "iPad11,2",
    "iPad6,7", "iPad6,8",
    "iPad6,3", "iPad6,4",
    "iPad6,11", "iPad6,12", "iPad7,5", "iPad7,6",
    "iPad7,1", "iPad7,2",
    "iPad7,3", "iPad7,4",
    "iPad8,1", "iPad8,2", "iPad8,3", "iPad8,4",
    "IntelRealSense",
    "IntelRealSense D415",
    "IntelRealSense SR300",
    "SamsungUnknownDevice",
    "TangoDevice",
};
// clang-format on

namespace {

/// How many identifiers each device type has, in type order.
constexpr std::array<int, 20> identifiersPerDeviceType = {1, 3, 3, 2, 3, 3, 3, 2, 2, 2, 2, 4, 2, 2, 4, 1, 1, 1, 1, 1};

// The value is checked as a signed number, so a negative one cast from an integer is caught before
// it is used as an index. Value 0 is valid and gives its name without a log entry.
template <typename Enum, size_t size>
std::string nameOf(Enum value, const std::array<std::string, size>& names, const char* error)
{
    const auto index = static_cast<std::int32_t>(value);
    if (index < 0 || index >= static_cast<std::int32_t>(size)) {
        LOG(ERROR) << error << index;
        return {};
    }
    return names[static_cast<size_t>(index)];
}

// The position of the name is the enum value. The comparison is exact and case-sensitive: "meters"
// is found at 1, while "Meters" gives Enum{}, the value 0.
template <typename Enum, size_t size>
Enum valueOf(const std::string& name, const std::array<std::string, size>& names)
{
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? Enum{} : static_cast<Enum>(found - names.begin());
}

bool isUnit(PhysicalUnits unit)
{
    const auto index = static_cast<std::int32_t>(unit);
    return index >= 0 && index < static_cast<std::int32_t>(PhysicalUnitsInMeters.size());
}

} // namespace

const std::vector<std::vector<std::string>>& DeviceTypeName()
{
    // Built once, on the first call, and then shared; the initialisation of a local static is
    // thread-safe.
    static const std::vector<std::vector<std::string>> lists = [] {
        // Stops the build when an identifier is added without raising its type's count. It
        // compares the sums only, so an identifier counted under the wrong type goes unnoticed.
        static_assert([] {
            int total = 0;
            for (const int count : identifiersPerDeviceType)
                total += count;
            return total;
        }() == deviceStringsArr.size());
        std::vector<std::vector<std::string>> built;
        auto next = deviceStringsArr.begin();
        for (const int count : identifiersPerDeviceType) {
            // Each count cuts the next run from the flat list: type 0 takes "unknown", type 1 the
            // three from "iPad3,4" to "iPad3,6", and type 2 begins at "iPad4,1".
            built.emplace_back(next, next + count);
            next += count;
        }
        return built;
    }();
    return lists;
}

std::string deviceOrientation2string(DeviceOrientation value)
{
    return nameOf(value, DeviceOrientationName, "invalid device orientation: ");
}

std::string scanningType2string(ScanningType value)
{
    return nameOf(value, ScanningTypeName, "invalid scanning type: ");
}

std::string pipelineType2string(PipelineType value)
{
    return nameOf(value, PipelineTypeName, "invalid pipeline type: ");
}

std::string deviceType2string(DeviceType value)
{
    const auto& lists = DeviceTypeName();
    const auto index = static_cast<std::int32_t>(value);
    if (index < 0 || index >= static_cast<std::int32_t>(lists.size())) {
        LOG(ERROR) << "invalid device type: " << index;
        return {};
    }
    // The first identifier stands for the whole type, so a round trip may change the name:
    // "iPad5,4" is type 3, which comes back as "iPad5,3". No count is zero, so front() has an
    // element.
    return lists[static_cast<size_t>(index)].front();
}

std::string physicalUnits2string(PhysicalUnits value)
{
    return nameOf(value, PhysicalUnitsName, "invalid physical units: ");
}

std::string modelOrientation2string(ModelOrientation value)
{
    return nameOf(value, ModelOrientationName, "invalid model orientation: ");
}

DeviceOrientation string2deviceOrientation(const std::string& name)
{
    return valueOf<DeviceOrientation>(name, DeviceOrientationName);
}

ScanningType string2scanningType(const std::string& name)
{
    return valueOf<ScanningType>(name, ScanningTypeName);
}

PipelineType string2pipelineType(const std::string& name)
{
    return valueOf<PipelineType>(name, PipelineTypeName);
}

DeviceType string2deviceType(const std::string& name)
{
    const auto& lists = DeviceTypeName();
    // Any identifier in a list selects its type, and it must match in full.
    for (size_t type = 0; type < lists.size(); ++type)
        if (std::find(lists[type].begin(), lists[type].end(), name) != lists[type].end())
            return static_cast<DeviceType>(type);
    return DeviceType::unknown;
}

PhysicalUnits string2physicalUnits(const std::string& name)
{
    return valueOf<PhysicalUnits>(name, PhysicalUnitsName);
}

ModelOrientation string2modelOrientation(const std::string& name)
{
    return valueOf<ModelOrientation>(name, ModelOrientationName);
}

float translatePhysicalUnits(PhysicalUnits from, PhysicalUnits to)
{
    // Both units are checked before either is used as an index. An invalid one is logged and gives
    // 1, which leaves lengths unscaled.
    for (const PhysicalUnits unit : {from, to})
        if (!isUnit(unit)) {
            LOG(ERROR) << "invalid physical units: " << static_cast<std::int32_t>(unit);
            return 1.0f;
        }
    // Multiply a length in the first unit by this factor to get the second: inches to centimetres
    // is 0.0254 / 0.01, about 2.54.
    return PhysicalUnitsInMeters[static_cast<size_t>(from)] / PhysicalUnitsInMeters[static_cast<size_t>(to)];
}

} // namespace vendrill
