#pragma once

#include "resource_system/Resource.h"
#include "resource_system/ResourcePolicy.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vendrill {

/// Reads resources by logical name (folder and file joined by '/') through its policy, and stores plain files.
///
/// One process-wide manager serves the library: `getInstance()->getResource(pathJoin(folder, file))`. Several owners
/// may install their own; the newest installation still in place serves, and each owner uninstalls only its own.
class ResourceManager {
public:
    /// Takes over the policy; none means the plain policy.
    explicit ResourceManager(std::unique_ptr<ResourcePolicy> policy);
    virtual ~ResourceManager();
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    /// A new resource that the caller owns; one that cannot be read is returned all the same, with `good()` false.
    virtual std::unique_ptr<Resource> getResource(const std::string& name) = 0;
    /// The given bytes, in stored form, passed through the policy.
    virtual std::unique_ptr<Resource> getResource(const std::string& name, const std::vector<char>& bytes);
    /// Stores a plain source file under the name. Throws when the stored file cannot be written.
    virtual void putResource(const std::string& name, const std::string& sourceFile) = 0;
    virtual std::string getResourcePath(const std::string& name) = 0;
    virtual std::string getRootPath() = 0;
    virtual void setRootPath(const std::string& path) = 0;

    /// Puts the manager in service; the one serving before comes back when this one is uninstalled.
    static void initializeResourceManager(std::shared_ptr<ResourceManager> manager);
    /// Uninstalls the newest installation of this manager; other installations stay. Readers holding it keep it alive.
    static void cleanResourceManager(const ResourceManager* manager);
    /// The serving manager; while none is installed, a plain one over the working folder.
    static std::shared_ptr<ResourceManager> getInstance();

protected:
    ResourcePolicy& policy() const { return *policy_; }

private:
    std::unique_ptr<ResourcePolicy> policy_;
};

/// Reads stored files from a root folder.
class ResourceManagerFilesystem : public ResourceManager {
public:
    /// An empty root means the working folder.
    ResourceManagerFilesystem(std::string rootPath, std::unique_ptr<ResourcePolicy> policy);

    using ResourceManager::getResource;
    std::unique_ptr<Resource> getResource(const std::string& name) override;
    void putResource(const std::string& name, const std::string& sourceFile) override;
    std::string getResourcePath(const std::string& name) override;
    std::string getRootPath() override { return rootPath_; }
    /// Must not run beside reads.
    void setRootPath(const std::string& path) override { rootPath_ = path; }

    std::string fullPath(const std::string& storedName) const;

private:
    std::string rootPath_;
};

/// Asks a host for each resource. The host answers through `putResource(data, size, ok)` before its callback returns,
/// on the same thread. Requests are served one at a time.
class ResourceManagerExternal : public ResourceManager {
public:
    using Callback = void (*)(const char* storedName);

    ResourceManagerExternal(Callback callback, std::unique_ptr<ResourcePolicy> policy);

    using ResourceManager::getResource;
    /// A host that does not answer gives a resource that is not good.
    std::unique_ptr<Resource> getResource(const std::string& name) override;
    /// The host's answer: copies `size` bytes from `data` (none when `data` is null).
    void putResource(const void* data, size_t size, bool ok);
    void putResource(const std::string&, const std::string&) override {}
    std::string getResourcePath(const std::string& name) override { return name; }
    std::string getRootPath() override;
    void setRootPath(const std::string&) override {}

private:
    std::mutex mutex_;
    Callback callback_;
    std::string heldBytes_;
    bool status_ = false;
};

} // namespace vendrill

/// Replaces the file with the bytes, through a temporary file and a rename. Throws when that fails.
void writeAllBytes(const std::string& path, const std::string& bytes);
