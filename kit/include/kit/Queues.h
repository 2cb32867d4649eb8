#pragma once

// Where the kit runs its work. Results reach the application on its main thread through the "post to main" hook;
// jobs run one after the other on the kit's own serial queue.

#include "base/Export.h"

#include <functional>
#include <memory>

namespace plumora::kit {

using Task = std::function<void()>;

/// Hands a task to the main thread. The application installs a hook that posts into its event loop. Without one the
/// kit keeps the tasks, and whichever thread calls `runMainQueue` runs them there, in the order they were posted.
class VENDRILL_EXPORT MainQueue {
public:
    using Poster = std::function<void(Task)>;

    /// An empty poster goes back to the kit's own queue.
    static void setPoster(Poster poster);
    static void post(Task task);

    /// Runs the kept tasks, also those posted meanwhile; returns how many ran.
    static int runPending();
    /// Runs the kept tasks until `done` holds, waiting up to `timeoutSeconds` for new ones. Returns `done()`.
    static bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
};

/// Runs tasks in order on one thread of its own, started on the first task. An exception that leaves a task is
/// logged and the queue goes on. The destructor waits for the tasks already queued.
class VENDRILL_EXPORT SerialQueue {
public:
    explicit SerialQueue(const char* label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task);

    /// The queue of the kit's jobs, "com.vendrill.kit.jobs"; never ends.
    static SerialQueue& jobs();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace plumora::kit
