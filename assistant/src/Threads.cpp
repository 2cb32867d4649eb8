#include "assistant/Threads.h"

#include "assistant/Log.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace CMIO::DPA::Camera::Server {

void UseTimeSharingPriority()
{
    const sched_param parameters{};
    if (const int error = ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &parameters))
        DebugSysLogPrint(1, "UseTimeSharingPriority: scheduling class not changed: %s", std::strerror(error));
    // The nice value is the thread's own on Linux, and starts as its starter's.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 0) != 0)
        DebugSysLogPrint(1, "UseTimeSharingPriority: nice value not changed: %s", std::strerror(errno));
}

} // namespace CMIO::DPA::Camera::Server
