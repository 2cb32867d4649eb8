#pragma once

#include "core/MiscellaneousData.h"

#include <string>

/// "useBaseFace", "modelHeight" and "colorTemperatureScale" of a JSON file, each with its default (false, 0, -1)
/// when missing or unusable; the point and the pose are the record's own defaults.
vendrill::MiscellaneousData importMiscellaneousData(const std::string& path);
/// Sets the three keys, keeping the file's others. False, after an error line, when the file could not be written.
bool exportMiscellaneousData(const std::string& path, const vendrill::MiscellaneousData& data);
