/*
 * Resolves a per-user folder from an environment variable, falling back to a path under HOME; an
 * unset, empty or relative value is passed over, and an exception follows when neither is
 * absolute.
 */
#include "base/UserFolders.h"

#include <cstdlib>
#include <stdexcept>

namespace vendrill {

std::string userFolder(const char* variable, const char* underHome, const std::string& what)
{
    const char* named = std::getenv(variable);
    if (named != nullptr && named[0] == '/')
        return named;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        throw std::runtime_error(std::string("Neither ") + variable + " nor HOME names " + what);
    return std::string(home) + "/" + underHome;
}

} // namespace vendrill
