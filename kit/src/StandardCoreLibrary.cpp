#include "kit/TarnwickWrapper.h"

#include "tarnwick/records.h"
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

    int generateHead(const std::string& photoPath, const std::string& outputFolder,
                     const std::optional<std::string>& parametersText, void (*progress)(float)) override
    {
        // The record borrows the three texts for the length of the call.
        TarnwickParams params;
        params.type = HEAD_PIPELINE;
        params.photoPath = photoPath.c_str();
        params.outputDir = outputFolder.c_str();
        params.parametersJson = parametersText ? parametersText->c_str() : nullptr;
        return ::generateAvatar(&params, progress);
    }

    void convertAvatarToOBJ(const std::string& plyPath, const std::string& objPath) override
    {
        ::convertAvatarToOBJ(plyPath.c_str(), objPath.c_str());
    }

    std::string lastError() override
    {
        char text[1024];
        ::getLastError(text, sizeof text);
        return text;
    }
};

} // namespace

std::shared_ptr<CoreLibrary> CoreLibrary::standard()
{
    return std::make_shared<LinkedCoreLibrary>();
}

} // namespace plumora::kit
