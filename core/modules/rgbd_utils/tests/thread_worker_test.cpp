#include "rgbd_utils/thread_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

struct Runs {
    std::atomic<int> count{0};
    std::atomic<void*> lastArgument{nullptr};
    std::atomic<int> notices{0};
};

Runs* g_runs = nullptr;

void countRun(void* param)
{
    g_runs->count.fetch_add(1);
    g_runs->lastArgument = param;
}

void failRun(void*)
{
    g_runs->count.fetch_add(1);
    throw std::runtime_error("this run fails");
}

void noteStartAndEnd(void*, int starting)
{
    g_runs->notices.fetch_add(starting ? 1 : 100);
}

TEST(ThreadWorker, TriggeredRunsUseTheLatestArgument)
{
    Runs runs;
    g_runs = &runs;
    int first = 0, second = 0;
    auto worker = create_worker(&countRun, &first, worker_locked, 0, &noteStartAndEnd);
    EXPECT_TRUE(worker->wait(false));
    worker->execute(nullptr);
    EXPECT_TRUE(worker->wait(true));
    EXPECT_EQ(runs.lastArgument.load(), &first);
    worker->execute(&second);
    worker->wait(true);
    EXPECT_EQ(runs.lastArgument.load(), &second);
    EXPECT_EQ(runs.count.load(), 2);

    worker->lock();
    worker->execute(nullptr);
    EXPECT_FALSE(worker->wait(false));
    worker->unlock();
    worker->wait(true);
    EXPECT_EQ(runs.count.load(), 3);

    worker->stop();
    worker->stop();
    EXPECT_EQ(runs.notices.load(), 101);
}

TEST(ThreadWorker, ContinuousRunsGoOnUntilStopped)
{
    Runs runs;
    g_runs = &runs;
    auto worker = create_worker(&countRun, worker_self, worker_continuous);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(worker->wait(true));
    // The first wait may take the signal the worker is created with; each later one needs a finished run.
    EXPECT_GE(runs.count.load(), 2);
    EXPECT_EQ(runs.lastArgument.load(), worker.get());
    worker.reset();
}

TEST(ThreadWorker, AFailingRunLeavesTheWorkerUsable)
{
    Runs runs;
    g_runs = &runs;
    auto worker = create_worker(&failRun, nullptr);
    worker->execute(nullptr);
    EXPECT_TRUE(worker->wait(true));
    worker->execute(nullptr);
    EXPECT_TRUE(worker->wait(true));
    EXPECT_EQ(runs.count.load(), 2);
}

} // namespace
