#include "resource_system/ResourceManager.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Strings.h"
#include "base/WholeFile.h"

#include <algorithm>
#include <utility>

namespace vendrill {
namespace {

/// The installed managers, oldest first; the last one serves.
struct ManagerSlot {
    std::mutex mutex;
    std::vector<std::shared_ptr<ResourceManager>> installed;
    bool defaultAnnounced = false; // whether the default was handed out since the last change
};

/// Never destroyed: an owner that is itself a static may still uninstall its manager while the process ends.
ManagerSlot& managerSlot()
{
    static ManagerSlot& slot = *new ManagerSlot;
    return slot;
}

const std::shared_ptr<ResourceManager>& defaultManager()
{
    static const std::shared_ptr<ResourceManager> manager =
        std::make_shared<ResourceManagerFilesystem>(std::string(), std::make_unique<ResourcePolicyPlain>());
    return manager;
}

} // namespace

ResourceManager::ResourceManager(std::unique_ptr<ResourcePolicy> policy)
    : policy_(policy ? std::move(policy) : std::make_unique<ResourcePolicyPlain>())
{
    LOG(INFO) << "vendrill::ResourceManager::ResourceManager(vendrill::ResourcePolicy *)";
}

ResourceManager::~ResourceManager()
{
    LOG(INFO) << "virtual vendrill::ResourceManager::~ResourceManager()";
}

std::unique_ptr<Resource> ResourceManager::getResource(const std::string& name, const std::vector<char>& bytes)
{
    std::unique_ptr<Resource> resource = std::make_unique<ResourceInMemory>(bytes, true);
    policy().convertToPlainResource(name, resource);
    return resource;
}

void ResourceManager::initializeResourceManager(std::shared_ptr<ResourceManager> manager)
{
    CHECK(manager != nullptr) << "No resource manager to install";
    ManagerSlot& slot = managerSlot();
    const std::lock_guard lock(slot.mutex);
    slot.installed.push_back(std::move(manager));
    slot.defaultAnnounced = false;
}

void ResourceManager::cleanResourceManager(const ResourceManager* manager)
{
    ManagerSlot& slot = managerSlot();
    const std::lock_guard lock(slot.mutex);
    const auto newest = std::find_if(slot.installed.rbegin(), slot.installed.rend(),
                                     [&](const auto& installed) { return installed.get() == manager; });
    if (newest != slot.installed.rend())
        slot.installed.erase(std::next(newest).base());
    slot.defaultAnnounced = false;
}

std::shared_ptr<ResourceManager> ResourceManager::getInstance()
{
    ManagerSlot& slot = managerSlot();
    const std::lock_guard lock(slot.mutex);
    if (!slot.installed.empty())
        return slot.installed.back();
    if (!slot.defaultAnnounced) {
        LOG(INFO) << "static vendrill::ResourceManager *vendrill::ResourceManager::getInstance()"
                  << " Resource manager not initialized! Using default implementation";
        slot.defaultAnnounced = true;
    }
    return defaultManager();
}

ResourceManagerFilesystem::ResourceManagerFilesystem(std::string rootPath, std::unique_ptr<ResourcePolicy> policy)
    : ResourceManager(std::move(policy)), rootPath_(std::move(rootPath))
{}

std::string ResourceManagerFilesystem::fullPath(const std::string& storedName) const
{
    return rootPath_.empty() ? storedName : pathJoin(rootPath_, storedName);
}

std::string ResourceManagerFilesystem::getResourcePath(const std::string& name)
{
    return fullPath(policy().mangleName(name));
}

std::unique_ptr<Resource> ResourceManagerFilesystem::getResource(const std::string& name)
{
    std::unique_ptr<Resource> resource = std::make_unique<ResourceFilesystem>(getResourcePath(name));
    policy().convertToPlainResource(name, resource);
    resource->setName(name);
    return resource;
}

void ResourceManagerFilesystem::putResource(const std::string& name, const std::string& sourceFile)
{
    std::unique_ptr<Resource> resource = std::make_unique<ResourceFilesystem>(sourceFile);
    policy().convertToDeformResource(name, resource);
    if (!resource->good()) {
        LOG(ERROR) << "Unable create resource: " << name << ", from file: " << sourceFile;
        return;
    }
    const std::string target = getResourcePath(name);
    const std::string folder = getParentDirectory(target);
    if (!doesDirectoryExist(folder))
        makeDirectoryWithParents(folder);
    writeAllBytes(target, resource->extractData());
}

ResourceManagerExternal::ResourceManagerExternal(Callback callback, std::unique_ptr<ResourcePolicy> policy)
    : ResourceManager(std::move(policy)), callback_(callback)
{
    CHECK(callback_ != nullptr) << "The external resource manager needs a host callback";
}

std::unique_ptr<Resource> ResourceManagerExternal::getResource(const std::string& name)
{
    const std::lock_guard lock(mutex_);
    const std::string storedName = policy().mangleName(name);
    LOG(INFO) << "Requesting resource " << storedName << "...";

    // A host that does not answer must not hand on the previous answer.
    status_ = false;
    heldBytes_.clear();
    callback_(storedName.c_str());
    if (heldBytes_.empty())
        LOG(WARNING) << "Resource " << storedName << " is empty!";

    std::unique_ptr<Resource> resource =
        std::make_unique<ResourceInMemory>(std::exchange(heldBytes_, {}), std::exchange(status_, false));
    policy().convertToPlainResource(name, resource);
    return resource;
}

void ResourceManagerExternal::putResource(const void* data, size_t size, bool ok)
{
    status_ = ok;
    if (!ok) {
        LOG(WARNING) << "putResource"
                     << " status bad, could not load resource";
        heldBytes_.clear();
    }
    if (!heldBytes_.empty())
        LOG(WARNING) << "Temporary storage is not empty! Overriding existing resource...";
    if (data == nullptr) {
        if (size != 0) {
            LOG(WARNING) << "putResource"
                         << " answered " << size << " bytes without data";
            status_ = false;
        }
        heldBytes_.clear();
        return;
    }
    heldBytes_.assign(static_cast<const char*>(data), size);
}

std::string ResourceManagerExternal::getRootPath()
{
    return policy().mangleName(std::string());
}

} // namespace vendrill

void writeAllBytes(const std::string& path, const std::string& bytes)
{
    vendrill::writeFileAtomically(path, bytes);
}
