/*
 * Implements blocking primitives: an event, a spin lock, a counting semaphore, a wait with a
 * waiter count, and a reader-writer lock built on two of the semaphores. The reader-writer lock
 * packs its holders and waiters into one atomic word. A thread that cannot enter adds itself to a
 * waiting count, tests the word again and only then sleeps; whoever leaves reads the counts and
 * hands out tokens. A token grants no ownership, so a woken thread competes for the lock again.
 */
#include "rgbd_utils/sync.h"

#include <immintrin.h>

namespace {

constexpr int spinPauses = 40;

constexpr srw_state readersHeldMask = 0xffu;
constexpr srw_state readersWaitingMask = 0xffu << 8;
constexpr srw_state writersWaitingMask = 0x7fffu << 16;
/// Below this no writer holds the lock and none waits.
constexpr srw_state noWriters = 1u << 16;

// Dividing by the mask's lowest set bit shifts the count down: 0x0203 with `readersWaitingMask`
// gives 2.
uint32_t field(srw_state s, srw_state mask)
{
    return (s & mask) / (mask & -mask);
}

} // namespace

void _sync_event::set()
{
    std::lock_guard lock(mutex);
    signaled = true;
    cond.notify_all();
}

void _sync_event::reset()
{
    std::lock_guard lock(mutex);
    signaled = false;
}

bool _sync_event::wait(bool block)
{
    std::unique_lock lock(mutex);
    // A poll never consumes the signal, even with `auto_reset`.
    if (!block)
        return signaled;
    cond.wait(lock, [this] { return signaled; });
    // Cleared under the mutex, so one `set` lets a single blocked waiter through although all are
    // woken.
    if (auto_reset)
        signaled = false;
    return true;
}

void spin_lock::lock()
{
    while (flag->exchange(1, std::memory_order_acquire) == 1)
        for (int i = 0; i < spinPauses; ++i)
            _mm_pause();
}

void _semaphore::take()
{
    std::unique_lock lock(mutex);
    cond.wait(lock, [this] { return count > 0; });
    --count;
}

void _semaphore::release(uint32_t n)
{
    std::lock_guard lock(mutex);
    count += static_cast<int32_t>(n);
    cond.notify_all();
}

smart_lock::smart_lock(bool defer)
{
    if (!defer)
        init();
}

void smart_lock::wait()
{
    num_waiters.fetch_add(1);
    sem->take();
    num_waiters.fetch_sub(1);
}

srw_lock::srw_lock(bool defer)
{
    if (!defer)
        init();
}

// A deferred lock needs this call before any thread has to wait, as the waiting paths use both
// semaphores.
void srw_lock::init()
{
    writers_sem = std::make_unique<_semaphore>();
    readers_sem = std::make_unique<_semaphore>();
}

// Adds delta to one count and returns the state before it. The final mask keeps a carry or borrow
// out of the neighbouring fields, so a reader count can reach 255 at most.
srw_state srw_lock::change(srw_state mask, int delta)
{
    const srw_state unit = mask & -mask;
    srw_state old = state.load();
    srw_state next;
    do {
        const srw_state counted = (field(old, mask) + static_cast<uint32_t>(delta)) * unit & mask;
        next = (old & ~mask) | counted;
    } while (!state.compare_exchange_weak(old, next));
    return old;
}

void srw_lock::lock_shared()
{
    for (;;) {
        srw_state s = state.load();
        // A waiting writer also turns new readers away, so a stream of readers cannot starve it.
        if (s < noWriters) {
            if (state.compare_exchange_weak(s, (s & ~readersHeldMask) | ((s + readerHeld) & readersHeldMask)))
                return;
            continue;
        }
        change(readersWaitingMask, 1);
        // The writer may have left between the test and joining the waiters: then nobody would wake us.
        if (state.load() < noWriters) {
            change(readersWaitingMask, -1);
            continue;
        }
        wait_read();
    }
}

void srw_lock::unlock_shared()
{
    const srw_state before = change(readersHeldMask, -1);
    if (field(before, readersHeldMask) == 1)
        release_shared(before);
}

void srw_lock::acquire_exclusive()
{
    for (;;) {
        srw_state s = state.load();
        if ((s & (readersHeldMask | writerHeld)) == 0) {
            if (state.compare_exchange_weak(s, s | writerHeld))
                return;
            continue;
        }
        change(writersWaitingMask, 1);
        // Joining before testing again closes the gap: either the leaving thread sees this waiter,
        // or this thread sees the lock free.
        if ((state.load() & (readersHeldMask | writerHeld)) == 0) {
            change(writersWaitingMask, -1);
            continue;
        }
        writers_sem->take();
        change(writersWaitingMask, -1);
    }
}

void srw_lock::lock()
{
    acquire_exclusive();
}

void srw_lock::unlock()
{
    const srw_state before = state.fetch_and(~writerHeld);
    release_shared(before);
}

// The shared hold is dropped first, so another writer may get in between; anything read before
// must be read again.
void srw_lock::shared2exclusive()
{
    change(readersHeldMask, -1);
    acquire_exclusive();
}

void srw_lock::exclusive2shared()
{
    srw_state old = state.load();
    srw_state next;
    do {
        // Both changes happen in one exchange, so no writer can enter between them.
        next = ((old & ~writerHeld) & ~readersHeldMask) | ((old + readerHeld) & readersHeldMask);
    } while (!state.compare_exchange_weak(old, next));
    if (const uint32_t waiting = field(old, readersWaitingMask); waiting > 0)
        readers_sem->release(waiting);
}

void srw_lock::wait_read()
{
    readers_sem->take();
    change(readersWaitingMask, -1);
}

void srw_lock::_writers_yield()
{
    const srw_state before = change(readersHeldMask, -1);
    release_shared(before);
    lock_shared();
}

// Goes by the caller's snapshot: one token for a writer if any waits, else one for each waiting
// reader.
void srw_lock::release_shared(srw_state s)
{
    if (field(s, writersWaitingMask) > 0)
        writers_sem->release(1);
    else if (const uint32_t waiting = field(s, readersWaitingMask); waiting > 0)
        readers_sem->release(waiting);
}
