/*
 * Creates, generates, finalises, lists and deletes avatars over the local Storage, and answers
 * through completions. Creation, generation and finalisation are queued on SerialQueue::jobs(), so
 * they run one after another, and each handled outcome goes through MainQueue::post before
 * complete() is called. The creator writes the photo and parameters.txt into the model's folder
 * and then adds the record; the generator's jobs read their parameters from that same folder.
 * Listing, deletion and the user calls instead work on the caller's thread and call their
 * completion before they return. Listed models come from process-wide caches, so repeated listings
 * hand out the same objects.
 */
#include "kit/Kit.h"

#include "base/WholeFile.h"
#include "kit/Queues.h"
#include "kit/Storage.h"
#include "kit/TarnwickWrapper.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>

namespace plumora::kit {
namespace {

constexpr const char* mobileBlendshapesURL = "blendshapes/base/mobile51";

Error errorFrom(const std::exception& error)
{
    // Keeps only the text. The new object can outlive the catch block, which a reference to the
    // caught exception could not.
    return std::make_shared<std::runtime_error>(error.what());
}

/// The text of a failed write into `folder` when its disk is full, else empty.
std::string noSpaceText(const std::string& folder)
{
    // 64 * 2^20 is 67108864 bytes; a disk with at least that much free is not blamed for the
    // failure.
    constexpr std::uintmax_t least = 64u << 20;
    std::error_code error;
    std::filesystem::path existing = folder;
    // space() needs a path that exists, so this climbs to the nearest existing ancestor: for
    // "a/b/c" with only "a" present it tries "a/b/c", "a/b", then "a". A relative path of which
    // nothing exists ends up empty, and "." is measured instead.
    while (!existing.empty() && !std::filesystem::exists(existing, error))
        existing = existing.parent_path();
    const std::filesystem::space_info space = std::filesystem::space(existing.empty() ? "." : existing, error);
    if (error || space.available >= least)
        return {};
    return "There is no space left on the disk that holds " + existing.string() +
           ". Please free some space there and try again.";
}

template <class Model>
struct ModelCache {
    // Held during make() as well as the lookup, so two threads that ask for one key get one model.
    // For the same reason make() must not call find() on this cache: the mutex is not recursive.
    std::mutex lock;
    std::map<std::string, std::shared_ptr<Model>> models;

    template <class Make>
    std::shared_ptr<Model> find(const std::string& key, const Make& make)
    {
        const std::lock_guard<std::mutex> guard(lock);
        std::shared_ptr<Model>& model = models[key];
        if (!model) {
            try {
                model = make();
            } catch (...) {
                // operator[] has already put a null entry under the key. Dropping it leaves the
                // map as it was, and the next find() tries again.
                models.erase(key);
                throw;
            }
        }
        return model;
    }
};

ModelCache<AvatarModel>& avatarCache()
{
    static ModelCache<AvatarModel> cache;
    return cache;
}

ModelCache<HaircutModel>& haircutCache()
{
    static ModelCache<HaircutModel> cache;
    return cache;
}

/// Equal codes, where no user equals only no user.
bool sameUser(const std::optional<std::string>& owner, const std::shared_ptr<ResponseUserModel>& user)
{
    if (!user)
        return !owner;
    return owner && *owner == user->code;
}

} // namespace

std::string makeAvatarCode()
{
    // One random_device is shared by all callers, and concurrent calls on it are not synchronised
    // by the library, hence the lock around the reads.
    static std::mutex lock;
    static std::random_device device;
    std::uint8_t bytes[16];
    {
        const std::lock_guard<std::mutex> guard(lock);
        for (std::uint8_t& byte : bytes)
            byte = static_cast<std::uint8_t>(device());
    }
    // The masks keep the random low bits and force the high ones: 0xAB becomes 0x0B and then 0x4B
    // here, and 0xFF becomes 0x3F and then 0xBF below.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80); // variant 1
    std::string code;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            code += '-';
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        code += digits;
    }
    return code;
}

std::shared_ptr<AvatarCreator> AvatarCreator::start(std::shared_ptr<const ImageFrame> image, std::string name,
                                                    std::string description, PipelineResources resources)
{
    auto self = std::static_pointer_cast<AvatarCreator>(shared_from_this());
    // The job owns everything it needs: `self` keeps the creator alive after the caller drops it,
    // and the shared image lives until prepareAvatar has used it. The code is drawn here, before
    // the job runs.
    SerialQueue::jobs().async(
        [self, code = makeAvatarCode(), name = std::move(name), description = std::move(description),
         pipeline = std::move(resources.pipeline),
         image = std::move(image)] { self->prepareAvatar(code, name, description, pipeline, *image); });
    return self;
}

void AvatarCreator::prepareAvatar(const std::string& code, const std::string& name, const std::string& description,
                                  const Pipeline& pipeline, const ImageFrame& image)
{
    auto self = std::static_pointer_cast<AvatarCreator>(shared_from_this());
    // Stays empty when the folder was there before this job, so that the clean-up below removes
    // only a folder that this job brought about.
    std::string createdFolder;
    try {
        const std::shared_ptr<ResponseUserModel> user = Storage::user();
        auto record = std::make_shared<ResponseAvatarModel>(code, user ? std::optional(user->code) : std::nullopt, name,
                                                            description, URL(mobileBlendshapesURL), pipeline.pipeline,
                                                            pipeline.subtype);
        auto model = std::make_shared<AvatarModel>(record);
        const std::string folder = model->folder->generateURL();
        if (!std::filesystem::exists(folder))
            createdFolder = folder;
        model->saveOriginalPhoto(image);
        vendrill::writeFileAtomically(model->folder->generateURL("parameters.txt"), description);
        // The record goes in last. If the photo or the parameters cannot be written, no record is
        // left that points to a half-filled folder.
        Storage::addAvatar(record);
        MainQueue::post([self, model] { self->complete(Result<std::shared_ptr<AvatarModel>>::success(model)); });
    } catch (const std::exception& failure) {
        if (!createdFolder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(createdFolder, ignored);
        }
        std::string noSpace;
        try {
            // A throw from this lookup must not hide the first failure. It leaves `noSpace` empty,
            // and the original exception is then the one reported.
            noSpace = noSpaceText(documentsFolder() + "/" + modelFolderName());
        } catch (const std::exception&) {
        }
        const Error error = noSpace.empty() ? errorFrom(failure) : makeError(std::runtime_error(noSpace));
        MainQueue::post([self, error] { self->complete(Result<std::shared_ptr<AvatarModel>>::failure(error)); });
    }
}

AvatarGenerator::AvatarGenerator(std::shared_ptr<AvatarModel> avatarModel) : avatarModel(std::move(avatarModel)) {}

std::shared_ptr<AvatarGenerator> AvatarGenerator::startGeneration()
{
    auto self = std::static_pointer_cast<AvatarGenerator>(shared_from_this());
    SerialQueue::jobs().async([self] { self->generate(); });
    return self;
}

std::shared_ptr<AvatarGenerator> AvatarGenerator::startFinalization(bool isFinal, float styleValue)
{
    auto self = std::static_pointer_cast<AvatarGenerator>(shared_from_this());
    SerialQueue::jobs().async([self, isFinal, styleValue] { self->finalizeJob(isFinal, styleValue); });
    return self;
}

void AvatarGenerator::generate()
{
    auto self = std::static_pointer_cast<AvatarGenerator>(shared_from_this());
    // This value reaches finish() when the wrapper throws, because the assignment then never takes
    // place. Being non-zero, it counts as a failure.
    std::int32_t result = -2;
    std::string failureText;
    try {
        OfflineTarnwickWrapper& wrapper = OfflineTarnwickWrapper::sharedTarnwickWrapper();
        const URL folder = avatarModel->folder->generateURL();
        // The progress callback holds only a weak pointer, so it does not prolong the generator's
        // life, and a call that comes after the generator is gone does nothing.
        const std::weak_ptr<AvatarGenerator> weak = self;
        result = wrapper.generateHeadFromPhoto(
            avatarModel->photoURL, folder, avatarModel->folder->generateURL("parameters.txt"),
            [weak](float value) {
                const std::shared_ptr<AvatarGenerator> job = weak.lock();
                if (!job)
                    return;
                const float percent = value * 100.0f;
                // The fraction is cut to a whole percent: 0.428 gives 42. A NaN or an infinity is
                // reported as 0, since converting either to an integer is undefined.
                job->reportProgress({"Generation", std::isfinite(percent) ? static_cast<std::int64_t>(percent) : 0});
            },
            &failureText);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "The avatar generation failed: %s\n", failure.what());
        // The exception's own text goes to stderr only. The completion gets the disk message, or
        // an empty text when the disk has room.
        failureText = noSpaceText(avatarModel->folder->generateURL());
    }
    MainQueue::post([self, result, failureText] { self->finish(result, failureText); });
}

void AvatarGenerator::finalizeJob(bool isFinal, float styleValue)
{
    auto self = std::static_pointer_cast<AvatarGenerator>(shared_from_this());
    std::int32_t result = -2;
    try {
        const URL folder = avatarModel->folder->generateURL();
        result = OfflineTarnwickWrapper::sharedTarnwickWrapper().finalizeHeadWithParametersPath(
            avatarModel->folder->generateURL("parameters.txt"), styleValue, isFinal, folder);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "The avatar finalisation failed: %s\n", failure.what());
    }
    MainQueue::post([self, result] { self->finish(result); });
}

// Ends both kinds of job, on the main queue; zero is the only result taken as success.
void AvatarGenerator::finish(std::int32_t result, const std::string& failureText)
{
    if (result != 0) {
        complete(Result<std::shared_ptr<AvatarModel>>::failure(
            makeError(QEError::computingModelFailed(static_cast<std::int64_t>(result), failureText))));
        return;
    }
    // Must come before complete(), so that whoever receives the model finds its mesh items set up.
    avatarModel->setupMeshItems();
    complete(Result<std::shared_ptr<AvatarModel>>::success(avatarModel));
}

std::shared_ptr<AvatarTask> AvatarManager::createAvatar(std::shared_ptr<const ImageFrame> fromImage, std::string name,
                                                        std::string description, PipelineResources resources)
{
    return std::make_shared<AvatarCreator>()->start(std::move(fromImage), std::move(name), std::move(description),
                                                    std::move(resources));
}

void AvatarManager::getAvatars(CacheType, std::optional<Date>, const ListCompletion& completion)
{
    const std::optional<AvatarRecords> records = Storage::avatars();
    // No stored list is an error, while a stored list without matching records is a success with
    // an empty vector.
    if (!records) {
        completion(Result<std::vector<std::shared_ptr<AvatarModel>>>::failure(makeError(QEError::emptyCacheError())));
        return;
    }
    const std::shared_ptr<ResponseUserModel> user = Storage::user();
    std::vector<std::shared_ptr<AvatarModel>> models;
    for (const auto& record : *records) {
        if (!sameUser(record->user, user))
            continue;
        // The refused record is logged and skipped, so one bad code does not cost the user the
        // rest of the list.
        if (!isPlainName(record->code)) {
            std::fprintf(stderr, "An avatar record with the code \"%s\" is left out\n", record->code.c_str());
            continue;
        }
        models.push_back(buildAvatar(record));
    }
    completion(Result<std::vector<std::shared_ptr<AvatarModel>>>::success(std::move(models)));
}

void AvatarManager::getAvatar(const std::string&, const AvatarCompletion&) {}

std::shared_ptr<AvatarTask> AvatarManager::downloadAvatar(std::shared_ptr<AvatarModel> avatarModel)
{
    // Nothing is fetched here: the generator computes the model from the folder's files.
    return std::make_shared<AvatarGenerator>(std::move(avatarModel))->startGeneration();
}

std::shared_ptr<AvatarTask> AvatarManager::finalizeAvatar(std::shared_ptr<AvatarModel> avatarModel, float styleCoeff,
                                                          bool isFinal)
{
    return std::make_shared<AvatarGenerator>(std::move(avatarModel))->startFinalization(isFinal, styleCoeff);
}

void AvatarManager::deleteAvatar(const std::shared_ptr<AvatarModel>& avatarModel, const DeleteCompletion& completion)
{
    try {
        const URL folder = avatarModel->folder->generateURL();
        const std::string& code = avatarModel->responseAvatarModel()->code;
        // Checked before anything is removed, so a refused code leaves both folder and record in
        // place.
        if (!isPlainName(code))
            throw std::invalid_argument("The avatar code \"" + code + "\" cannot name a folder");
        // symlink_status does not follow links, so a link whose target is gone still counts as
        // present and is removed. A missing folder is no failure. The record goes only after the
        // folder, so a failed removal leaves the avatar listed and it can be deleted again.
        if (std::filesystem::symlink_status(folder).type() != std::filesystem::file_type::not_found)
            std::filesystem::remove_all(folder);
        Storage::removeAvatars(code);
    } catch (const std::exception& failure) {
        completion(Result<bool>::failure(errorFrom(failure)));
        return;
    }
    // Called outside the try block: an exception thrown by the completion itself must not lead to
    // a second call with a failure.
    completion(Result<bool>::success(true));
}

std::shared_ptr<AvatarModel> AvatarManager::buildAvatar(const std::shared_ptr<ResponseAvatarModel>& fromResponse)
{
    // The record is used only on a miss; for a code already cached the existing model is returned
    // as it is.
    return avatarCache().find(fromResponse->code, [&] { return std::make_shared<AvatarModel>(fromResponse); });
}

std::function<void()> VendrillTarnwick::backgroundCompletionHandler;

void VendrillTarnwick::with(const std::string&, const std::string&, const std::string& modelFolderName)
{
    setModelFolderName(modelFolderName);
}

void VendrillTarnwick::authorize(const std::function<void(const Result<bool>&)>& completion)
{
    completion(Result<bool>::success(true));
}

void VendrillTarnwick::createNewUser(std::optional<std::string> withCode, const UserCompletion& completion)
{
    auto user = std::make_shared<ResponseUserModel>(std::nullopt, withCode ? *withCode : makeAvatarCode(),
                                                    std::chrono::system_clock::now(), std::nullopt);
    try {
        Storage::setUser(user);
    } catch (const std::exception& failure) {
        completion(Result<std::shared_ptr<ResponseUserModel>>::failure(errorFrom(failure)));
        return;
    }
    completion(Result<std::shared_ptr<ResponseUserModel>>::success(user));
}

void VendrillTarnwick::setUser(std::shared_ptr<ResponseUserModel> user)
{
    Storage::setUser(std::move(user));
}

std::shared_ptr<ResponseUserModel> VendrillTarnwick::getCurrentUser()
{
    return Storage::user();
}

void ResourcesManager::getAvailableResources(
    const Pipeline&, CacheType,
    const std::function<void(const Result<std::shared_ptr<ResponseResourcesModel>>&)>& completion)
{
    completion(Result<std::shared_ptr<ResponseResourcesModel>>::success(std::make_shared<ResponseResourcesModel>(
        ResponseResourcesModel::NameLists{}, ResponseResourcesModel::JSONValues{},
        ResponseResourcesModel::NameLists{})));
}

std::shared_ptr<HaircutTask> HaircutManager::downloadHaircut(const std::shared_ptr<HaircutModel>&)
{
    return std::make_shared<HaircutGenerator>();
}

void HaircutManager::getHaircuts(
    const AvatarModel& forAvatar,
    const std::function<void(const Result<std::vector<std::shared_ptr<HaircutModel>>>&)>& completion)
{
    const std::optional<HaircutRecords> records = Storage::haircuts(forAvatar);
    if (!records) {
        completion(Result<std::vector<std::shared_ptr<HaircutModel>>>::failure(makeError(QEError::emptyCacheError())));
        return;
    }
    std::vector<std::shared_ptr<HaircutModel>> models;
    for (const auto& record : *records) {
        try {
            models.push_back(buildHaircut(record));
        } catch (const std::invalid_argument& refused) {
            std::fprintf(stderr, "A haircut record is left out: %s\n", refused.what());
        }
    }
    completion(Result<std::vector<std::shared_ptr<HaircutModel>>>::success(std::move(models)));
}

std::shared_ptr<HaircutModel>
HaircutManager::buildHaircut(const std::shared_ptr<ResponseAvatarHaircutModel>& fromResponse)
{
    // The key is worked out before find() is entered, so a record refused at that point never
    // touches the cache.
    return haircutCache().find(HaircutModel::haircutKey(*fromResponse),
                               [&] { return std::make_shared<HaircutModel>(fromResponse); });
}

} // namespace plumora::kit
