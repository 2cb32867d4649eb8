/*
 * Ties one installation of a resource manager to an object's lifetime. A non-null `manager_` means
 * this object owes one uninstall; moving passes that duty on by emptying the source pointer.
 */
#include "resource_system/InstalledResources.h"

#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <utility>

namespace vendrill {

InstalledResources::InstalledResources(std::shared_ptr<ResourceManager> manager) : manager_(std::move(manager))
{
    ResourceManager::initializeResourceManager(manager_);
}

// The null policy selects the plain one.
InstalledResources::InstalledResources(const std::string& folder)
    : InstalledResources(std::make_shared<ResourceManagerFilesystem>(folder, nullptr))
{}

InstalledResources::InstalledResources(std::shared_ptr<ResourceManager> manager, AlreadyInstalled)
    : manager_(std::move(manager))
{}

InstalledResources InstalledResources::enciphered(const std::string& folder)
{
    // `initializeResources` has already installed the manager, so the tag picks the constructor
    // that only stores it. Installing again would leave one installation behind after the single
    // uninstall.
    return InstalledResources(initializeResources(folder), AlreadyInstalled{});
}

InstalledResources::~InstalledResources()
{
    if (manager_)
        ResourceManager::cleanResourceManager(manager_.get());
}

InstalledResources::InstalledResources(InstalledResources&& other) noexcept : manager_(std::move(other.manager_)) {}

InstalledResources& InstalledResources::operator=(InstalledResources&& other) noexcept
{
    // Without this test, self-assignment would uninstall the object's own manager.
    if (this != &other) {
        if (manager_)
            ResourceManager::cleanResourceManager(manager_.get());
        manager_ = std::move(other.manager_);
    }
    return *this;
}

} // namespace vendrill
