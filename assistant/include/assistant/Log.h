#pragma once

#include <syslog.h>

namespace plumora::defaults {
class UserDefaults;
}

namespace CMIO::DPA::Camera {

/// The level of diagnostic lines wanted, from the settings suite "com.apple.cmio": 0 unless its boolean "Debug" is
/// set; then its integer "CMIO_DPA_Camera.Debug" (-1: every level; missing: 0).
int debugLevelFrom(const plumora::defaults::UserDefaults& settings);
/// The same for the user's own settings, read once per process.
int debugLevel();
/// Whether a line of `level` is written at the wanted level.
constexpr bool wantsLevel(int wanted, int level)
{
    return wanted == -1 || (wanted != 0 && wanted >= level);
}

/// Diagnostic lines go to the system log at error priority when the settings ask for their level. Lifecycle lines go
/// to standard output with `printf` and are not affected.
template <typename... Arguments>
void DebugSysLogPrint(int level, const char* format, Arguments... arguments)
{
    if (!wantsLevel(debugLevel(), level))
        return;
    if constexpr (sizeof...(arguments) == 0)
        syslog(LOG_ERR, "%s", format);
    else
        syslog(LOG_ERR, format, arguments...);
}

} // namespace CMIO::DPA::Camera
