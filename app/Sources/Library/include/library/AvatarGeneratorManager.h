#pragma once

// Turns one photo into a finished avatar through the kit, and publishes how far it has come as one shared state.
// Everything here runs on the main thread; every change of the state reaches the handlers on a later turn of the
// main queue, never inside the assignment.

#include "kit/AvatarModel.h"
#include "kit/ImageFrame.h"
#include "kit/Tasks.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace plumora {

/// A failure and, where the failed step can be repeated with the same inputs, the handler that repeats it.
struct TempErrorRetryTuple {
    kit::Error error;
    std::function<void()> retryHandler;
};

struct WaitingProgressViewState {
    enum class Case { sending, processing, downloading, generation, failed, unknown, generated };

    Case kind = Case::unknown;
    std::int64_t percent = 0; ///< the stages' payload
    TempErrorRetryTuple failure;

    static WaitingProgressViewState stage(Case kind, std::int64_t percent) { return {kind, percent, {}}; }
    static WaitingProgressViewState failed(kit::Error error, std::function<void()> retry = {})
    {
        return {Case::failed, 0, {std::move(error), std::move(retry)}};
    }
    static WaitingProgressViewState generated() { return {Case::generated, 0, {}}; }

    /// The overall fraction: sending 0-0.2, processing 0.2-0.8, downloading 0.8-1, generation 0-1; failed and
    /// unknown 0, generated 1. Not clamped.
    double progress() const;
};

class AvatarGeneratorManager {
public:
    using StateHandler = std::function<void(const WaitingProgressViewState&)>;
    using CompletionHandler = std::function<void(const std::shared_ptr<kit::AvatarModel>&)>;

    static const std::optional<WaitingProgressViewState>& state();
    /// Posts the new state to the handlers; none posts nothing.
    static void setState(std::optional<WaitingProgressViewState> state);
    static std::shared_ptr<kit::AvatarModel> avatarModel;
    /// Posts the current state to the new handler.
    static void setStateHandler(StateHandler handler);
    static CompletionHandler completionHandler;
    static StateHandler failureHandler;

    /// With a photo a new avatar is made; without one the avatar in `avatarModel` is generated again. Returns false,
    /// and changes nothing, while a run is under way: the kit generates one avatar at a time.
    static bool generateAvatar(std::shared_ptr<const kit::ImageFrame> image);
    static bool isRunning();
};

} // namespace plumora
