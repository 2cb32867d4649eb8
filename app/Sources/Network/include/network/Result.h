#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace plumora {

/// A failed request: a transport error, an HTTP status outside 200 to 299, or a body that does not decode.
struct NetworkError {
    QString description;
    int httpStatus = 0; ///< 0 when no HTTP response arrived.
    QString code;       ///< the service's own name for the refusal ("error" of its answer), when it gave one
};

/// A value, or the error that kept it from coming.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(NetworkError error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    const T& value() const { return *value_; }
    const NetworkError& error() const { return error_; }

private:
    std::optional<T> value_;
    NetworkError error_;
};

} // namespace plumora
