/*
 * Supplies the monotonic clock, the rational time arithmetic, the debug level and the notice
 * packet that the camera code builds on; an invalid time leads to an empty CMTime instead of an
 * error.
 */
#include "assistant/Types.h"
#include "assistant/Log.h"
#include "defaults/UserDefaults.h"
#include "ipc/Socket.h"
#include "ipc/Wire.h"

#include <sys/socket.h>

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <numeric>

namespace CMIO {

std::uint64_t hostTimeNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

CMTime CMTimeMakeWithSeconds(double seconds, std::int32_t timescale)
{
    if (timescale <= 0 || !std::isfinite(seconds))
        return {};
    // Half a unit rounds away from zero: 0.5 s at timescale 25 is 12.5 and becomes 13, flagged as
    // rounded.
    const double exact = seconds * timescale;
    const double rounded = std::round(exact);
    return {static_cast<std::int64_t>(rounded), timescale, timeValid | (rounded != exact ? timeRounded : 0u), 0};
}

CMTime CMTimeAdd(const CMTime& a, const CMTime& b)
{
    if (!(a.flags & timeValid) || !(b.flags & timeValid))
        return {};
    if (a.timescale == b.timescale)
        return {a.value + b.value, a.timescale, timeValid | ((a.flags | b.flags) & timeRounded), 0};
    const std::int32_t timescale = std::max(a.timescale, b.timescale);
    // Both times are brought to the finer scale: 1/24 + 1/30 becomes 1.25 + 1 = 2.25 at scale 30,
    // stored as 2/30 and flagged as rounded.
    const auto inScale = [&](const CMTime& t) {
        return static_cast<double>(t.value) * timescale / static_cast<double>(t.timescale);
    };
    const double sum = inScale(a) + inScale(b);
    const double rounded = std::round(sum);
    return {static_cast<std::int64_t>(rounded), timescale, timeValid | (rounded != sum ? timeRounded : 0u), 0};
}

namespace DPA::Camera {

int debugLevelFrom(const plumora::defaults::UserDefaults& settings)
{
    // The switch comes first: a level set without it has no effect.
    if (!settings.boolean("Debug").value_or(false))
        return 0;
    return static_cast<int>(settings.integer("CMIO_DPA_Camera.Debug").value_or(0));
}

int debugLevel()
{
    // Read once, on the first call; a later change of the settings needs a restart.
    static const int level = [] {
        try {
            return debugLevelFrom(plumora::defaults::UserDefaults("com.apple.cmio"));
        } catch (const std::exception&) {
            return 0; // no settings folder: no diagnostic lines
        }
    }();
    return level;
}

int sendNotice(const NotificationPort& port, std::int32_t noticeId)
{
    namespace wire = plumora::ipc::plugin;
    plumora::ipc::WireWriter notice;
    notice.append(wire::noticeBits)
        .append(static_cast<std::uint32_t>(wire::headerSize))
        .append(port.name)
        .append(std::uint32_t{0})
        .append(std::uint32_t{0})
        .append(noticeId);
    // MSG_DONTWAIT keeps a receiver with a full queue from blocking the caller, who gets the
    // result instead.
    return plumora::ipc::sendPacket(port.fd.get(), notice.bytes(), {}, MSG_DONTWAIT);
}

} // namespace DPA::Camera
} // namespace CMIO
