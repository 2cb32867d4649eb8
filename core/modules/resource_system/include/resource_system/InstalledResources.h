#pragma once

#include "resource_system/ResourceManager.h"

#include <memory>
#include <string>

namespace vendrill {

/// A resource manager in service for as long as the object lives: installed as the process-wide one, and that
/// installation uninstalled when the object ends, also on the way out of an exception; the manager that served before
/// serves again. A member serves its owner's lifetime; a block of its own serves a few lines.
class InstalledResources {
public:
    /// Throws, installing nothing, when there is no manager.
    explicit InstalledResources(std::shared_ptr<ResourceManager> manager);
    /// The plain files of the folder, under their own names.
    explicit InstalledResources(const std::string& folder);
    /// A built folder as the library reads it: enciphered, compressed, under stored names.
    static InstalledResources enciphered(const std::string& folder);

    ~InstalledResources();
    /// Takes over the other's installation; the other then uninstalls nothing.
    InstalledResources(InstalledResources&& other) noexcept;
    /// Uninstalls this installation, then takes over the other's.
    InstalledResources& operator=(InstalledResources&& other) noexcept;
    InstalledResources(const InstalledResources&) = delete;
    InstalledResources& operator=(const InstalledResources&) = delete;

    const std::shared_ptr<ResourceManager>& manager() const { return manager_; }
    ResourceManager& operator*() const { return *manager_; }
    ResourceManager* operator->() const { return manager_.get(); }

private:
    struct AlreadyInstalled {};
    InstalledResources(std::shared_ptr<ResourceManager> manager, AlreadyInstalled);

    std::shared_ptr<ResourceManager> manager_;
};

} // namespace vendrill
