#include "rgbd_utils/taskmgr.h"

#include "rgbd_utils/SingleThread.h"
#include "rgbd_utils/common_utils.h"
#include "rgbd_utils/gemm_kernels.h"
#include "rgbd_utils/sync.h"

#include "base/Check.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <semaphore>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xmmintrin.h>

namespace {

constexpr uint64_t maxWorkers = 64;
constexpr uint64_t scratchAlignment = 64;
constexpr uint32_t sseExceptionMasks = 0x1f80; // bits 7 to 12
constexpr uint32_t sseFlushToZero = 1u << 15;
constexpr int32_t lowPriorityMark = -2;

/// The thread's pool data, absent until something asks for it and again after `free_ptd`. It has no destructor, so
/// it outlives every other object of the thread: code that runs late at thread or process exit may still release it.
struct ThreadSlot {
    thread_data data;
    bool present = false;

    void release()
    {
        _aligned_free(data.mul_buf);
        data = thread_data{};
        present = false;
    }
};

thread_local ThreadSlot t_slot;

/// Frees the slot's buffer when the thread ends, and leaves the slot empty for anything that releases it later.
struct SlotReaper {
    ~SlotReaper() { t_slot.release(); }
};

thread_local SlotReaper t_reaper;

std::atomic<bool> g_initialised{false};
std::mutex g_start_lock;

/// Users of `rgbd_utils_init`; the last one to leave stops the pools.
std::mutex g_users_lock;
uint64_t g_users = 0;

/// Lowers (delta < 0) or raises the calling thread's priority by changing its nice value by -delta. Threads are
/// scheduled one by one on Linux, so this touches the calling thread only. A refused change is not reported.
void apply_priority(int delta)
{
    if (delta == 0)
        return;
    const auto tid = static_cast<id_t>(gettid());
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, tid);
    if (errno != 0)
        return;
    setpriority(PRIO_PROCESS, tid, nice - delta);
}

/// One job in flight. Its caller and the workers that took one of its tokens claim task indices from `next` until
/// none are left; the caller returns once every holder of the group has let it go.
struct task_group_info {
    task_group_info(CTask* first, uint64_t count) : tasks(first), num_tasks(count) {}

    CTask* tasks;
    uint64_t num_tasks;
    std::atomic<uint64_t> next{0};
    /// The caller and every token not yet given back; the holder that brings it to 0 wakes the caller.
    std::atomic<uint64_t> holders{1};
    /// The caller's own wake-up, which outlives the group.
    std::binary_semaphore* done = nullptr;
    std::atomic<bool> failed{false};
    /// The first exception of a task; read by the caller only after every holder has left.
    std::exception_ptr error;

    void record(std::exception_ptr exception)
    {
        if (!failed.exchange(true))
            error = std::move(exception);
    }

    /// Runs unclaimed tasks on the calling thread, with their index and group size in its pool data.
    void run_claimed(thread_data& data)
    {
        for (uint64_t i = next.fetch_add(1, std::memory_order_relaxed); i < num_tasks;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            data.task_id = static_cast<int32_t>(i);
            data.num_tasks = static_cast<int32_t>(num_tasks);
            try {
                tasks[i].func(tasks[i].param);
            } catch (...) {
                record(std::current_exception());
            }
        }
    }

    /// The last touch of the group by a worker: after it the caller may return.
    void leave(uint64_t count = 1)
    {
        std::binary_semaphore* wake = done;
        if (holders.fetch_sub(count, std::memory_order_acq_rel) == count)
            wake->release();
    }
};

/// Each thread's wake-up for the groups it waits on; one release answers each wait.
thread_local std::binary_semaphore t_group_done{0};

/// Runs the tasks one after another on the calling thread, as a worker would, and restores its data afterwards.
void run_on_caller(CTask* tasks, uint64_t n)
{
    thread_data& data = *alloc_ptd();
    const thread_data saved = data;
    task_group_info group(tasks, n);
    group.run_claimed(data);
    data.task_id = saved.task_id;
    data.num_tasks = saved.num_tasks;
    if (group.error)
        std::rethrow_exception(group.error);
}

void ensure_initialised()
{
    if (g_initialised.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(g_start_lock);
    if (g_initialised.load(std::memory_order_relaxed))
        return;
    g_task_manager.Init(false);
    g_initialised.store(true, std::memory_order_release);
}

} // namespace

std::atomic<uint64_t> NUM_THREADS{GetSystemProcessorsNumber()};
std::atomic<uint64_t> NUM_PHYSICAL_PROC{GetSystemProcessorsNumber()};
std::atomic<int32_t> die_quillet_die{0};

CTaskManager g_task_manager;
CTaskManager g_task_manager_lo;

const char* CancelException::what() const noexcept
{
    return "The operation was cancelled";
}

void cancelRequestHandler(int)
{
    die_quillet_die.store(1);
}

struct CTaskManager::Pool {
    /// Serialises starting, growing and stopping, and queueing against them; held while workers are joined.
    std::mutex control_lock;
    std::vector<std::thread> threads;
    std::atomic<uint64_t> num_threads{0};
    int priority_delta = 0;

    std::mutex queue_lock;
    std::condition_variable wake_event;
    /// Tokens of the groups in flight, one for each worker a group may use; last in, first out.
    std::vector<task_group_info*> queue;
    bool stopping = false;

    static thread_local const Pool* t_worker_of;

    /// Under `control_lock`. Counts only the workers that could be made.
    void add_workers(uint64_t count)
    {
        for (uint64_t i = 0; i < count && threads.size() < maxWorkers; ++i) {
            try {
                threads.emplace_back([this, delta = priority_delta] { work(delta); });
            } catch (const std::system_error& error) {
                LOG(ERROR) << "Cannot start a pool worker: " << error.what();
                break;
            }
        }
        num_threads.store(threads.size());
    }

    /// Under `control_lock`. The workers take every queued token before they leave.
    void stop_workers()
    {
        CHECK(t_worker_of != this) << "A pool cannot be stopped from one of its own tasks";
        {
            std::lock_guard lock(queue_lock);
            stopping = true;
        }
        wake_event.notify_all();
        for (std::thread& thread : threads)
            thread.join();
        threads.clear();
        num_threads.store(0);
        std::lock_guard lock(queue_lock);
        stopping = false;
    }

    /// Under `control_lock`: replaces all workers by n new ones at priority step `delta`.
    void set_num_threads(uint64_t n, int delta)
    {
        if (!threads.empty())
            stop_workers();
        priority_delta = delta;
        add_workers(n);
    }

    /// Takes back the group's tokens that no worker has taken; returns how many.
    uint64_t withdraw(const task_group_info* group)
    {
        std::lock_guard lock(queue_lock);
        const auto kept = std::remove(queue.begin(), queue.end(), group);
        const auto count = static_cast<uint64_t>(queue.end() - kept);
        queue.erase(kept, queue.end());
        return count;
    }

    void work(int delta)
    {
        t_worker_of = this;
        const bool flushToZero = (get_cpu_features() & CPU_FEATURE_AVX) != 0;
        const int32_t savedMasks = flushToZero ? set_sse_flags() : 0;
        apply_priority(delta);
        thread_data& data = *alloc_ptd();
        for (;;) {
            task_group_info* group;
            {
                std::unique_lock lock(queue_lock);
                wake_event.wait(lock, [this] { return !queue.empty() || stopping; });
                if (queue.empty())
                    break;
                group = queue.back();
                queue.pop_back();
            }
            group->run_claimed(data);
            group->leave();
        }
        free_ptd();
        if (flushToZero)
            restore_sse_flags(savedMasks);
        t_worker_of = nullptr;
    }
};

thread_local const CTaskManager::Pool* CTaskManager::Pool::t_worker_of = nullptr;

CTaskManager::CTaskManager(bool start) : pool(std::make_unique<Pool>())
{
    if (start) {
        ensure_initialised();
        Init(false);
    }
}

CTaskManager::~CTaskManager()
{
    std::lock_guard lock(pool->control_lock);
    if (!pool->threads.empty())
        pool->stop_workers();
}

void CTaskManager::Init(bool low)
{
    std::lock_guard lock(pool->control_lock);
    if (!pool->threads.empty())
        return;
    pool->priority_delta = low ? -1 : 0;
    pool->add_workers(std::min(NUM_PHYSICAL_PROC.load(), maxWorkers));
}

void CTaskManager::SetNumberOfThreads(uint64_t n, int delta)
{
    std::lock_guard lock(pool->control_lock);
    const uint64_t running = pool->threads.size();
    if ((n != 0 && running > 0) || n == running)
        return;
    const uint64_t limit = std::min(NUM_PHYSICAL_PROC.load(), maxWorkers);
    pool->set_num_threads(n == std::numeric_limits<uint64_t>::max() ? limit : std::min(n, limit), delta);
}

void CTaskManager::RunTasks(CTask* tasks, uint64_t n)
{
    task_group_info group(tasks, n);
    group.done = &t_group_done;
    uint64_t tokens = 0;
    {
        std::lock_guard lock(pool->control_lock);
        const uint64_t wanted = std::min({n, NUM_PHYSICAL_PROC.load(), maxWorkers});
        if (pool->threads.size() < wanted)
            pool->add_workers(wanted - pool->threads.size());
        // The caller takes tasks too, so the group needs at most n - 1 workers.
        tokens = std::min<uint64_t>(n - 1, pool->threads.size());
        if (tokens > 0) {
            group.holders.store(tokens + 1, std::memory_order_relaxed);
            std::lock_guard queueLock(pool->queue_lock);
            pool->queue.insert(pool->queue.end(), tokens, &group);
        }
    }
    // One wake-up per token, all at once: workers that woke one another in turn each waited for a core first on a
    // busy machine. A worker that finds the tokens gone sleeps again.
    if (tokens >= pool->num_threads.load())
        pool->wake_event.notify_all();
    else
        for (uint64_t i = 0; i < tokens; ++i)
            pool->wake_event.notify_one();
    thread_data& data = *alloc_ptd();
    const thread_data saved = data;
    group.run_claimed(data);
    data.task_id = saved.task_id;
    data.num_tasks = saved.num_tasks;
    if (tokens > 0) {
        // Every task is claimed: tokens still queued are not needed, and the workers holding one finish theirs.
        const uint64_t unused = pool->withdraw(&group);
        if (group.holders.fetch_sub(unused + 1, std::memory_order_acq_rel) != unused + 1)
            t_group_done.acquire();
    }
    if (group.error)
        std::rethrow_exception(group.error);
}

uint64_t CTaskManager::num_threads() const
{
    return pool->num_threads.load();
}

bool CTaskManager::is_worker() const
{
    return Pool::t_worker_of == pool.get();
}

void do_parallel(task_func func, void* param, uint64_t n, int)
{
    if (n == 0)
        return;
    const bool low = t_slot.present && t_slot.data.task_id == lowPriorityMark;
    ensure_initialised();
    CTaskManager& manager = low ? g_task_manager_lo : g_task_manager;
    if (low)
        manager.Init(true);
    if (n == 1) {
        func(param);
        return;
    }
    std::vector<CTask> tasks(n, CTask{func, param});
    if (vendrill::isSingleThreaded() || manager.is_worker())
        run_on_caller(tasks.data(), n);
    else
        manager.RunTasks(tasks.data(), n);
}

int32_t get_task_id()
{
    return t_slot.present ? t_slot.data.task_id : -1;
}

int32_t get_num_tasks()
{
    return t_slot.present ? t_slot.data.num_tasks : -1;
}

double* get_mul_buf(uint64_t n)
{
    thread_data& data = *alloc_ptd();
    if (data.mul_buf_len < n) {
        if (n > std::numeric_limits<uint64_t>::max() / sizeof(double)) {
            LOG(ERROR) << "Unable to allocate memory. Doubles count: " << n;
            return nullptr;
        }
        auto* grown = static_cast<double*>(_aligned_realloc(data.mul_buf, n * sizeof(double), scratchAlignment));
        if (!grown)
            return nullptr;
        data.mul_buf = grown;
        data.mul_buf_len = n;
    }
    return data.mul_buf;
}

void set_priority(int delta)
{
    apply_priority(delta);
    if (delta < 0)
        alloc_ptd()->task_id = lowPriorityMark;
}

thread_data* alloc_ptd()
{
    // Using the reaper registers its clean-up for this thread.
    static_cast<void>(&t_reaper);
    t_slot.present = true;
    return &t_slot.data;
}

void free_ptd()
{
    t_slot.release();
}

void empty_func(void*) {}

uint64_t GetSystemProcessorsNumber()
{
    return std::clamp<uint64_t>(std::thread::hardware_concurrency(), 1, maxWorkers);
}

void InitTaskmgr()
{
    ensure_initialised();
}

void UninitTaskmgr()
{
    std::lock_guard lock(g_start_lock);
    g_task_manager.SetNumberOfThreads(0, 0);
    g_task_manager_lo.SetNumberOfThreads(0, 0);
    free_ptd();
    g_initialised.store(false, std::memory_order_release);
}

bool taskmgr_initialised()
{
    return g_initialised.load();
}

int32_t set_sse_flags()
{
    const uint32_t csr = _mm_getcsr();
    _mm_setcsr(csr | sseFlushToZero);
    return static_cast<int32_t>(csr & sseExceptionMasks);
}

void restore_sse_flags(int32_t mask)
{
    const uint32_t csr = _mm_getcsr();
    _mm_setcsr((csr & ~sseExceptionMasks) | (static_cast<uint32_t>(mask) & sseExceptionMasks) | sseFlushToZero);
}

void rgbd_utils_init::init(bool fpMode)
{
    if (initialised_)
        return;
    if (fpMode)
        saved_fp_mask = set_sse_flags();
    fp_mode = fpMode;
    {
        std::lock_guard lock(g_users_lock);
        ++g_users;
        InitTaskmgr();
    }
    const uint64_t warmUpTasks = get_num_tasks() > 0 ? 1 : NUM_THREADS.load();
    do_parallel(empty_func, nullptr, warmUpTasks);
    initialised_ = true;
}

void rgbd_utils_init::deinit()
{
    if (!initialised_)
        return;
    initialised_ = false;
    if (fp_mode)
        restore_sse_flags(saved_fp_mask);
    free_ptd();
    std::lock_guard lock(g_users_lock);
    if (--g_users == 0)
        UninitTaskmgr();
}
