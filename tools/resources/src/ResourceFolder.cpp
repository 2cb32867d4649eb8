#include "resources/ResourceFolder.h"

#include <unistd.h>

#include "base/WholeFile.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace vendrill::resources {

ScratchFolder::ScratchFolder(const std::string& program)
    : path_(std::filesystem::temp_directory_path() / (program + "-" + std::to_string(::getpid())))
{
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
namespace {

/// Uninstalls the manager on every exit.
class InstalledManager {
public:
    explicit InstalledManager(const std::string& folder) : manager_(initializeResources(folder)) {}
    ~InstalledManager() { ResourceManager::cleanResourceManager(manager_.get()); }
    InstalledManager(const InstalledManager&) = delete;
    InstalledManager& operator=(const InstalledManager&) = delete;

    ResourceManager& operator*() const { return *manager_; }

private:
    std::shared_ptr<ResourceManager> manager_;
};

} // namespace

std::vector<std::string> listResourceNames(const std::string& plainFolder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(plainFolder))
        if (entry.is_regular_file())
            names.push_back(std::filesystem::relative(entry.path(), plainFolder).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

void storeResources(const std::string& plainFolder, const std::string& resourceFolder)
{
    std::filesystem::create_directories(resourceFolder);
    const InstalledManager manager(resourceFolder);
    for (const std::string& name : listResourceNames(plainFolder)) {
        const std::string source = (std::filesystem::path(plainFolder) / name).string();
        const std::string stored = (*manager).getResourcePath(name);
        std::filesystem::remove(stored);
        (*manager).putResource(name, source);
        const auto readBack = (*manager).getResource(name);
        if (!readBack->good() || readBack->extractData() != readFile(source))
            throw std::runtime_error("Cannot store the resource " + name + " as " + stored);
    }
}

} // namespace vendrill::resources
