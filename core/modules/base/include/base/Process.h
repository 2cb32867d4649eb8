#pragma once

#include <string>
#include <vector>

namespace vendrill {

/// Runs a program found on PATH with these arguments, the program's name first, without a command interpreter, and
/// waits for it. Returns the wait status (0 on success); a program that cannot be started throws
/// `std::runtime_error`. When `output` is given, it receives everything the program writes to its standard output.
int runProgram(const std::vector<std::string>& arguments, std::string* output = nullptr);

} // namespace vendrill
