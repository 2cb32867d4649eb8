#pragma once

#include <string>

namespace vendrill {

/// The folder that an XDG base-directory variable names when it holds an absolute path, else HOME + "/" +
/// `underHome`. Throws `std::runtime_error` ("Neither VARIABLE nor HOME names " and `what`) when HOME is not an
/// absolute path either. Nothing is made.
std::string userFolder(const char* variable, const char* underHome, const std::string& what);

} // namespace vendrill
