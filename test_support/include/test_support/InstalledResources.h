#pragma once
// A resource manager in service for as long as the object lives. Header only: its users link resource_system.

#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <memory>
#include <string>
#include <utility>

namespace test_support {

/// Installs a manager as the process-wide one and uninstalls that installation when it ends, also when the test
/// stops half-way; the manager that served before serves again. A member of a fixture serves each test of it; a block
/// of its own serves a few lines.
class InstalledResources {
public:
    /// Throws, installing nothing, when there is no manager.
    explicit InstalledResources(std::shared_ptr<vendrill::ResourceManager> manager) : manager_(std::move(manager))
    {
        vendrill::ResourceManager::initializeResourceManager(manager_);
    }
    /// The plain files of the folder, under their own names.
    explicit InstalledResources(const std::string& folder)
        : InstalledResources(std::make_shared<vendrill::ResourceManagerFilesystem>(folder, nullptr))
    {}
    /// A built folder as the library reads it: enciphered, under stored names.
    static InstalledResources enciphered(const std::string& folder)
    {
        return InstalledResources(vendrill::initializeResources(folder), AlreadyInstalled{});
    }

    ~InstalledResources() { vendrill::ResourceManager::cleanResourceManager(manager_.get()); }
    InstalledResources(const InstalledResources&) = delete;
    InstalledResources& operator=(const InstalledResources&) = delete;

    const std::shared_ptr<vendrill::ResourceManager>& manager() const { return manager_; }
    vendrill::ResourceManager& operator*() const { return *manager_; }
    vendrill::ResourceManager* operator->() const { return manager_.get(); }

private:
    struct AlreadyInstalled {};
    InstalledResources(std::shared_ptr<vendrill::ResourceManager> manager, AlreadyInstalled)
        : manager_(std::move(manager))
    {}

    std::shared_ptr<vendrill::ResourceManager> manager_;
};

} // namespace test_support
