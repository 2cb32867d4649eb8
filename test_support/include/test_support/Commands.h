#pragma once

#include <string>
#include <vector>

namespace test_support {

struct CommandResult {
    int exitCode = 0;   ///< 128 + the signal's number when one ended the program.
    std::string output; ///< Standard output and standard error.
};

/// Runs a program found on PATH to its end.
CommandResult run(const std::vector<std::string>& arguments);

/// Runs the interpreter that sees Debian's Python packages.
CommandResult runPython(std::vector<std::string> arguments);

/// Runs the Khronos validator: exit code 0, or the errors in the output.
CommandResult validateGltf(const std::string& path);

} // namespace test_support
