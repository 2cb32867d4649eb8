/*
 * Exercises the event, the recursive mutex, the spin lock, the counting smart_lock and the
 * reader-writer lock, mostly by racing real threads. Where a thread must be shown to be blocked,
 * the test sleeps briefly and then checks that a flag is still unset. Such a check can miss a
 * fault on a slow machine but does not fail a correct lock. The reader-writer tests also read the
 * raw state word, which must return to zero.
 */
#include "rgbd_utils/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(SyncEvent, AutoResetIsConsumedOnlyByABlockingWait)
{
    // The first argument is the starting state and the second selects automatic reset. Polling
    // with wait(false) leaves the event set; wait(true) takes it, so the next poll fails.
    sync_event event(true, true);
    EXPECT_TRUE(event.wait(false));
    EXPECT_TRUE(event.wait(false));
    EXPECT_TRUE(event.wait(true));
    EXPECT_FALSE(event.wait(false));

    sync_event manual(false, false);
    manual.set();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(manual.wait(true));
    manual.reset();
    EXPECT_FALSE(manual.wait(false));
}

TEST(SyncEvent, ASetWakesAWaitingThread)
{
    sync_event event(false, true);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        event.wait(true);
        woke = true;
    });
    // If the waiter starts late, nothing is lost: the event stays set until its wait arrives.
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(woke.load());
    event.set();
    waiter.join();
    EXPECT_TRUE(woke.load());
}

TEST(SyncMutex, TheOwnerLocksTwiceAndUnlocksTwice)
{
    sync_mutex mutex;
    mutex.lock();
    mutex.lock();
    std::atomic<bool> taken{false};
    std::thread other([&] {
        mutex.lock();
        taken = true;
        mutex.unlock();
    });
    // Gives back one of two holds, so the other thread must still be kept out until the second
    // unlock.
    mutex.unlock();
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(taken.load());
    mutex.unlock();
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST(SpinLock, KeepsACounterExact)
{
    spin_lock lock;
    // A plain int on purpose: the lock alone keeps increments from being lost, and 4 * 10000 must
    // come out exactly.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                lock.lock();
                ++counter;
                lock.unlock();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 40000);
}

TEST(SmartLock, ReleasedUnitsAreTakenOneEach)
{
    smart_lock deferred(true);
    deferred.init();
    // Three units released ahead of time let three waits return at once; the fourth wait has to
    // block.
    deferred._release(3);
    for (int i = 0; i < 3; ++i)
        deferred.wait();
    std::atomic<bool> fourth{false};
    std::thread waiter([&] {
        deferred.wait();
        fourth = true;
    });
    // Waits until the thread is counted as waiting, so the release below meets a real waiter.
    while (deferred.waiters() == 0)
        std::this_thread::yield();
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fourth.load());
    deferred._release(1);
    waiter.join();
    EXPECT_TRUE(fourth.load());
}

TEST(SrwLock, ReleasesWakeWritersBeforeReaders)
{
    srw_lock lock;
    // Two readers waiting behind the writer: the downgrade lets both in.
    lock.lock();
    std::vector<std::thread> readers;
    std::atomic<int> inside{0};
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            lock.lock_shared();
            inside.fetch_add(1);
            lock.unlock_shared();
        });
    // Bits 8 to 15 of the state count the waiting readers. Both must be queued before the
    // downgrade, or they could simply enter afterwards without being woken.
    while ((lock.current() >> 8 & 0xff) < 2)
        std::this_thread::yield();
    EXPECT_EQ(inside.load(), 0);
    // This thread keeps a shared hold, so once both readers have left the state is that of a
    // single reader.
    lock.exclusive2shared();
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(inside.load(), 2);
    EXPECT_EQ(lock.current(), srw_lock::readerHeld);
    lock.unlock_shared();
    EXPECT_EQ(lock.current(), 0u);
}

TEST(SrwLock, ReadersAndWritersNeverOverlap)
{
    srw_lock lock;
    std::atomic<int> readers{0};
    std::atomic<bool> writer{false};
    std::atomic<bool> overlap{false};
    // Not atomic: exclusive holds protect it. Two plain writers and two upgrading threads add 2000
    // each, hence 4 * 2000.
    int shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 3 == 0) {
                    lock.lock();
                    // The exchange catches a second writer, the load a reader still inside.
                    if (writer.exchange(true) || readers.load() != 0)
                        overlap = true;
                    ++shared;
                    writer = false;
                    lock.unlock();
                } else if (t % 3 == 1) {
                    lock.lock_shared();
                    readers.fetch_add(1);
                    if (writer.load())
                        overlap = true;
                    readers.fetch_sub(1);
                    lock.unlock_shared();
                } else {
                    // A reader that upgrades and then lets writers pass.
                    lock.lock_shared();
                    lock._writers_yield();
                    lock.shared2exclusive();
                    if (writer.exchange(true) || readers.load() != 0)
                        overlap = true;
                    ++shared;
                    writer = false;
                    lock.unlock();
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(shared, 4 * 2000);
    EXPECT_EQ(lock.current(), 0u);
}

} // namespace
