/*
 * Runs a caller's function on its own thread, once per execute() or over and over in continuous
 * mode. execute() stores the argument, clears done_event and sets start_event; the loop in
 * _execute consumes that trigger, calls runOnce and signals done_event, on which wait() and stop()
 * block. stop() joins the thread, so it must be called from another one, and the destructor calls
 * it while the members used by the loop still exist.
 */
#include "rgbd_utils/thread_worker.h"

#include "rgbd_utils/sync.h"
#include "rgbd_utils/taskmgr.h"

#include "base/Check.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace {

constexpr int32_t running = 0;
constexpr int32_t stopping = 2;

class thread_worker_impl final : public thread_worker {
public:
    thread_worker_impl(worker_func function, void* argument, int32_t workerFlags, int32_t step, worker_notify notifier)
        : func(function), param(argument == worker_self ? this : argument), flags(workerFlags), priority(step),
          notify(notifier), done_event(true, (workerFlags & worker_continuous) != 0)
    {
        // Started in the body, when all members exist, because the loop may use them at once, even
        // user_lock, which is declared after thread.
        thread = std::thread(worker_thread_func, this);
    }

    ~thread_worker_impl() override { stop(); }

    void execute(void* argument) override
    {
        if (argument)
            param.store(argument);
        // In the other order a quick run could signal completion before the reset, which would
        // erase it and leave wait() blocked.
        done_event.reset();
        start_event.set();
    }

    bool wait(bool block) override { return done_event.wait(block); }

    void stop() override
    {
        if (state.load() == stopping)
            return;
        // Lets a triggered run finish, as the loop leaves without running once state has changed.
        // done_event starts out signalled, so a worker that was never triggered does not block
        // here.
        if (!(flags & worker_continuous))
            done_event.wait(true);
        state.store(stopping);
        start_event.set();
        thread.join();
    }

    void lock() override { user_lock.lock(); }
    void unlock() override { user_lock.unlock(); }

private:
    /// The worker's thread entry: runs the worker loop of `worker`.
    static int worker_thread_func(thread_worker_impl* worker)
    {
        worker->_execute();
        return 0;
    }

    void _execute()
    {
        const int32_t savedMasks = set_sse_flags();
        if (priority != 0)
            set_priority(priority);
        if (notify)
            notify(param.load(), 1);
        while (state.load() == running) {
            if (!(flags & worker_continuous)) {
                start_event.wait(true);
                if (state.load() != running)
                    break;
            }
            runOnce();
            done_event.set();
        }
        if (notify)
            notify(param.load(), 0);
        free_ptd();
        restore_sse_flags(savedMasks);
    }

    void runOnce()
    {
        // An exception leaving a thread's function would end the process. Catching it here also
        // lets the loop go on to signal done_event, so waiters wake after a failed run.
        try {
            if (flags & worker_locked) {
                std::lock_guard guard(user_lock);
                func(param.load());
            } else {
                func(param.load());
            }
        } catch (const std::exception& error) {
            LOG(ERROR) << "A worker's run failed: " << error.what();
        }
    }

    worker_func func;
    std::atomic<void*> param;
    int32_t flags;
    int32_t priority;
    worker_notify notify;
    std::atomic<int32_t> state{running};
    /// A trigger is consumed by the wait that sees it.
    _sync_event start_event{false, true};
    /// Signalled between runs; in continuous mode each blocking wait consumes one run.
    _sync_event done_event;
    std::thread thread;
    std::mutex user_lock;
};

} // namespace

std::unique_ptr<thread_worker> create_worker(worker_func func, void* param, int32_t flags, int32_t priority,
                                             worker_notify notify)
{
    return std::make_unique<thread_worker_impl>(func, param, flags, priority, notify);
}
