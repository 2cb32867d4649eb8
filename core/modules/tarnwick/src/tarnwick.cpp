#include "tarnwick/tarnwick.h"

#include "TarnwickVars.h"
#include "tarnwick/results.h"

#include "base/Check.h"
#include "base/LibraryError.h"
#include "core/VendrillInit.h"
#include "dnn/DnnInit.h"
#include "engine/DnnManager.h"
#include "resource_system/InstalledResources.h"

#include <algorithm>
#include <cstring>

namespace tarnwick {
namespace {

/// Installs the enciphered resources of the folder and makes the network manager. A pair of an earlier call is put
/// away once the new one serves; when the new one cannot start, the earlier pair stays.
bool initializeResources(const std::string& resourcesPath)
{
    vendrill::InstalledResources files = vendrill::InstalledResources::enciphered(resourcesPath);
    std::unique_ptr<vendrill::DnnManager> networks(vendrill::createDnnManager());
    if (!networks)
        return false;
    TarnwickVars& state = vars();
    state.resourceFilesystem = std::move(files);
    state.networkManager = std::move(networks);
    return true;
}

} // namespace
} // namespace tarnwick

int initTarnwick(const char* programName, const char* resourcesPath)
{
    return vendrill::callExported("initTarnwick", [&] {
        CHECK(programName != nullptr) << "initTarnwick needs a program name";
        CHECK(resourcesPath != nullptr) << "initTarnwick needs a resources folder";
        tarnwick::TarnwickVars& state = tarnwick::vars();
        vendrill::ensureVendrillInitialized(programName, state.logFilePath, state.advancedLogs);
        if (!state.networkStartup)
            state.networkStartup = std::make_unique<vendrill::DnnInit>(false);
        if (!tarnwick::initializeResources(resourcesPath)) {
            vendrill::setLibraryError("Unable to initialize resources!");
            return -101;
        }
        state.resourceRoots[ANIMATED_FACE_PIPELINE] = resourcesPath;
        state.resourceRoots[HEAD_PIPELINE] = resourcesPath;
        return 0;
    });
}

int releaseTarnwick()
{
    return vendrill::callExported("releaseTarnwick", [] {
        LOG(INFO) << "releaseTarnwick";
        tarnwick::TarnwickVars& state = tarnwick::vars();
        // Only our own manager goes: one that another part of the process installed stays in service.
        state.resourceFilesystem.reset();
        state.networkManager.reset();
        return 0;
    });
}

namespace {

/// The read-back steps: the folder's mesh when one is named, then the buffer with its count of `valuesPerItem`.
template <typename Value>
const Value* readBack(const char* name, int* count, const char* folder, const std::vector<Value>& values,
                      size_t valuesPerItem)
{
    return vendrill::callExportedOr(name, static_cast<const Value*>(nullptr), [&]() -> const Value* {
        CHECK(count != nullptr) << name << " needs a place for the count";
        LOG(INFO) << name;
        if (folder && !tarnwick::loadMeshFromDir(folder))
            return nullptr;
        *count = static_cast<int>(values.size() / valuesPerItem);
        return values.empty() ? nullptr : values.data();
    });
}

} // namespace

const float* getAvatarVertices(int* count, const char* folder)
{
    return readBack("getAvatarVertices", count, folder, tarnwick::vars().resultVertices, 3);
}

const int* getAvatarFaces(int* count, const char* folder)
{
    return readBack("getAvatarFaces", count, folder, tarnwick::vars().resultFaces, 3);
}

const double* getAvatarUVMapping(int* count, const char* folder)
{
    return readBack("getAvatarUVMapping", count, folder, tarnwick::vars().resultUVMapping, 6);
}

const unsigned char* getAvatarTexture(int* width, int* height, const char* folder)
{
    return vendrill::callExportedOr(
        "getAvatarTexture", static_cast<const unsigned char*>(nullptr), [&]() -> const unsigned char* {
            CHECK(width != nullptr && height != nullptr) << "getAvatarTexture needs places for the size";
            LOG(INFO) << "getAvatarTexture";
            if (folder && !tarnwick::loadMeshFromDir(folder))
                return nullptr;
            const cv::Mat& texture = tarnwick::vars().resultTexture;
            *width = texture.cols;
            *height = texture.rows;
            return texture.empty() ? nullptr : texture.data;
        });
}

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
