/*
 * Gives the whole program one CaptureDevices and one DebugValues, each built at its first use.
 */
#include "capture/CaptureDevices.h"
#include "capture/DebugValues.h"

namespace plumora::capture {

CaptureDevices& CaptureDevices::shared()
{
    static CaptureDevices instance;
    return instance;
}

DebugValues& DebugValues::shared()
{
    static DebugValues instance;
    return instance;
}

} // namespace plumora::capture
