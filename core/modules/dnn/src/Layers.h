#pragma once

#include <string>

namespace vendrill {

/// Registers our convolution and fully connected layers under private type names, once.
void registerNetLayers();

/// The factory type that builds a record of the given stored type.
std::string factoryType(const std::string& storedType);

/// Parameter that hands a record's fast-path flag to its layer.
inline constexpr const char* newModeKey = "vendrill_new_mode";

/// Parameter of a convolution that takes a second input of its output's shape and adds it to its sums before the
/// activation: a convolution and the residual sum that was its only reader, made one layer.
inline constexpr const char* residualKey = "vendrill_residual";

} // namespace vendrill
