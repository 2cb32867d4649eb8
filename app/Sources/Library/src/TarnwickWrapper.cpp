/*
 * Turns finished avatar kit results into a shared authorization flag, console output and
 * callbacks. A failed avatar list or deletion goes through one error printer, while a failed
 * authorization is handed on to the caller.
 */
#include "library/TarnwickWrapper.h"

#include "kit/Kit.h"

#include <iostream>
#include <stdexcept>

namespace plumora {

bool TarnwickWrapper::isAuthorized = false;

void TarnwickWrapper::printError(const kit::Error& error)
{
    std::cout << kit::describe(error) << std::endl;
}

void TarnwickWrapper::authorizeCompletion(const kit::Result<bool>& result,
                                          const std::function<void(const kit::Result<bool>&)>& completion)
{
    if (!result.isSuccess()) {
        if (completion)
            completion(result);
        return;
    }
    std::cout << "Authorized" << std::endl;
    // A successful result is not enough: the flag is set when the kit also has a current user.
    // Both failure paths leave it as it was.
    if (kit::VendrillTarnwick::getCurrentUser()) {
        isAuthorized = true;
        if (completion)
            completion(kit::Result<bool>::success(true));
    } else if (completion) {
        completion(kit::Result<bool>::failure(
            kit::makeError(std::runtime_error("The avatar kit has no signed-in user to authorise"))));
    }
}

void TarnwickWrapper::avatarsCompletion(const kit::Result<Avatars>& result,
                                        const std::function<void(const Avatars&)>& completion)
{
    if (result.isSuccess()) {
        completion(result.value());
        return;
    }
    printError(result.error());
    // A failed request also reaches the caller, as an empty list, so the callback alone cannot
    // tell it from having no avatars.
    completion({});
}

void TarnwickWrapper::deleteCompletion(const kit::Result<bool>& result)
{
    if (result.isSuccess())
        std::cout << "deleteAvatar succesfully completed " << (result.value() ? "true" : "false") << std::endl;
    else
        printError(result.error());
}

} // namespace plumora
