#include "kit/Tasks.h"

namespace plumora::kit {

QEError::DownloadingError::DownloadingError(Kind kind, Error error)
    : kind_(kind), error_(std::move(error)), text_(errorDescription())
{}

std::string QEError::DownloadingError::errorDescription() const
{
    return (kind_ == Kind::networkError ? "Problem with network: " : "Problem with data: ") + describe(error_);
}

QEError::DownloadingModelFailureReason QEError::DownloadingModelFailureReason::retriveStatusFailed(Error error)
{
    return {Kind::retriveStatusFailed, std::move(error), std::nullopt};
}

QEError::DownloadingModelFailureReason QEError::DownloadingModelFailureReason::downloadingFailed(DownloadingError error)
{
    return {Kind::downloadingFailed, nullptr, std::move(error)};
}

std::string QEError::DownloadingModelFailureReason::localizedDescription() const
{
    return kind == Kind::retriveStatusFailed ? describe(error) : downloading->errorDescription();
}

Error QEError::DownloadingModelFailureReason::underlyingError() const
{
    return kind == Kind::retriveStatusFailed ? error : downloading->error();
}

QEError::QEError(Case kind, std::string text, Error underlying, std::int64_t code)
    : case_(kind), text_(std::move(text)), underlying_(std::move(underlying)), code_(code)
{}

QEError QEError::sendingFailed(Error error)
{
    std::string text = "Sending error: " + describe(error);
    return QEError(Case::sendingFailed, std::move(text), std::move(error));
}

QEError QEError::computingModelFailed(std::int64_t code, const std::string& reason)
{
    if (!reason.empty())
        return QEError(Case::computingModelFailed, reason, nullptr, code);
    return QEError(Case::computingModelFailed,
                   "Computing error " + std::to_string(code) + ": " +
                       "Sorry, we can't create an avatar for this photo. Please try another one.",
                   nullptr, code);
}

QEError QEError::downloadingModelFailed(DownloadingModelFailureReason reason)
{
    return QEError(Case::downloadingModelFailed, "Downloading model error: " + reason.localizedDescription(),
                   reason.underlyingError());
}

QEError QEError::downloadingHaircutFailed(DownloadingHaircutFailureReason reason)
{
    return QEError(Case::downloadingHaircutFailed, "Downloading haircut error: " + reason.localizedDescription(),
                   reason.underlyingError());
}

QEError QEError::emptyCacheError()
{
    return QEError(Case::emptyCacheError, "Cache is empty.", nullptr);
}

} // namespace plumora::kit
