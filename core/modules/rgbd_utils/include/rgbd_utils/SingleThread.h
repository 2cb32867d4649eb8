#pragma once

#include "base/Export.h"

namespace vendrill {

/// While one lives, everything the calling thread runs in parallel, OpenCV loops and `do_parallel` jobs alike, runs
/// on the calling thread alone. Other threads are not affected. Scopes nest. This replaces `cv::setNumThreads`, which
/// must never be called while another thread may be inside a parallel loop.
class VENDRILL_EXPORT SingleThreadScope {
public:
    SingleThreadScope();
    ~SingleThreadScope();
    SingleThreadScope(const SingleThreadScope&) = delete;
    SingleThreadScope& operator=(const SingleThreadScope&) = delete;
};

/// Whether the calling thread is inside a `SingleThreadScope`.
VENDRILL_EXPORT bool isSingleThreaded();

/// While one lives, the OpenCV loops that the calling thread starts run on it alone, while its `do_parallel` jobs
/// still go to the pool: for a network whose kernels split their own work, called from code whose loops must not.
/// Other threads are not affected. Scopes nest, and a `SingleThreadScope` around one still makes everything serial.
class VENDRILL_EXPORT SerialLoopsScope {
public:
    SerialLoopsScope();
    ~SerialLoopsScope();
    SerialLoopsScope(const SerialLoopsScope&) = delete;
    SerialLoopsScope& operator=(const SerialLoopsScope&) = delete;
};

/// Whether the calling thread's OpenCV loops run serially: inside a `SingleThreadScope` or a `SerialLoopsScope`.
VENDRILL_EXPORT bool hasSerialLoops();

/// Makes OpenCV run its parallel loops on our task pool. Call once at start-up, before other threads run OpenCV;
/// further calls do nothing. The loops then honour `SingleThreadScope`, and `cv::setNumThreads` only changes how many
/// pool tasks a loop is split into.
VENDRILL_EXPORT void installParallelBackend();

} // namespace vendrill
