/*
 * Tests the task pool behind do_parallel, its per-thread ids and scratch buffers, the counted
 * start and stop, and the OpenCV loops that run on the same pool. Tasks get a pointer to a shared
 * recorder and note their id, group size and thread, which the caller checks after do_parallel
 * returns. The pools and their size settings belong to the whole process, so tests that need a
 * certain size first stop the pool and restore the settings afterwards. Tests that change a
 * thread's own state run in a fresh thread, which takes that state with it when it ends.
 */
#include "rgbd_utils/SingleThread.h"
#include "rgbd_utils/taskmgr.h"

#include "base/Check.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>
#include <xmmintrin.h>

namespace {

/// What one group of tasks saw: the task ids and group sizes, and the threads the runs were on.
struct Record {
    // Guards the three sets below, which tasks on several threads fill at once.
    std::mutex lock;
    // A multiset, so that a task run twice shows up as a repeated id and does not vanish.
    std::multiset<int32_t> ids;
    std::set<int32_t> sizes;
    std::set<std::thread::id> threads;

    static void note(void* param)
    {
        auto& record = *static_cast<Record*>(param);
        std::lock_guard guard(record.lock);
        record.ids.insert(get_task_id());
        record.sizes.insert(get_num_tasks());
        record.threads.insert(std::this_thread::get_id());
    }
};

// The ids a complete group must leave behind: 0 to n - 1, once each.
std::multiset<int32_t> zeroTo(int32_t n)
{
    std::multiset<int32_t> ids;
    for (int32_t i = 0; i < n; ++i)
        ids.insert(i);
    return ids;
}

/// Each call adds one; a failed check (which throws) on task 2.
void countOrFail(void* param)
{
    // Counted before the check, so the failing task is included in the total.
    static_cast<std::atomic<int>*>(param)->fetch_add(1);
    CHECK_NE(get_task_id(), 2) << "task 2 fails";
}

/// The same with a plain exception, which leaves nothing in the log.
void countOrThrow(void* param)
{
    static_cast<std::atomic<int>*>(param)->fetch_add(1);
    if (get_task_id() == 2)
        throw std::runtime_error("task 2 fails");
}

void spin(void* param)
{
    auto& sum = *static_cast<std::atomic<uint64_t>*>(param);
    // Summed locally and added once, so the tasks do not contend for the atomic. With six tasks
    // the total is 1999000 * (1 + ... + 6) = 41979000; its user just needs it to be nonzero.
    uint64_t local = 0;
    for (int i = 0; i < 2000; ++i)
        local += static_cast<uint64_t>(i) * static_cast<uint64_t>(get_task_id() + 1);
    sum.fetch_add(local);
}

/// Restores the process-wide counts that a test changes.
class CountsGuard {
public:
    ~CountsGuard()
    {
        NUM_THREADS = threads;
        NUM_PHYSICAL_PROC = physical;
    }

private:
    // Read when the guard is constructed, so the guard must be declared before the test assigns
    // new values.
    uint64_t threads = NUM_THREADS;
    uint64_t physical = NUM_PHYSICAL_PROC;
};

TEST(TaskPool, OneTaskRunsOnTheCallerWithoutTouchingItsId)
{
    // A new thread starts with id -1. A single task runs directly on it and sees that -1, not 0.
    std::thread([] {
        Record record;
        do_parallel(&Record::note, &record, 1);
        EXPECT_EQ(record.ids, std::multiset<int32_t>{-1});
        EXPECT_EQ(record.threads, std::set{std::this_thread::get_id()});
        // An empty group runs nothing, so the record still holds the one id from before.
        do_parallel(&Record::note, &record, 0);
        EXPECT_EQ(record.ids.size(), 1u);
    }).join();
}

TEST(TaskPool, EveryTaskOfAGroupRunsOnceAndTheCallerKeepsItsId)
{
    CountsGuard counts;
    NUM_PHYSICAL_PROC = 4;
    for (uint64_t n : {2u, 5u, 64u}) {
        Record record;
        do_parallel(&Record::note, &record, n);
        EXPECT_EQ(record.ids, zeroTo(static_cast<int32_t>(n))) << n;
        EXPECT_EQ(record.sizes, std::set{static_cast<int32_t>(n)});
    }
    // Outside a group the caller is back to id -1 and group size 0.
    EXPECT_EQ(get_task_id(), -1);
    EXPECT_EQ(get_num_tasks(), 0);
}

/// Every run waits, up to a few seconds, until all runs of its group have started.
struct Rendezvous {
    uint64_t expected;
    std::atomic<uint64_t> arrived{0};
    std::atomic<bool> missed{false};
    std::mutex lock;
    std::set<std::thread::id> threads;

    // A run does not return until the others have arrived, so no thread can take two of them and
    // the number of threads equals the number of tasks. The deadline turns a missing worker into a
    // failed check instead of a hang.
    static void meet(void* param)
    {
        auto& self = *static_cast<Rendezvous*>(param);
        {
            // The lock is confined to this block: held during the wait below, it would keep the
            // other runs from registering.
            std::lock_guard guard(self.lock);
            self.threads.insert(std::this_thread::get_id());
        }
        self.arrived.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (self.arrived.load() < self.expected)
            if (std::chrono::steady_clock::now() > deadline) {
                self.missed = true;
                return;
            }
    }
};

TEST(TaskPool, AGroupRunsAtOnceOnTheCallerAndTheWorkersItNeeds)
{
    CountsGuard counts;
    NUM_PHYSICAL_PROC = 3;
    // Stops whatever pool an earlier test left running, so the next job starts one with the size
    // just set.
    g_task_manager.SetNumberOfThreads(0, 0);
    // Three workers and the caller: four runs meet, each on a thread of its own.
    Rendezvous four{4};
    do_parallel(&Rendezvous::meet, &four, 4);
    EXPECT_FALSE(four.missed.load());
    EXPECT_EQ(four.threads.size(), 4u);
    EXPECT_TRUE(four.threads.contains(std::this_thread::get_id()));
    EXPECT_EQ(get_task_id(), -1);
    // Jobs from several callers at once, each of which needs every worker, all finish.
    std::vector<std::thread> callers;
    std::atomic<int> finished{0};
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                Record record;
                // With three workers and four tasks, each job can use the caller and the whole
                // pool, so the three callers compete for the same workers. 3 * 50 = 150 complete
                // jobs are expected.
                do_parallel(&Record::note, &record, 4);
                if (record.ids == zeroTo(4))
                    finished.fetch_add(1);
            }
        });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(finished.load(), 150);
}

TEST(TaskPool, AFailingTaskCompletesItsGroupAndIsRethrown)
{
    std::atomic<int> runs{0};
    // Task 2 throws, yet all six tasks still run before the exception reaches the caller. The
    // group after it shows that the pool remains usable.
    EXPECT_THROW(do_parallel(&countOrFail, &runs, 6), vendrill::CheckFailure);
    EXPECT_EQ(runs.load(), 6);
    Record record;
    do_parallel(&Record::note, &record, 3);
    EXPECT_EQ(record.ids, zeroTo(3));
}

TEST(TaskPool, AStoppedPoolStartsAgainForTheNextJob)
{
    CountsGuard counts;
    NUM_PHYSICAL_PROC = 3;
    g_task_manager.SetNumberOfThreads(0, 0);
    EXPECT_EQ(g_task_manager.num_threads(), 0u);
    Record record;
    do_parallel(&Record::note, &record, 4);
    EXPECT_EQ(record.ids, zeroTo(4));
    // The job restarted the pool by itself, with the three workers that NUM_PHYSICAL_PROC allows.
    EXPECT_EQ(g_task_manager.num_threads(), 3u);

    // Running: a new size changes nothing; only 0 stops it.
    g_task_manager.SetNumberOfThreads(2, 0);
    EXPECT_EQ(g_task_manager.num_threads(), 3u);

    // Ends both the normal and the low priority pool; the next job brings the task manager back
    // without an explicit init.
    UninitTaskmgr();
    EXPECT_FALSE(taskmgr_initialised());
    EXPECT_EQ(g_task_manager.num_threads(), 0u);
    EXPECT_EQ(g_task_manager_lo.num_threads(), 0u);
    Record again;
    do_parallel(&Record::note, &again, 3);
    EXPECT_EQ(again.ids, zeroTo(3));
    EXPECT_TRUE(taskmgr_initialised());

    // A pool that may have no workers at all runs the job on its caller.
    g_task_manager.SetNumberOfThreads(0, 0);
    NUM_PHYSICAL_PROC = 0;
    Record alone;
    do_parallel(&Record::note, &alone, 3);
    EXPECT_EQ(alone.ids, zeroTo(3));
    // The caller works through the group alone, but the tasks still see ids 0 to 2, and its own id
    // returns to -1 afterwards.
    EXPECT_EQ(alone.threads, std::set{std::this_thread::get_id()});
    EXPECT_EQ(get_task_id(), -1);
}

TEST(TaskPool, APoolStartedSmallGrowsForLargerJobs)
{
    CountsGuard counts;
    // Init has to find no running pool, as one that is already running would keep its size.
    UninitTaskmgr();
    NUM_PHYSICAL_PROC = 1;
    NUM_THREADS = 1;
    InitTaskmgr();
    EXPECT_EQ(g_task_manager.num_threads(), 1u);
    // Raised while the single worker is running. The job of four then brings the pool up to the
    // new value without a stop in between.
    NUM_PHYSICAL_PROC = 4;
    Record record;
    do_parallel(&Record::note, &record, 4);
    EXPECT_EQ(g_task_manager.num_threads(), 4u);
    EXPECT_EQ(record.ids, zeroTo(4));
}

TEST(TaskPool, ATaskMayStartANestedJobWithoutStalling)
{
    CountsGuard counts;
    NUM_PHYSICAL_PROC = 2;
    // The stop comes first because giving a running pool a new size has no effect.
    g_task_manager.SetNumberOfThreads(0, 0);
    g_task_manager.SetNumberOfThreads(2, 0);
    // Static because the task is a lambda without captures, which can be passed as a function
    // pointer but cannot reach local variables. Cleared since it outlives the test.
    static Record inner;
    inner.ids.clear();
    auto outer = [](void*) {
        const int32_t id = get_task_id();
        do_parallel(&Record::note, &inner, 3);
        // The nested group gives this thread other ids for a while; the outer id must be back
        // afterwards.
        EXPECT_EQ(get_task_id(), id);
    };
    do_parallel(outer, nullptr, 4);
    // Four outer tasks start three inner ones each: 12 runs, with each inner id seen four times.
    EXPECT_EQ(inner.ids.size(), 12u);
    for (int32_t id : {0, 1, 2})
        EXPECT_EQ(inner.ids.count(id), 4u) << id;
}

TEST(TaskPool, ALoweredThreadUsesTheLowPriorityPool)
{
    std::thread([] {
        // Lowering the priority marks the thread with id -2, which sends its jobs to the low
        // priority pool. The mark must survive a job.
        set_priority(-1);
        EXPECT_EQ(get_task_id(), -2);
        Record record;
        do_parallel(&Record::note, &record, 3);
        EXPECT_EQ(record.ids, zeroTo(3));
        EXPECT_GT(g_task_manager_lo.num_threads(), 0u);
        EXPECT_EQ(get_task_id(), -2);
    }).join();
}

TEST(TaskPool, ScratchGrowsOnlyAndNeedsNoPool)
{
    UninitTaskmgr();
    std::thread([] {
        double* small = get_mul_buf(100);
        ASSERT_NE(small, nullptr);
        small[99] = 7;
        // A smaller request returns the same buffer; it does not shrink.
        EXPECT_EQ(get_mul_buf(10), small);
        double* large = get_mul_buf(200);
        ASSERT_NE(large, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 64, 0u);
        // Growing may move the buffer but carries the old contents along, and the start stays on a
        // 64-byte boundary.
        EXPECT_EQ(large[99], 7);
        // A request that does not fit gives null and keeps the buffer.
        EXPECT_EQ(get_mul_buf(UINT64_MAX / 4), nullptr);
        EXPECT_EQ(get_mul_buf(200), large);
        free_ptd();
        EXPECT_EQ(get_task_id(), -1);
    }).join();
    // None of the scratch calls started the pool.
    EXPECT_FALSE(taskmgr_initialised());
}

/// Frees the thread's pool data when the thread ends, after the pool's own slot has gone, as the library's static
/// objects do at process exit.
struct LateRelease {
    ~LateRelease() { free_ptd(); }
};

TEST(TaskPool, ScratchSurvivesAReleaseAfterTheThreadSlotHasGone)
{
    std::thread([] {
        // Made before the slot, so destroyed after it.
        thread_local LateRelease late;
        (void)&late;
        ASSERT_NE(get_mul_buf(1000), nullptr);
    }).join();
}

TEST(TaskPool, InitUsersAreCounted)
{
    UninitTaskmgr();
    {
        // Each object counts as one user, and the workers run until the last user has gone.
        rgbd_utils_init tracker;
        rgbd_utils_init generator;
        tracker.init(false);
        generator.init(true);
        EXPECT_GT(g_task_manager.num_threads(), 0u);
        tracker.deinit();
        EXPECT_FALSE(tracker.initialised());
        EXPECT_GT(g_task_manager.num_threads(), 0u);
        Record record;
        do_parallel(&Record::note, &record, 3);
        EXPECT_EQ(record.ids, zeroTo(3));
        // A second deinit on the same object must not give up the generator's share.
        tracker.deinit();
        EXPECT_GT(g_task_manager.num_threads(), 0u);
    }
    // Leaving the block destroyed the generator, which was still initialised, and that released
    // the last use.
    EXPECT_EQ(g_task_manager.num_threads(), 0u);
    EXPECT_FALSE(taskmgr_initialised());
}

TEST(TaskPool, FlushToZeroIsSetAndTheMasksComeBack)
{
    std::thread([] {
        // The SSE control register belongs to each thread. Bits 7 to 12 (0x1f80) mask the
        // floating-point exceptions, and bit 15 (0x8000) flushes tiny results to zero.
        const unsigned before = _mm_getcsr();
        const int32_t masks = set_sse_flags();
        EXPECT_EQ(static_cast<unsigned>(masks), before & 0x1f80u);
        EXPECT_NE(_mm_getcsr() & 0x8000u, 0u);
        // Clears the masks, so until they are restored an inexact SSE result would raise an
        // exception. Keep floating-point work out of this stretch.
        restore_sse_flags(0);
        EXPECT_EQ(_mm_getcsr() & 0x1f80u, 0u);
        restore_sse_flags(masks);
        EXPECT_EQ(_mm_getcsr() & 0x1f80u, before & 0x1f80u);
    }).join();
}

TEST(TaskPool, CancellationIsPolledAndStays)
{
    EXPECT_NO_THROW(throw_if_cancelled());
    cancelRequestHandler(2);
    EXPECT_THROW(throw_if_cancelled(), CancelException);
    // The second throw shows that the first one did not use up the request.
    EXPECT_THROW(throw_if_cancelled(), CancelException);
}

// Several callers, a failing task in every round and the pool stopped and started under them: every job finishes
// whole, and the sanitizer sees no race.
TEST(TaskPool, CallersStoppersAndFailuresTogether)
{
    CountsGuard counts;
    NUM_PHYSICAL_PROC = 4;
    constexpr int callers = 4;
    constexpr int rounds = 40;
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    std::atomic<int> completeJobs{0};
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                // On this thread's stack, which works because do_parallel does not return before
                // its tasks have finished.
                std::atomic<uint64_t> sum{0};
                do_parallel(&spin, &sum, 6);
                std::atomic<int> runs{0};
                EXPECT_THROW(do_parallel(&countOrThrow, &runs, 5), std::runtime_error);
                // Five runs means the group was completed despite the exception from task 2.
                if (runs.load() == 5 && sum.load() != 0)
                    completeJobs.fetch_add(1);
                // One value more each round, so the buffer is asked to grow again and again while
                // the pool stops and starts. The write below touches its last element.
                double* scratch = get_mul_buf(64 + r);
                ASSERT_NE(scratch, nullptr);
                scratch[63 + r] = r;
            }
        });
    std::thread stopper([&] {
        rgbd_utils_init user;
        while (running.load()) {
            user.init(false);
            // Stops and restarts the pool while the callers may have jobs queued or running on it.
            g_task_manager.SetNumberOfThreads(0, 0);
            g_task_manager.SetNumberOfThreads(static_cast<uint64_t>(-1), 0);
            user.deinit();
            std::this_thread::yield();
        }
    });
    for (auto& thread : threads)
        thread.join();
    // Cleared after the callers have been joined, so the stopper interferes for as long as they
    // work.
    running = false;
    stopper.join();
    EXPECT_EQ(completeJobs.load(), callers * rounds);
}

/// Sums rows in parallel and notes whether any stripe ran off the calling thread. The caller takes stripes too, and
/// could take them all before a worker wakes: with `waitForAnother` its stripes wait, up to a few seconds, until
/// another thread has run one.
struct RowSum : cv::ParallelLoopBody {
    // Keeps references to the image and the sums, so both must outlive the loop.
    RowSum(const cv::Mat& m, std::vector<double>& out, bool waitForAnother = false)
        : image(m), sums(out), waitForAnother(waitForAnother)
    {}
    void operator()(const cv::Range& rows) const override
    {
        // Each row writes its own element, so stripes on different threads need no lock.
        for (int y = rows.start; y < rows.end; ++y)
            sums[y] = cv::sum(image.row(y))[0];
        if (std::this_thread::get_id() != caller) {
            elsewhere.store(true);
        } else if (waitForAnother) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!elsewhere.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
    }
    const cv::Mat& image;
    std::vector<double>& sums;
    bool waitForAnother;
    // Set when the body is constructed, so it must be built on the thread that then calls
    // cv::parallel_for_.
    std::thread::id caller = std::this_thread::get_id();
    // Mutable because OpenCV calls the body through a const operator.
    mutable std::atomic<bool> elsewhere{false};
};

TEST(ParallelBackend, LoopsRunOnThePoolExceptInsideTheGuard)
{
    vendrill::installParallelBackend();
    // Installing again must be harmless, since each test here does so.
    vendrill::installParallelBackend();
    cv::Mat image(256, 64, CV_32F);
    cv::randu(image, 0, 1);
    std::vector<double> sums(256);
    {
        RowSum body(image, sums, true);
        // 64 stripes over 256 rows is four rows each, which leaves plenty for workers to pick up.
        cv::parallel_for_(cv::Range(0, 256), body, 64);
        EXPECT_TRUE(body.elsewhere.load());
        EXPECT_NEAR(sums[255], cv::sum(image.row(255))[0], 1e-9);
    }
    {
        // This scope binds both kinds of work to the calling thread: OpenCV loops and do_parallel
        // jobs. Task ids are still handed out as usual.
        vendrill::SingleThreadScope single;
        EXPECT_TRUE(vendrill::isSingleThreaded());
        EXPECT_EQ(cv::getNumThreads(), 1);
        // Does not wait for another thread here, since none will come and the wait would run to
        // its deadline.
        RowSum body(image, sums);
        cv::parallel_for_(cv::Range(0, 256), body, 64);
        EXPECT_FALSE(body.elsewhere.load());
        Record record;
        do_parallel(&Record::note, &record, 3);
        EXPECT_EQ(record.ids, zeroTo(3));
        EXPECT_EQ(record.threads, std::set{std::this_thread::get_id()});
    }
    EXPECT_FALSE(vendrill::isSingleThreaded());
}

/// A pool task that notes whether it ran off the calling thread; on the caller it waits, up to a few seconds, until
/// one has, so that the caller cannot take every task before a worker wakes.
struct Meeting {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};

    // A worker sets the flag and leaves at once; the caller, holding one task at a time, waits for
    // that flag and so leaves the remaining tasks to the workers.
    static void attend(void* param)
    {
        auto& meeting = *static_cast<Meeting*>(param);
        if (std::this_thread::get_id() != meeting.caller) {
            meeting.elsewhere.store(true);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!meeting.elsewhere.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
};

TEST(ParallelBackend, SerialLoopsKeepThePoolForJobs)
{
    vendrill::installParallelBackend();
    cv::Mat image(256, 64, CV_32F);
    cv::randu(image, 0, 1);
    std::vector<double> sums(256);
    {
        // Unlike SingleThreadScope, this one makes just the OpenCV loops serial. The job below
        // must still reach a worker.
        const vendrill::SerialLoopsScope serial;
        EXPECT_TRUE(vendrill::hasSerialLoops());
        EXPECT_FALSE(vendrill::isSingleThreaded());
        EXPECT_EQ(cv::getNumThreads(), 1);
        RowSum body(image, sums);
        cv::parallel_for_(cv::Range(0, 256), body, 64);
        EXPECT_FALSE(body.elsewhere.load());
        EXPECT_NEAR(sums[255], cv::sum(image.row(255))[0], 1e-9);
        Meeting meeting;
        do_parallel(&Meeting::attend, &meeting, 4);
        EXPECT_TRUE(meeting.elsewhere.load());
        {
            // Nested inside the serial scope, the stricter guard brings pool jobs back to the
            // caller as well.
            const vendrill::SingleThreadScope single;
            Record record;
            do_parallel(&Record::note, &record, 4);
            EXPECT_EQ(record.threads, std::set{std::this_thread::get_id()});
        }
    }
    EXPECT_FALSE(vendrill::hasSerialLoops());
    // Starts as true, so the final false can only come from the other thread. It shows that the
    // scope applies to the thread that opened it.
    std::atomic<bool> inOther{true};
    {
        const vendrill::SerialLoopsScope serial;
        std::thread other([&] { inOther = vendrill::hasSerialLoops(); });
        other.join();
    }
    EXPECT_FALSE(inOther.load());
}

TEST(ParallelBackend, OneThreadLoopsWhileAnotherEntersAndLeavesTheGuard)
{
    vendrill::installParallelBackend();
    cv::Mat image(480, 640, CV_8UC3);
    cv::randu(image, 0, 255);
    // Blur and colour conversion are library calls that may split their rows over the parallel
    // backend, so this follows the current thread's guard.
    const auto blurred = [&] {
        cv::Mat out;
        cv::GaussianBlur(image, out, cv::Size(7, 7), 2);
        cv::Mat gray;
        cv::cvtColor(out, gray, cv::COLOR_BGR2GRAY);
        return gray;
    };
    // Computed before the second thread starts and just read afterwards, so both threads can share
    // it.
    const cv::Mat expected = blurred();
    std::atomic<bool> running{true};
    std::thread guarded([&] {
        while (running.load()) {
            // Built and destroyed in each round, so the switch happens repeatedly while the main
            // thread is inside its own loops.
            vendrill::SingleThreadScope single;
            const cv::Mat result = blurred();
            // A largest difference of 0 means that each pixel is identical, however the rows were
            // divided among threads.
            EXPECT_EQ(cv::norm(result, expected, cv::NORM_INF), 0);
        }
    });
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(cv::norm(blurred(), expected, cv::NORM_INF), 0);
    running = false;
    guarded.join();
}

} // namespace
