#pragma once

// Tasks, results and the kit's errors. An asynchronous kit operation returns its task at once; the caller attaches
// its handlers in the same turn of the main thread, and a handler attached later misses what came before.

#include "base/Export.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace plumora::kit {

/// Any error; its text (`what()`) is its localised description.
using Error = std::shared_ptr<const std::exception>;

/// Either `success` with a value or `failure` with an error.
template <class T>
class Result {
public:
    static Result success(T value) { return Result(std::move(value)); }
    static Result failure(Error error) { return Result(std::move(error)); }

    bool isSuccess() const { return value_.index() == 0; }
    /// Throws `std::logic_error` on a failure.
    const T& value() const
    {
        if (!isSuccess())
            throw std::logic_error("The result is a failure: " + std::string(error()->what()));
        return std::get<0>(value_);
    }
    /// Null on a success.
    Error error() const { return isSuccess() ? nullptr : std::get<1>(value_); }

private:
    explicit Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}
    explicit Result(Error error) : value_(std::in_place_index<1>, std::move(error)) {}

    std::variant<T, Error> value_;
};

template <class T>
using VendrillResult = Result<T>;

/// The task of one kit operation. Shared: a job keeps itself alive while its queued work runs.
template <class T>
class TaskHandler : public std::enable_shared_from_this<TaskHandler<T>> {
public:
    struct TaskProgress {
        std::string state;    // "Generation" while the core library generates an avatar
        std::int64_t percent; // 0 to 100
    };
    using ProgressHandler = std::function<void(const TaskProgress&)>;
    using CompletionHandler = std::function<void(const Result<T>&)>;

    TaskHandler() = default;
    virtual ~TaskHandler() = default;
    TaskHandler(const TaskHandler&) = delete;
    TaskHandler& operator=(const TaskHandler&) = delete;

    bool inProgress = false;
    ProgressHandler progressHandler;
    CompletionHandler completionHandler;

    /// Replaces the handler; returns the same task, so that calls chain.
    std::shared_ptr<TaskHandler> progress(ProgressHandler handler)
    {
        progressHandler = std::move(handler);
        return this->shared_from_this();
    }
    std::shared_ptr<TaskHandler> completion(CompletionHandler handler)
    {
        completionHandler = std::move(handler);
        return this->shared_from_this();
    }

protected:
    void reportProgress(const TaskProgress& progress) const
    {
        if (progressHandler)
            progressHandler(progress);
    }
    void complete(const Result<T>& result)
    {
        inProgress = false;
        if (completionHandler)
            completionHandler(result);
    }
};

/// The kit's errors; `what()` is the text shown to the user.
class VENDRILL_EXPORT QEError : public std::exception {
public:
    class VENDRILL_EXPORT DownloadingError : public std::exception {
    public:
        enum class Kind { networkError, unzipError };
        DownloadingError(Kind kind, Error error);
        static DownloadingError networkError(Error error) { return {Kind::networkError, std::move(error)}; }
        static DownloadingError unzipError(Error error) { return {Kind::unzipError, std::move(error)}; }

        Kind kind() const { return kind_; }
        const Error& error() const { return error_; }
        std::string errorDescription() const;
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        Kind kind_;
        Error error_;
        std::string text_;
    };

    struct DownloadingModelFailureReason {
        enum class Kind { retriveStatusFailed, downloadingFailed };
        Kind kind;
        Error error;                                 // retriveStatusFailed
        std::optional<DownloadingError> downloading; // downloadingFailed
        static DownloadingModelFailureReason retriveStatusFailed(Error error);
        static DownloadingModelFailureReason downloadingFailed(DownloadingError error);
        std::string localizedDescription() const;
        Error underlyingError() const;
    };

    struct DownloadingHaircutFailureReason {
        enum class Kind { downloadingBaseHaircutFailed, downloadingModelHaircutFailed };
        Kind kind;
        DownloadingError error;
        std::string localizedDescription() const { return error.errorDescription(); }
        Error underlyingError() const { return error.error(); }
    };

    enum class Case {
        sendingFailed,
        computingModelFailed,
        downloadingModelFailed,
        downloadingHaircutFailed,
        emptyCacheError
    };

    static QEError sendingFailed(Error error);
    /// `reason`: what the core library said of the failure, which becomes the text; without one the text is general.
    static QEError computingModelFailed(std::int64_t code, const std::string& reason = {});
    static QEError downloadingModelFailed(DownloadingModelFailureReason reason);
    static QEError downloadingHaircutFailed(DownloadingHaircutFailureReason reason);
    static QEError emptyCacheError();

    Case kind() const { return case_; }
    /// The core library's result code of `computingModelFailed`, else 0.
    std::int64_t code() const { return code_; }
    std::optional<std::string> errorDescription() const { return text_; }
    /// The innermost error, or null.
    Error underlyingError() const { return underlying_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    QEError(Case kind, std::string text, Error underlying, std::int64_t code = 0);

    Case case_;
    std::string text_;
    Error underlying_;
    std::int64_t code_;
};

/// A failure's text.
inline std::string describe(const Error& error)
{
    return error ? error->what() : "";
}

template <class E>
Error makeError(E error)
{
    return std::make_shared<E>(std::move(error));
}

} // namespace plumora::kit
