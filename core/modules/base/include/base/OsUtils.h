#pragma once

#include <string>
#include <vector>

namespace vendrill {

/// The machine's name for diagnostics; this platform gives none, so always "name_unknown". Logs it.
std::string getMachineName();

/// Runs a program (its name first, found on PATH) with these arguments, without a command interpreter, and returns
/// everything it wrote to its standard output. Its exit status is not looked at; a program that cannot be started
/// throws `std::runtime_error`.
std::string execCmd(const std::vector<std::string>& arguments);

} // namespace vendrill
