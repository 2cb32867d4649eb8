#pragma once

// The library's own task pool. A caller hands `do_parallel` a function, an argument and a task count n; the function
// runs n times, on the caller and on at most n - 1 of the pool's workers, and the call returns when all runs are over.
// A job wakes one worker for each run beyond the caller's, at most, and takes back the runs that no worker has taken
// once the caller has got through them; the caller sleeps only while a worker finishes a run it took. Each run learns
// its index and the group size from `get_task_id` and `get_num_tasks`, and may take per-thread scratch from
// `get_mul_buf`.
//
// Callers split a job into `get_num_tasks() > 0 ? 1 : NUM_THREADS` tasks (read NUM_THREADS once per job), and a run
// uses task 0 when `get_task_id()` is negative or the job has one task: a single-task job runs on the calling thread
// without touching its task id.

#include "base/Export.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

/// Tasks into which callers split a parallel job. Set at load to the hardware concurrency, capped at 64.
VENDRILL_EXPORT extern std::atomic<uint64_t> NUM_THREADS;
/// Workers a pool starts with (and may grow to). Same value at load; a change affects pools started afterwards.
VENDRILL_EXPORT extern std::atomic<uint64_t> NUM_PHYSICAL_PROC;
/// Set by `cancelRequestHandler`, never reset: long mesh operations poll it and throw `CancelException`.
VENDRILL_EXPORT extern std::atomic<int32_t> die_quillet_die;

/// A long operation that stopped because cancellation was requested.
class VENDRILL_EXPORT CancelException : public std::exception {
public:
    const char* what() const noexcept override;
};

/// What long operations call at their polling points.
inline void throw_if_cancelled()
{
    if (die_quillet_die.load(std::memory_order_relaxed) != 0)
        throw CancelException();
}

/// Has the shape of a signal handler; sets the cancellation flag.
VENDRILL_EXPORT void cancelRequestHandler(int signal);

using task_func = void (*)(void*);

struct CTask {
    task_func func;
    void* param;
};

/// One pool of workers. Workers are added as a whole or all stopped together; stopping lets every queued group finish
/// first, and a job that meets a pool without workers starts them.
class VENDRILL_EXPORT CTaskManager {
public:
    /// With `start` it also starts `NUM_PHYSICAL_PROC` workers at normal priority.
    explicit CTaskManager(bool start = false);
    ~CTaskManager();
    CTaskManager(const CTaskManager&) = delete;
    CTaskManager& operator=(const CTaskManager&) = delete;

    /// Starts `NUM_PHYSICAL_PROC` workers, one priority step lower when `low`, unless the pool has workers.
    void Init(bool low);
    /// Starts a stopped pool (n = -1 means `NUM_PHYSICAL_PROC`, n is capped there) or stops a running one
    /// (n = 0); never resizes a running pool. `delta` is the workers' priority step.
    void SetNumberOfThreads(uint64_t n, int delta);
    /// Runs the n tasks as one group, on the calling thread and on up to n - 1 workers, and returns when all have run;
    /// rethrows the first exception of a task. A pool without workers starts them, and one with fewer than the group
    /// needs grows up to `NUM_PHYSICAL_PROC`.
    void RunTasks(CTask* tasks, uint64_t n);

    uint64_t num_threads() const;
    /// Whether the calling thread is one of this pool's workers.
    bool is_worker() const;

private:
    struct Pool;
    std::unique_ptr<Pool> pool;
};

VENDRILL_EXPORT extern CTaskManager g_task_manager;
/// Where threads that lowered their priority with `set_priority` send their jobs.
VENDRILL_EXPORT extern CTaskManager g_task_manager_lo;

/// A thread's pool data. Lives with its thread; no other thread frees it.
struct thread_data {
    /// Index of the task the thread runs or ran last; -1 when created; -2 on a thread that lowered its priority.
    int32_t task_id = -1;
    /// Size of the group of that task; 0 when created.
    int32_t num_tasks = 0;
    /// 64-byte aligned, grows only, contents kept between runs.
    double* mul_buf = nullptr;
    uint64_t mul_buf_len = 0;
};

/// Runs func(param) n times and returns when all runs are over; `flag` is ignored. n = 1 runs on the calling thread,
/// and so do all n runs inside `vendrill::SingleThreadScope` or when called from a worker of the pool it would use.
/// Rethrows the first exception that a run threw, once the whole group has finished.
VENDRILL_EXPORT void do_parallel(task_func func, void* param, uint64_t n, int flag = 0);
/// -1 when the thread has no pool data.
VENDRILL_EXPORT int32_t get_task_id();
VENDRILL_EXPORT int32_t get_num_tasks();
/// The calling thread's scratch with room for at least n doubles, or null (the old buffer kept) when memory is short.
VENDRILL_EXPORT double* get_mul_buf(uint64_t n);
/// Changes the calling thread's nice value by -delta; a negative delta also sends its later jobs to the
/// low-priority pool.
VENDRILL_EXPORT void set_priority(int delta);
VENDRILL_EXPORT thread_data* alloc_ptd();
/// Releases the calling thread's data and its scratch.
VENDRILL_EXPORT void free_ptd();
VENDRILL_EXPORT void empty_func(void* param);
VENDRILL_EXPORT uint64_t GetSystemProcessorsNumber();

VENDRILL_EXPORT void InitTaskmgr();
/// Stops both pools once their queued groups are done and frees the calling thread's data. A later job starts the
/// pool again.
VENDRILL_EXPORT void UninitTaskmgr();
/// Whether the pools have been set up since load or since the last `UninitTaskmgr`.
VENDRILL_EXPORT bool taskmgr_initialised();

/// Turns on flush-to-zero for the calling thread and returns its SSE exception-mask bits as found.
VENDRILL_EXPORT int32_t set_sse_flags();
/// Puts the exception-mask bits back; flush-to-zero stays on.
VENDRILL_EXPORT void restore_sse_flags(int32_t mask);

/// Starts the pool and warms it up. The pool has any number of such users at once: it is stopped only when the last
/// of them leaves.
class VENDRILL_EXPORT rgbd_utils_init {
public:
    rgbd_utils_init() = default;
    ~rgbd_utils_init() { deinit(); }
    rgbd_utils_init(const rgbd_utils_init&) = delete;
    rgbd_utils_init& operator=(const rgbd_utils_init&) = delete;

    /// With `fp_mode` the calling thread gets flush-to-zero until `deinit`.
    void init(bool fp_mode);
    void deinit();
    bool initialised() const { return initialised_; }

private:
    int32_t saved_fp_mask = 0;
    bool fp_mode = false;
    bool initialised_ = false;
};
