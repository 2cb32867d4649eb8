/*
 * Translates physical units to names and back through one table, where an unknown name gives value
 * 0 and a value outside the table gives an empty string.
 */
#include "io/Units.h"

#include "base/Check.h"

#include <array>

namespace {

// The position is the enum value, so the order matters: "inches" is 4.
constexpr std::array<const char*, 6> unitNames = {"unknown", "meters", "millimeters", "centimetres", "inches", "foot"};

} // namespace

std::string physicalUnits2string(PhysicalUnits units)
{
    if (units < 0 || static_cast<size_t>(units) >= unitNames.size()) {
        LOG(ERROR) << "invalid physical units: " << static_cast<int>(units);
        return {};
    }
    return unitNames[static_cast<size_t>(units)];
}

PhysicalUnits string2physicalUnits(const std::string& name)
{
    for (size_t i = 0; i < unitNames.size(); ++i)
        if (name == unitNames[i])
            return PhysicalUnits(i);
    return PhysicalUnits(0);
}
