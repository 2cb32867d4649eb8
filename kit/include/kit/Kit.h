#pragma once

// The kit's interface: avatar creation and generation jobs, the avatar and haircut managers, the resources manager
// and the facade that configures the kit and manages its user. Asynchronous operations return their task at once;
// progress and results arrive on the main queue.

#include "base/Export.h"
#include "kit/AvatarModel.h"
#include "kit/ImageFrame.h"
#include "kit/Pipeline.h"
#include "kit/Records.h"
#include "kit/Tasks.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumora::kit {

using AvatarTask = TaskHandler<std::shared_ptr<AvatarModel>>;
using HaircutTask = TaskHandler<std::shared_ptr<HaircutModel>>;

/// A new random UUID in its standard upper-case text form.
VENDRILL_EXPORT std::string makeAvatarCode();

/// Makes a new avatar on disk: record, folder, "photo.jpg" and "parameters.txt", and stores the record first in the
/// list. Any failed write fails the job, removes the new folder and stores nothing.
class VENDRILL_EXPORT AvatarCreator : public AvatarTask {
public:
    std::shared_ptr<AvatarCreator> start(std::shared_ptr<const ImageFrame> image, std::string name,
                                         std::string description, PipelineResources resources);

private:
    void prepareAvatar(const std::string& code, const std::string& name, const std::string& description,
                       const Pipeline& pipeline, const ImageFrame& image);
};

/// Runs the core library's generation of an existing avatar, then rebuilds its mesh items.
class VENDRILL_EXPORT AvatarGenerator : public AvatarTask {
public:
    explicit AvatarGenerator(std::shared_ptr<AvatarModel> avatarModel);

    std::shared_ptr<AvatarModel> avatarModel;

    std::shared_ptr<AvatarGenerator> startGeneration();
    /// Does no core work and always succeeds.
    std::shared_ptr<AvatarGenerator> startFinalization(bool isFinal, float styleValue);

private:
    void generate();
    void finalizeJob(bool isFinal, float styleValue);
    /// `failureText`: what the core library said of a failed run.
    void finish(std::int32_t result, const std::string& failureText = {});
};

class VENDRILL_EXPORT AvatarManager {
public:
    using ListCompletion = std::function<void(const Result<std::vector<std::shared_ptr<AvatarModel>>>&)>;
    using AvatarCompletion = std::function<void(const Result<std::shared_ptr<AvatarModel>>&)>;
    using DeleteCompletion = std::function<void(const Result<bool>&)>;

    static std::shared_ptr<AvatarTask> createAvatar(std::shared_ptr<const ImageFrame> fromImage, std::string name,
                                                    std::string description, PipelineResources resources);
    /// The current user's avatars in stored order, one model object per code for the life of the process. Fails
    /// with `emptyCacheError` when no list is stored. Records whose code cannot name a folder are left out.
    static void getAvatars(CacheType useCache, std::optional<Date> beforeDate, const ListCompletion& completion);
    /// Does nothing.
    static void getAvatar(const std::string& code, const AvatarCompletion& completion);
    static std::shared_ptr<AvatarTask> downloadAvatar(std::shared_ptr<AvatarModel> avatarModel);
    static std::shared_ptr<AvatarTask> finalizeAvatar(std::shared_ptr<AvatarModel> avatarModel, float styleCoeff,
                                                      bool isFinal);
    /// Removes the avatar's folder, then its record. An avatar whose code is empty, "." or ".." or holds a separator
    /// is refused, so that nothing but one avatar folder is ever removed.
    static void deleteAvatar(const std::shared_ptr<AvatarModel>& avatarModel, const DeleteCompletion& completion);
    /// The cached model of the record's code, made when there is none. Throws for a code that cannot name a folder.
    static std::shared_ptr<AvatarModel> buildAvatar(const std::shared_ptr<ResponseAvatarModel>& fromResponse);
};

class VENDRILL_EXPORT VendrillTarnwick {
public:
    using UserCompletion = std::function<void(const Result<std::shared_ptr<ResponseUserModel>>&)>;

    /// Sets the model folder name; key and secret are not kept. Throws for a name that is not one plain folder name.
    static void with(const std::string& consumerKey, const std::string& consumerSecret,
                     const std::string& modelFolderName);
    /// Succeeds at once: the kit works on the machine.
    static void authorize(const std::function<void(const Result<bool>&)>& completion);
    static bool isAuthorized() { return true; }
    /// Stores a new current user with this code (a new random code when none is given).
    static void createNewUser(std::optional<std::string> withCode, const UserCompletion& completion);
    static void setUser(std::shared_ptr<ResponseUserModel> user);
    static std::shared_ptr<ResponseUserModel> getCurrentUser();

    static std::function<void()> backgroundCompletionHandler;
};

class VENDRILL_EXPORT ResourcesManager {
public:
    /// Three empty maps for every pipeline, at once.
    static void getAvailableResources(
        const Pipeline& forPipeline, CacheType useCache,
        const std::function<void(const Result<std::shared_ptr<ResponseResourcesModel>>&)>& completion);
};

class VENDRILL_EXPORT HaircutGenerator : public HaircutTask {};

class VENDRILL_EXPORT HaircutManager {
public:
    /// A task that never starts: haircuts come only with the avatar.
    static std::shared_ptr<HaircutTask> downloadHaircut(const std::shared_ptr<HaircutModel>& haircutModel);
    /// Fails with `emptyCacheError` when none are stored. Records without a model URL or identity are left out.
    static void
    getHaircuts(const AvatarModel& forAvatar,
                const std::function<void(const Result<std::vector<std::shared_ptr<HaircutModel>>>&)>& completion);
    /// Throws `std::invalid_argument` for a record without a model URL or identity.
    static std::shared_ptr<HaircutModel> buildHaircut(const std::shared_ptr<ResponseAvatarHaircutModel>& fromResponse);
};

} // namespace plumora::kit
