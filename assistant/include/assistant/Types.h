#pragma once

#include "ipc/Fd.h"
#include "ipc/PluginProtocol.h"

#include <cstdint>
#include <exception>
#include <tuple>

namespace CMIO {

using plumora::ipc::plugin::fourCharCode;

/// A property: selector, scope and element. '****' matches any selector or scope, 0xFFFFFFFF any element.
struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;

    friend bool operator<(const PropertyAddress& a, const PropertyAddress& b)
    {
        return std::tie(a.selector, a.scope, a.element) < std::tie(b.selector, b.scope, b.element);
    }
    friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

inline constexpr std::uint32_t wildcard = fourCharCode("****");
inline constexpr std::uint32_t anyElement = 0xFFFFFFFFu;

inline bool IsCongruentAddress(const PropertyAddress& a, const PropertyAddress& b)
{
    const auto matches = [](std::uint32_t x, std::uint32_t y, std::uint32_t any) {
        return x == y || x == any || y == any;
    };
    return matches(a.selector, b.selector, wildcard) && matches(a.scope, b.scope, wildcard) &&
           matches(a.element, b.element, anyElement);
}

/// Host time: CLOCK_MONOTONIC in nanoseconds.
std::uint64_t hostTimeNanoseconds();

/// A media time: value / timescale seconds. Laid out as on the wire (24 bytes).
struct CMTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0; ///< 1: valid, 2: rounded.
    std::int64_t epoch = 0;
};
inline constexpr std::uint32_t timeValid = 1;
inline constexpr std::uint32_t timeRounded = 2;

/// Rounds to the nearest value in `timescale`; a timescale of 0 or less gives an invalid time.
CMTime CMTimeMakeWithSeconds(double seconds, std::int32_t timescale);
/// The sum; times of two timescales are summed in the larger one.
CMTime CMTimeAdd(const CMTime& a, const CMTime& b);

struct TimingInfo {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
};

namespace DPA::Camera {

using ClientId = std::uint32_t; ///< 0 is the service port, which is no client.

/// A one-shot notification port: our end of a socket pair that the client passed, and the name it gave it.
struct NotificationPort {
    plumora::ipc::UniqueFd fd;
    std::uint32_t name = 0;
    explicit operator bool() const { return static_cast<bool>(fd); }
};

/// Sends the port the notice `noticeId` without waiting. Gives the send's error, 0 when it went.
int sendNotice(const NotificationPort& port, std::int32_t noticeId);

} // namespace DPA::Camera
} // namespace CMIO

/// A failure inside a request: a status or four-character code that becomes the reply's return code.
class CAException : public std::exception {
public:
    explicit CAException(std::int32_t error) : error_(error) {}
    std::int32_t GetError() const { return error_; }
    const char* what() const noexcept override { return "CAException"; }

private:
    std::int32_t error_;
};

namespace CMIO::DPA::Camera {

inline constexpr std::int32_t errorCode(const char (&code)[5])
{
    return static_cast<std::int32_t>(fourCharCode(code));
}
inline constexpr std::int32_t permissionsError = errorCode("!hog");
inline constexpr std::int32_t badStreamError = errorCode("!str");
inline constexpr std::int32_t badSizeError = errorCode("!siz");
inline constexpr std::int32_t unknownPropertyError = errorCode("who?");
inline constexpr std::int32_t illegalOperationError = errorCode("nope");
inline constexpr std::int32_t allocationError = -1;

} // namespace CMIO::DPA::Camera
