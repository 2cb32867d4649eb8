#pragma once

// The completions the application hands to the avatar kit's authorisation, list and delete calls, so that every
// caller logs kit failures alike and gets results in the shape it needs.

#include "kit/AvatarModel.h"
#include "kit/Tasks.h"

#include <functional>
#include <memory>
#include <vector>

namespace plumora {

class TarnwickWrapper {
public:
    using Avatars = std::vector<std::shared_ptr<kit::AvatarModel>>;

    /// Set by a successful authorisation while the kit has a current user; never cleared.
    static bool isAuthorized;

    /// A failure is passed on. A success prints "Authorized"; with a current user it sets `isAuthorized` and passes
    /// success true on, without one it passes a failure on, so that a caller waiting for it always hears back.
    static void authorizeCompletion(const kit::Result<bool>& result,
                                    const std::function<void(const kit::Result<bool>&)>& completion = {});
    /// Prints a failure, then passes the result on unchanged.
    template <class T>
    static void logErrorAndComplete(const kit::Result<T>& result,
                                    const std::function<void(const kit::Result<T>&)>& completion)
    {
        if (!result.isSuccess())
            printError(result.error());
        if (completion)
            completion(result);
    }
    /// A failed list prints its error and becomes the empty list.
    static void avatarsCompletion(const kit::Result<Avatars>& result,
                                  const std::function<void(const Avatars&)>& completion);
    /// Only prints the outcome.
    static void deleteCompletion(const kit::Result<bool>& result);

private:
    static void printError(const kit::Error& error);
};

} // namespace plumora
