/*
 * Runs programs through a shell and returns their exit code and what they print. runPython and
 * validateGltf only put together an argument list for run, which waits for the program's end.
 */
#include "test_support/Commands.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace test_support {
namespace {

std::string shellQuoted(const std::string& word)
{
    // The word it's becomes 'it'\''s': close the quotes, add an escaped quote, open them again.
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? "'\\''" : std::string(1, c);
    return quoted + "'";
}

} // namespace

CommandResult run(const std::vector<std::string>& arguments)
{
    // exec puts the program in the shell's place, so pclose reports a signal that ends it
    // directly: signal 9 gives 128 + 9 = 137.
    std::string command = "exec 2>&1";
    for (const std::string& argument : arguments)
        command += ' ' + shellQuoted(argument);

    FILE* pipe = popen(command.c_str(), "re");
    if (!pipe)
        throw std::runtime_error("Cannot start " + command);
    CommandResult result;
    std::array<char, 4096> block;
    while (const size_t count = fread(block.data(), 1, block.size(), pipe))
        result.output.append(block.data(), count);
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

CommandResult runPython(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), PYTHON_PROGRAM);
    return run(arguments);
}

CommandResult validateGltf(const std::string& path)
{
    return run({"node", GLTF_VALIDATOR_SCRIPT, GLTF_VALIDATOR_DIR, path});
}

} // namespace test_support
