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

/// Makes OpenCV run its parallel loops on our task pool. Call once at start-up, before other threads run OpenCV;
/// further calls do nothing. The loops then honour `SingleThreadScope`, and `cv::setNumThreads` only changes how many
/// pool tasks a loop is split into.
VENDRILL_EXPORT void installParallelBackend();

} // namespace vendrill
