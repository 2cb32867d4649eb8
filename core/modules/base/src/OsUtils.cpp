/*
 * Reports a fixed machine name, and runs a command through runProgram to return its standard
 * output, dropping the status.
 */
#include "base/OsUtils.h"

#include "base/Check.h"
#include "base/Process.h"

namespace vendrill {

std::string getMachineName()
{
    const std::string name = "name_unknown";
    LOG(INFO) << "getMachineName - your machine name is " << name;
    return name;
}

std::string execCmd(const std::vector<std::string>& arguments)
{
    std::string output;
    runProgram(arguments, &output);
    return output;
}

} // namespace vendrill
