#pragma once

#include <cstdint>
#include <string>

/// Length unit of model coordinates: 0 unknown, 1 meters, 2 millimeters, 3 centimetres, 4 inches, 5 foot.
/// The names are stored in model files.
enum PhysicalUnits : std::int32_t {};

/// The unit's stored name; an empty text (and an error line) for a value outside the table.
std::string physicalUnits2string(PhysicalUnits units);

/// The unit of exactly this name, or 0 (unknown).
PhysicalUnits string2physicalUnits(const std::string& name);
