#pragma once

#include <cstdio>

namespace CMIO::DPA::Camera {

/// Diagnostic lines go to standard error when PLUMORA_ASSISTANT_DEBUG holds a level of at least `level`
/// (-1: every level). Lifecycle lines go to standard output with `printf` and are not affected.
int debugLevel();

template <typename... Arguments>
void DebugSysLogPrint(int level, const char* format, Arguments... arguments)
{
    const int wanted = debugLevel();
    if (wanted == 0 || (wanted != -1 && wanted < level))
        return;
    std::fprintf(stderr, "assistant: ");
    if constexpr (sizeof...(arguments) == 0)
        std::fputs(format, stderr);
    else
        std::fprintf(stderr, format, arguments...);
    std::fputc('\n', stderr);
}

} // namespace CMIO::DPA::Camera
