/*
 * Takes an avatar from a photo, or from a record made earlier, to a finished model and reports the
 * progress. A run passes through authorisation, the resource list, the making of the record and
 * the wait for the model; the animated face pipeline then loads its haircut as well. Kit callbacks
 * lead from one step to the next and report through `set`, which clears `running` at an end, keeps
 * the state and posts a copy to the main queue for the handlers. Failures that can be repeated
 * carry a closure that starts again at the failed step.
 */
#include "library/AvatarGeneratorManager.h"

#include "kit/Kit.h"
#include "kit/Queues.h"
#include "library/AvatarSettings.h"
#include "library/TarnwickWrapper.h"
#include "settings/AnalyticsProvider.h"
#include "settings/SettingsManager.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace plumora {

double WaitingProgressViewState::progress() const
{
    // Sending, processing and downloading share one bar as 0 to 0.2, 0.2 to 0.8 and 0.8 to 1, so
    // processing at 50 percent gives 0.2 + 0.6 * 0.5 = 0.5. Generation has a scale of its own from
    // 0 to 1.
    const double fraction = static_cast<double>(percent) / 100.0;
    switch (kind) {
    case Case::sending: return 0.2 * fraction;
    case Case::processing: return 0.2 + 0.6 * fraction;
    case Case::downloading: return 0.8 + 0.2 * fraction;
    case Case::generation: return fraction;
    case Case::generated: return 1;
    case Case::failed:
    case Case::unknown: return 0;
    }
    return 0;
}

namespace {
using State = WaitingProgressViewState;
using Case = State::Case;

std::optional<State> currentState;
AvatarGeneratorManager::StateHandler stateHandler;
// True from the start of a run until `set` sees a failed or generated state; meanwhile
// `generateAvatar` refuses a new run.
bool running = false;
constexpr const char* animatedFace = "animated_face";

double secondsSince1970()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The state handler hears of the state first, then the handler for the end of a run; success is
// reported only while there is an avatar to hand over. The handlers are looked up here, so one
// installed after the state was posted still receives it.
void deliver(const State& state)
{
    if (stateHandler)
        stateHandler(state);
    if (state.kind == Case::failed) {
        if (AvatarGeneratorManager::failureHandler)
            AvatarGeneratorManager::failureHandler(state);
    } else if (state.kind == Case::generated) {
        if (AvatarGeneratorManager::completionHandler && AvatarGeneratorManager::avatarModel)
            AvatarGeneratorManager::completionHandler(AvatarGeneratorManager::avatarModel);
    }
}

void post()
{
    // Clearing the state tells nobody.
    if (!currentState)
        return;
    // The copy keeps the state as it was when posted, even if `currentState` has moved on before
    // the queue gets to it.
    kit::MainQueue::post([copy = *currentState] { deliver(copy); });
}

void set(State state)
{
    // Cleared before the state goes out, so a handler that hears of the end can start the next run
    // at once. A direct call of `setState` leaves the flag alone.
    if (state.kind == Case::failed || state.kind == Case::generated)
        running = false;
    AvatarGeneratorManager::setState(std::move(state));
}

bool isPipeline(const kit::AvatarModel& avatar, const char* name)
{
    // An avatar with no recorded pipeline compares as "" and so does not count as an animated
    // face.
    return avatar.responseAvatarModel()->pipeline.value_or("") == name;
}

void generateModel(std::shared_ptr<kit::AvatarModel> avatar);
void fetchHaircuts(std::shared_ptr<kit::AvatarModel> avatar);

/// Runs `step` after the kit is authorised; a failed authorisation fails the run without retry.
void authorised(std::function<void()> step)
{
    // Once authorised, the step runs inside this call; otherwise it runs from the kit's answer.
    if (TarnwickWrapper::isAuthorized) {
        step();
        return;
    }
    kit::VendrillTarnwick::authorize([step = std::move(step)](const kit::Result<bool>& result) {
        TarnwickWrapper::authorizeCompletion(result, [step](const kit::Result<bool>& outcome) {
            if (outcome.isSuccess())
                step();
            else
                set(State::failed(outcome.error()));
        });
    });
}

kit::PipelineResources makePipelineResources(const kit::Pipeline& pipeline,
                                             const std::shared_ptr<kit::ResponseResourcesModel>& answer)
{
    // The blendshape set has to go with the pipeline, so both depend on the same name.
    const std::string blendshapes = pipeline.pipeline == animatedFace ? "legacy_45" : "mobile_51";
    char coefficient[64];
    // Nine significant digits are enough to bring a float back unchanged. A coefficient of 0.5
    // gives {"cartoonish_v1.0":0.5}.
    std::snprintf(coefficient, sizeof coefficient, "{\"cartoonish_v1.0\":%.9g}",
                  static_cast<double>(SettingsManager::stylizationCoefficient()));
    auto resources = std::make_shared<kit::ResponseResourcesModel>(
        kit::ResponseResourcesModel::NameLists{{"base", {blendshapes}}},
        kit::ResponseResourcesModel::JSONValues{{"vendrill", coefficient}}, answer ? answer->haircuts : std::nullopt);
    return {pipeline, resources};
}

void createRecord(std::shared_ptr<const kit::ImageFrame> image, const kit::Pipeline& pipeline,
                  const std::shared_ptr<kit::ResponseResourcesModel>& answer)
{
    auto task = kit::AvatarManager::createAvatar(std::move(image), "Default",
                                                 SettingsManager::generationParameters().value_or(""),
                                                 makePipelineResources(pipeline, answer));
    task->progress(
        [](const kit::AvatarTask::TaskProgress& progress) { set(State::stage(Case::sending, progress.percent)); });
    task->completion([](const kit::Result<std::shared_ptr<kit::AvatarModel>>& result) {
        // This failure carries no retry, so a new run has to come through `generateAvatar`.
        if (!result.isSuccess()) {
            set(State::failed(result.error()));
            return;
        }
        // Kept before the model is awaited: `deliver` hands this avatar to the completion handler,
        // and `generateAvatar` without a photo takes it up again.
        AvatarGeneratorManager::avatarModel = result.value();
        generateModel(result.value());
    });
}

void requestResources(std::shared_ptr<const kit::ImageFrame> image)
{
    // Chosen once and captured, so the resources and the record use the same pipeline even if the
    // setting changes in between. A retry reads the setting again.
    const kit::Pipeline pipeline = SettingsManager::stylizationMode()
                                       ? kit::Pipeline{"head_1.2", "base/mobile"}
                                       : kit::Pipeline{animatedFace, "vendrill/legacy_styled"};
    kit::ResourcesManager::getAvailableResources(
        pipeline, kit::CacheType::fromServerIfCacheIsEmpty,
        [image, pipeline](const kit::Result<std::shared_ptr<kit::ResponseResourcesModel>>& result) {
            TarnwickWrapper::logErrorAndComplete<std::shared_ptr<kit::ResponseResourcesModel>>(
                result, [image, pipeline](const auto& outcome) {
                    if (outcome.isSuccess())
                        createRecord(image, pipeline, outcome.value());
                    else
                        set(State::failed(outcome.error(), [image] {
                            // `set` lowered the flag when it reported the failure, so the retry
                            // raises it before going on.
                            running = true;
                            requestResources(image);
                        }));
                });
        });
}

void finishGeneration(std::shared_ptr<kit::AvatarModel> avatar)
{
    // Only the animated face has a separate haircut step. Other pipelines end here, with `running`
    // still true until the queue runs the block.
    if (isPipeline(*avatar, animatedFace))
        fetchHaircuts(std::move(avatar));
    else
        kit::MainQueue::post([] { set(State::generated()); });
}

bool isComputingFailure(const kit::Error& error)
{
    const auto* kitError = dynamic_cast<const kit::QEError*>(error.get());
    return kitError && kitError->kind() == kit::QEError::Case::computingModelFailed;
}

void generateModel(std::shared_ptr<kit::AvatarModel> avatar)
{
    // The clock covers this step alone: neither making the record nor loading the haircut counts
    // towards the estimate, and a retry starts it afresh.
    const double start = secondsSince1970();
    // With a haircut still to come, the avatar's download fills just the first half of the stage:
    // 80 percent is shown as 40, and `loadHaircut` later shows its own 80 as 80 / 2 + 50 = 90.
    const int divisor = isPipeline(*avatar, animatedFace) ? 2 : 1;
    auto task = kit::AvatarManager::downloadAvatar(avatar);
    task->progress([divisor](const kit::AvatarTask::TaskProgress& progress) {
        if (progress.state == "Downloading") {
            set(State::stage(Case::downloading, progress.percent / divisor));
        } else if (progress.state == "Generation") {
            set(State::stage(Case::generation, progress.percent));
            std::cout << static_cast<std::int64_t>(secondsSince1970()) << "  " << progress.percent << std::endl;
        } else {
            set(State::stage(Case::processing, progress.percent));
        }
    });
    task->completion([avatar, start](const kit::Result<std::shared_ptr<kit::AvatarModel>>& result) {
        if (result.isSuccess()) {
            SettingsManager::setEstimatedGenerationTime(static_cast<float>(secondsSince1970() - start));
            finishGeneration(avatar);
            return;
        }
        // A model that could not be computed is deleted and offered no retry. After other failures
        // the avatar stays, and the retry waits for the same one.
        if (isComputingFailure(result.error())) {
            kit::AvatarManager::deleteAvatar(avatar, TarnwickWrapper::deleteCompletion);
            set(State::failed(result.error()));
        } else {
            set(State::failed(result.error(), [avatar] {
                running = true;
                generateModel(avatar);
            }));
        }
        AnalyticsProvider::logEvent("Avatar Generation", "Generation Failed",
                                    QString::fromStdString(kit::describe(result.error())));
    });
}

void loadHaircut(std::shared_ptr<kit::AvatarModel> avatar, std::shared_ptr<kit::HaircutModel> haircut)
{
    // The choice is written before the end is announced, so the completion handler finds it
    // stored.
    const auto finish = [avatar](const std::shared_ptr<kit::HaircutModel>& loaded) {
        AvatarSettings(*avatar).setHaircutID(loaded->identity);
        set(State::generated());
    };
    // The kit fits every haircut with the avatar; one already on disk needs no download.
    if (haircut->isDownloaded()) {
        finish(haircut);
        return;
    }
    auto task = kit::HaircutManager::downloadHaircut(haircut);
    task->progress([](const kit::HaircutTask::TaskProgress& progress) {
        set(State::stage(Case::downloading, progress.percent / 2 + 50));
    });
    // Shared by both failure paths below: the error the task reports and the download that never
    // starts.
    const auto retry = [avatar, haircut] {
        running = true;
        loadHaircut(avatar, haircut);
    };
    task->completion([finish, retry](const kit::Result<std::shared_ptr<kit::HaircutModel>>& result) {
        if (result.isSuccess())
            finish(result.value());
        else
            set(State::failed(result.error(), retry));
    });
    // The kit starts no download for a haircut whose files are missing, so its task would never end and the
    // generation would wait for ever: it ends as a failure that can be retried.
    if (!task->inProgress) {
        const auto missing = kit::QEError::DownloadingError::networkError(
            kit::makeError(std::runtime_error("The haircut's files are not on this computer.")));
        set(State::failed(
            kit::makeError(kit::QEError::downloadingHaircutFailed(
                {kit::QEError::DownloadingHaircutFailureReason::Kind::downloadingModelHaircutFailed, missing})),
            retry));
    }
}

bool isEmptyCache(const kit::Error& error)
{
    const auto* kitError = dynamic_cast<const kit::QEError*>(error.get());
    return kitError && kitError->kind() == kit::QEError::Case::emptyCacheError;
}

void fetchHaircuts(std::shared_ptr<kit::AvatarModel> avatar)
{
    kit::HaircutManager::getHaircuts(
        *avatar, [avatar](const kit::Result<std::vector<std::shared_ptr<kit::HaircutModel>>>& result) {
            if (!result.isSuccess()) {
                // No stored list means the avatar came without haircuts: it is finished as it is.
                if (isEmptyCache(result.error()))
                    set(State::generated());
                else
                    set(State::failed(result.error(), [avatar] {
                        running = true;
                        fetchHaircuts(avatar);
                    }));
                return;
            }
            // The stored choice, or the predicted haircut when none is stored. If the list has no
            // such haircut, the run ends as generated and no choice is written.
            const auto wanted = AvatarSettings(*avatar).haircutID();
            for (const auto& haircut : result.value())
                if (haircut->responseHaircutModel->identity == wanted) {
                    loadHaircut(avatar, haircut);
                    return;
                }
            set(State::generated());
        });
}

} // namespace

std::shared_ptr<kit::AvatarModel> AvatarGeneratorManager::avatarModel;
AvatarGeneratorManager::CompletionHandler AvatarGeneratorManager::completionHandler;
AvatarGeneratorManager::StateHandler AvatarGeneratorManager::failureHandler;

const std::optional<WaitingProgressViewState>& AvatarGeneratorManager::state()
{
    return currentState;
}

void AvatarGeneratorManager::setState(std::optional<WaitingProgressViewState> state)
{
    currentState = std::move(state);
    post();
}

void AvatarGeneratorManager::setStateHandler(StateHandler handler)
{
    stateHandler = std::move(handler);
    // A handler installed during a run gets the current state without waiting for the next change.
    post();
}

bool AvatarGeneratorManager::isRunning()
{
    return running;
}

// False means only that a run is already going. A photo starts a new avatar; without one the run
// goes back to waiting for the last avatar's model, and with no such avatar nothing starts and the
// answer is still true.
bool AvatarGeneratorManager::generateAvatar(std::shared_ptr<const kit::ImageFrame> image)
{
    if (running)
        return false;
    if (image) {
        // Raised before `authorised`, which may run the first step within this call; raised
        // afterwards, it could undo the clearing done by a failure that came back at once.
        running = true;
        authorised([image] { requestResources(image); });
        return true;
    }
    if (!avatarModel)
        return true;
    running = true;
    authorised([avatar = avatarModel] { generateModel(avatar); });
    return true;
}

} // namespace plumora
