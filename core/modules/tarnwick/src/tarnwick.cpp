#include "tarnwick/tarnwick.h"

#include "TarnwickVars.h"

#include "base/Check.h"
#include "base/LibraryError.h"
#include "core/VendrillInit.h"

#include <algorithm>
#include <cstring>

void setResourcesPath(TarnwickPipelineType type, const char* path)
{
    vendrill::callExported("setResourcesPath", [&] {
        CHECK(path != nullptr) << "setResourcesPath needs a path";
        LOG(INFO) << "setResourcesPath pipelineType=" << static_cast<int>(type) << " path=" << path;
        tarnwick::vars().resourceRoots[type] = path;
    });
}

bool isHardwareSupported()
{
    LOG(INFO) << "isHardwareSupported";
    return true;
}

void setLoggingFile(const char* path)
{
    vendrill::callExported("setLoggingFile", [&] {
        LOG(INFO) << "setLoggingFile";
        tarnwick::vars().logFilePath = path ? path : "";
        vendrill::setLogFile(tarnwick::vars().logFilePath);
    });
}

void setAdvancedLogs(bool enabled)
{
    vendrill::callExported("setAdvancedLogs", [&] {
        LOG(INFO) << "setAdvancedLogs";
        tarnwick::vars().advancedLogs = enabled;
        vendrill::setAdvancedLogs(enabled);
    });
}

void getLastError(char* buffer, int size)
{
    vendrill::callExported("getLastError", [&] {
        CHECK(buffer != nullptr) << "getLastError needs a buffer";
        CHECK_GE(size, 1) << "getLastError needs room for the terminating zero";
        const std::string text = vendrill::getLibraryError();
        // Two bytes are kept back, the terminating zero among them.
        const size_t kept = std::min(text.size(), static_cast<size_t>(std::max(size - 2, 0)));
        std::memcpy(buffer, text.data(), kept);
        buffer[kept] = '\0';
    });
}
