/*
 * Decides per thread whether loops may be split, and runs OpenCV's parallel loops through
 * `do_parallel`. The scope objects raise and lower thread-local depths, which the backend consults
 * before it hands out a loop. A `SingleThreadScope` counts as serial loops too, but a
 * `SerialLoopsScope` does not make `isSingleThreaded` true.
 */
#include "rgbd_utils/SingleThread.h"

#include "rgbd_utils/taskmgr.h"

#include <opencv2/core/parallel/parallel_backend.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace vendrill {
namespace {

// Depths rather than flags, so the end of an inner scope leaves the outer one in force.
thread_local int t_singleThreadDepth = 0;
thread_local int t_serialLoopsDepth = 0;

/// OpenCV's parallel loops on our task pool. A loop of s stripes becomes min(s, loop threads) pool tasks that take
/// stripes one by one, so uneven stripes still keep every worker busy.
class PoolParallelFor final : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int stripes, FN_parallel_for_body_cb_t body, void* data) override
    {
        if (stripes <= 0)
            return;
        const uint64_t tasks = std::min<uint64_t>(stripes, loopThreads());
        // The whole range goes to the body in one call here, so a loop started inside a pool task
        // does not submit a second group.
        if (tasks <= 1 || hasSerialLoops() || get_num_tasks() > 0) {
            body(0, stripes, data);
            return;
        }
        // May live on the stack because `do_parallel` returns after the last run has ended.
        Loop loop{body, data, stripes};
        do_parallel(&runStripes, &loop, tasks);
    }

    int getThreadNum() const override { return std::max(0, get_task_id()); }

    int getNumThreads() const override { return hasSerialLoops() ? 1 : static_cast<int>(loopThreads()); }

    /// Changes only the split of later loops; the pool keeps its workers.
    int setNumThreads(int threads) override
    {
        const int previous = getNumThreads();
        requested_.store(std::max(threads, 0));
        return previous;
    }

    const char* getName() const override { return "task pool"; }

private:
    struct Loop {
        FN_parallel_for_body_cb_t body;
        void* data;
        int stripes;
        std::atomic<int> next{0};
    };

    static void runStripes(void* param)
    {
        auto& loop = *static_cast<Loop*>(param);
        // Each task ends on one number past the range: 10 stripes on 4 tasks leave `next` at 14.
        for (int stripe = loop.next.fetch_add(1); stripe < loop.stripes; stripe = loop.next.fetch_add(1))
            loop.body(stripe, stripe + 1, loop.data);
    }

    uint64_t loopThreads() const
    {
        const int requested = requested_.load();
        return requested > 0 ? static_cast<uint64_t>(requested) : NUM_THREADS.load();
    }

    /// 0 follows `NUM_THREADS`.
    std::atomic<int> requested_{0};
};

} // namespace

SingleThreadScope::SingleThreadScope()
{
    ++t_singleThreadDepth;
}

SingleThreadScope::~SingleThreadScope()
{
    --t_singleThreadDepth;
}

bool isSingleThreaded()
{
    return t_singleThreadDepth > 0;
}

SerialLoopsScope::SerialLoopsScope()
{
    ++t_serialLoopsDepth;
}

SerialLoopsScope::~SerialLoopsScope()
{
    --t_serialLoopsDepth;
}

bool hasSerialLoops()
{
    return t_singleThreadDepth > 0 || t_serialLoopsDepth > 0;
}

void installParallelBackend()
{
    static std::once_flag installed;
    // Later calls, from whichever thread, find the flag set and keep the first backend.
    std::call_once(installed, [] { cv::parallel::setParallelForBackend(std::make_shared<PoolParallelFor>(), false); });
}

} // namespace vendrill
