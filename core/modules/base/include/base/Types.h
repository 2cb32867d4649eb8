#pragma once

// The enumerations that the whole core library shares, and their names. A value's name is its text in every stored
// file (dataset side files, "Physical units:" lines of model files) and message. Value 0 is always "unknown" and is
// the result of every name that matches nothing.

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vendrill {

/// How the capturing device held its camera.
enum class DeviceOrientation : std::int32_t {
    unknown,
    portrait,
    portraitUpsideDown,
    landscapeLeft,
    landscapeRight,
    faceUp,
    faceDown,
};

enum class ScanningType : std::int32_t { unknown, objectScanning, faceScanning, fullBodyScanning, environmentScanning };

/// Runs in step with `ScanningType`.
enum class PipelineType : std::int32_t { unknown, objectPipeline, facePipeline, fullBodyPipeline, environmentPipeline };

/// Capture devices; each has one or more identifiers, the first of which is its name.
enum class DeviceType : std::int32_t {
    unknown,
    iPad3_4,
    iPad4_1,
    iPad5_3,
    iPad2_5,
    iPad4_4,
    iPad4_7,
    iPad5_1,
    iPad11_1,
    iPad6_7,
    iPad6_3,
    iPad6_11,
    iPad7_1,
    iPad7_3,
    iPad8_1,
    intelRealSense,
    intelRealSenseD415,
    intelRealSenseSR300,
    samsungUnknownDevice,
    tangoDevice,
};

/// Length units. Unknown counts as metres.
enum class PhysicalUnits : std::int32_t { unknown, meters, millimeters, centimetres, inches, foot };

/// The axis along which a model is oriented for printing; `byDefault` keeps the model's initial pose.
enum class ModelOrientation : std::int32_t { unknown, byDefault, x, y, z };

extern const std::array<std::string, 7> DeviceOrientationName;
extern const std::array<std::string, 5> ScanningTypeName;
extern const std::array<std::string, 5> PipelineTypeName;
extern const std::array<std::string, 6> PhysicalUnitsName;
extern const std::array<std::string, 5> ModelOrientationName;
/// Every device identifier, type after type.
extern const std::array<std::string, 43> deviceStringsArr;
/// The metres in one unit.
extern const std::array<float, 6> PhysicalUnitsInMeters;

/// The identifiers of each device type, cut out of `deviceStringsArr`.
const std::vector<std::vector<std::string>>& DeviceTypeName();

// A value outside its table logs an error and gives an empty name.
std::string deviceOrientation2string(DeviceOrientation value);
std::string scanningType2string(ScanningType value);
std::string pipelineType2string(PipelineType value);
std::string deviceType2string(DeviceType value);
std::string physicalUnits2string(PhysicalUnits value);
std::string modelOrientation2string(ModelOrientation value);

// Whole, case-sensitive matches; anything else gives 0 silently.
DeviceOrientation string2deviceOrientation(const std::string& name);
ScanningType string2scanningType(const std::string& name);
PipelineType string2pipelineType(const std::string& name);
DeviceType string2deviceType(const std::string& name);
PhysicalUnits string2physicalUnits(const std::string& name);
ModelOrientation string2modelOrientation(const std::string& name);

/// The factor that turns a length in `from` into one in `to`; 1 (with an error line) for a unit outside the table.
float translatePhysicalUnits(PhysicalUnits from, PhysicalUnits to);

/// How a finished model is prepared for 3D printing. The fields are named by their keys in the dataset's JSON.
struct PrintingPreparationParams {
    bool printing_preparation = false;
    float model_scale = 1.0f;
    float model_height = -1.0f;
    PhysicalUnits output_physical_units = PhysicalUnits::meters;
    ModelOrientation model_orientation = ModelOrientation::y;
    bool should_add_pedestal = false;
    float pedestal_thickness = 0.003f;
    float min_pedestal_diameter = 0.0f;
    float max_pedestal_diameter = std::numeric_limits<float>::max();
    bool should_hollow = false;
    float wall_thickness = 0.0015f;
    float min_hole_diameter = -1.0f;
    float max_hole_diameter = -1.0f;
    std::int32_t inner_polygons_count = -1;
};

/// One target of the mesh simplifier: it reduces while the face count exceeds `minCount`, and stops once the count
/// is at most `maxCount` and the cheapest remaining step costs at least `costThreshold`. `costParameter` goes
/// unchanged to its cost computation.
struct SimplificationRule {
    SimplificationRule(std::uint64_t minCount, std::uint64_t maxCount, float costParameter, float costThreshold)
        : minCount(minCount), maxCount(maxCount), costParameter(costParameter), costThreshold(costThreshold)
    {}
    std::uint64_t minCount;
    std::uint64_t maxCount;
    float costParameter;
    float costThreshold;
};

} // namespace vendrill
