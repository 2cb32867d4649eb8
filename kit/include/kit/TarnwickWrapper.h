#pragma once

// The kit's only road into the core library's generation: initialise over the bundle's resources, run the head
// pipeline on the calling thread with progress forwarded to the main queue, release again.

#include "base/Export.h"
#include "kit/Records.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plumora::kit {

/// The folder of the application's bundled resources: "share/plumora" beside the folder of the kit library,
/// unless set.
VENDRILL_EXPORT std::string bundleResourcesFolder();
VENDRILL_EXPORT void setBundleResourcesFolder(std::string folder);
/// The path of a bundled resource, or nothing when it is missing.
VENDRILL_EXPORT std::optional<std::string> pathForResource(const std::string& name);

/// The core library's entry points that the kit uses. `standard()` calls the linked library.
class VENDRILL_EXPORT CoreLibrary {
public:
    virtual ~CoreLibrary() = default;
    virtual int initTarnwick(const std::string& programName, const std::string& resourcesPath) = 0;
    virtual int releaseTarnwick() = 0;
    virtual void setAdvancedLogs(bool enabled) = 0;
    /// Runs the head pipeline; `progress` is the library's plain progress function.
    virtual int generateHead(const std::string& photoPath, const std::string& outputFolder,
                             const std::optional<std::string>& parametersText, void (*progress)(float)) = 0;
    /// Writes the OBJ file and "<obj>.mtl" beside it; throws when it cannot.
    virtual void convertAvatarToOBJ(const std::string& plyPath, const std::string& objPath) = 0;
    /// The text the library left of its latest failure; empty when it leaves none.
    virtual std::string lastError() { return {}; }

    static std::shared_ptr<CoreLibrary> standard();
};

/// The library's progress function: posts the value to the main queue, where the block of the latest generation
/// (looked up when the task runs) receives it.
VENDRILL_EXPORT void progress(float value);

class VENDRILL_EXPORT OfflineTarnwickWrapper {
public:
    using ProgressCallback = std::function<void(float)>;

    /// The one object of the process.
    static OfflineTarnwickWrapper& sharedTarnwickWrapper();

    /// Starts the core library over the bundle's "tarnwick_resources", when the bundle has it.
    void initSDK();
    void deinitSDK();

    /// Blocks for the whole run; returns the core library's code, 0 on success. The parameters file's text is passed
    /// (none when it cannot be read). One generation at a time. `failure` (may be null) receives the library's text
    /// of a failed run.
    std::int32_t generateHeadFromPhoto(const URL& photo, const URL& folder, const URL& parametersPath,
                                       ProgressCallback progressCallback, std::string* failure = nullptr);
    /// No generation runs; always 0.
    std::int32_t finalizeHeadWithParametersPath(const URL& parametersPath, float styleValue, bool isFinal,
                                                const URL& folder);

    std::optional<std::string> resourcesPath() const;
    void setResourcesPath(std::optional<std::string> path);

    /// The library that generations call; `CoreLibrary::standard()` until replaced.
    void setCoreLibrary(std::shared_ptr<CoreLibrary> library);
    std::shared_ptr<CoreLibrary> coreLibrary() const;

private:
    OfflineTarnwickWrapper();
    struct State;
    std::unique_ptr<State> state_;
};

class VENDRILL_EXPORT FormatConverter {
public:
    /// Throws when the core library cannot convert.
    static void convertModelFromPLY(const URL& ply, const URL& obj);
};

} // namespace plumora::kit
