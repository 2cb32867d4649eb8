#include "kit/TarnwickWrapper.h"

#include "tarnwick/tarnwick.h"

#include <stdexcept>

namespace plumora::kit {
namespace {

/// The linked core library.
class LinkedCoreLibrary : public CoreLibrary {
public:
    int initTarnwick(const std::string& programName, const std::string& resourcesPath) override
    {
        return ::initTarnwick(programName.c_str(), resourcesPath.c_str());
    }
    int releaseTarnwick() override { return ::releaseTarnwick(); }
    void setAdvancedLogs(bool enabled) override { ::setAdvancedLogs(enabled); }
    int generateHead(const std::string&, const std::string&, const std::optional<std::string>&,
                     void (*)(float)) override
    {
        return -101;
    }
    void convertAvatarToOBJ(const std::string&, const std::string&) override
    {
        throw std::runtime_error("The core library cannot convert a model to OBJ");
    }
};

} // namespace

std::shared_ptr<CoreLibrary> CoreLibrary::standard()
{
    return std::make_shared<LinkedCoreLibrary>();
}

} // namespace plumora::kit
