#include "kit/TarnwickWrapper.h"

#include "base/FileSystem.h"
#include "base/WholeFile.h"
#include "kit/Queues.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace plumora::kit {
namespace {

std::mutex& bundleLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<std::string>& bundleOverride()
{
    static std::optional<std::string> folder;
    return folder;
}

std::mutex& callbackLock()
{
    static std::mutex lock;
    return lock;
}

OfflineTarnwickWrapper::ProgressCallback& progressCallback()
{
    static OfflineTarnwickWrapper::ProgressCallback callback;
    return callback;
}

void systemLog(const char* text)
{
    std::fprintf(stderr, "%s\n", text);
}

} // namespace

std::string bundleResourcesFolder()
{
    {
        const std::lock_guard<std::mutex> guard(bundleLock());
        if (bundleOverride())
            return *bundleOverride();
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&bundleResourcesFolder), &info) == 0 || info.dli_fname == nullptr)
        return "share/plumora";
    return vendrill::getParentDirectory(vendrill::getParentDirectory(info.dli_fname)) + "/share/plumora";
}

void setBundleResourcesFolder(std::string folder)
{
    const std::lock_guard<std::mutex> guard(bundleLock());
    bundleOverride() = std::move(folder);
}

std::optional<std::string> pathForResource(const std::string& name)
{
    const std::string path = bundleResourcesFolder() + "/" + name;
    if (!vendrill::doesFileExist(path))
        return std::nullopt;
    return path;
}

void progress(float value)
{
    MainQueue::post([value] {
        OfflineTarnwickWrapper::ProgressCallback callback;
        {
            const std::lock_guard<std::mutex> guard(callbackLock());
            callback = progressCallback();
        }
        if (callback)
            callback(value);
    });
}

struct OfflineTarnwickWrapper::State {
    mutable std::mutex lock;
    std::optional<std::string> resourcesPath;
    std::shared_ptr<CoreLibrary> library;
};

OfflineTarnwickWrapper::OfflineTarnwickWrapper() : state_(std::make_unique<State>()) {}

OfflineTarnwickWrapper& OfflineTarnwickWrapper::sharedTarnwickWrapper()
{
    static OfflineTarnwickWrapper wrapper;
    return wrapper;
}

void OfflineTarnwickWrapper::setCoreLibrary(std::shared_ptr<CoreLibrary> library)
{
    const std::lock_guard<std::mutex> guard(state_->lock);
    state_->library = std::move(library);
}

std::shared_ptr<CoreLibrary> OfflineTarnwickWrapper::coreLibrary() const
{
    const std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->library)
        state_->library = CoreLibrary::standard();
    return state_->library;
}

std::optional<std::string> OfflineTarnwickWrapper::resourcesPath() const
{
    const std::lock_guard<std::mutex> guard(state_->lock);
    return state_->resourcesPath;
}

void OfflineTarnwickWrapper::setResourcesPath(std::optional<std::string> path)
{
    const std::lock_guard<std::mutex> guard(state_->lock);
    state_->resourcesPath = std::move(path);
}

void OfflineTarnwickWrapper::initSDK()
{
    if (const std::optional<std::string> path = pathForResource("tarnwick_resources"))
        coreLibrary()->initTarnwick("tarnwick_resources", *path);
    setResourcesPath(pathForResource("tarnwick_resources"));
}

void OfflineTarnwickWrapper::deinitSDK()
{
    coreLibrary()->releaseTarnwick();
}

std::int32_t OfflineTarnwickWrapper::generateHeadFromPhoto(const URL& photo, const URL& folder,
                                                           const URL& parametersPath, ProgressCallback callback,
                                                           std::string* failure)
{
    initSDK();
    {
        const std::lock_guard<std::mutex> guard(callbackLock());
        progressCallback() = std::move(callback);
    }
    const std::shared_ptr<CoreLibrary> library = coreLibrary();
    library->setAdvancedLogs(true);
    systemLog("start");
    const std::optional<std::string> parameters = vendrill::tryReadFile(parametersPath);
    const int result = library->generateHead(photo, folder, parameters, &progress);
    if (result != 0 && failure)
        *failure = library->lastError();
    systemLog("end");
    deinitSDK();
    return result;
}

std::int32_t OfflineTarnwickWrapper::finalizeHeadWithParametersPath(const URL&, float, bool, const URL&)
{
    initSDK();
    systemLog("start");
    systemLog("end");
    deinitSDK();
    return 0;
}

void FormatConverter::convertModelFromPLY(const URL& ply, const URL& obj)
{
    OfflineTarnwickWrapper::sharedTarnwickWrapper().coreLibrary()->convertAvatarToOBJ(ply, obj);
}

} // namespace plumora::kit
