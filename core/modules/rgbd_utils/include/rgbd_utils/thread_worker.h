#pragma once

// One dedicated thread that runs a function each time its owner triggers it, or over and over until stopped.

#include "base/Export.h"

#include <cstdint>
#include <memory>

/// The owner calls these from one thread at a time.
class VENDRILL_EXPORT thread_worker {
public:
    /// Stops the thread first.
    virtual ~thread_worker() = default;
    /// Starts one run; a non-null `param` replaces the function's argument.
    virtual void execute(void* param) = 0;
    /// Whether the current run has finished; with `block` it sleeps until it has.
    virtual bool wait(bool block) = 0;
    /// Lets the current run finish, ends the thread and joins it. Later calls do nothing.
    virtual void stop() = 0;
    /// The worker's user lock; with `worker_locked` set the function runs while holding it.
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

using worker_func = void (*)(void*);
/// Called with (param, 1) when the worker's thread starts and with (param, 0) when it ends.
using worker_notify = void (*)(void*, int);

/// Flag bits of `create_worker`.
constexpr int32_t worker_locked = 1;     ///< run the function while holding the user lock
constexpr int32_t worker_continuous = 2; ///< run it again and again from the start; each wait sees a further run

/// The argument value that makes the worker pass itself to the function.
inline void* const worker_self = reinterpret_cast<void*>(1);

/// Starts the worker thread. `priority` is a priority step the thread applies to itself (see `set_priority`).
VENDRILL_EXPORT std::unique_ptr<thread_worker> create_worker(worker_func func, void* param, int32_t flags = 0,
                                                             int32_t priority = 0, worker_notify notify = nullptr);
