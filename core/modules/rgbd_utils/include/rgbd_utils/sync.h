#pragma once

// Small synchronisation classes on the standard mutex and condition variable. Each keeps its state in a heap record,
// so that an object may be moved between owners without moving a mutex.

#include "base/Export.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

struct _sync_event {
    _sync_event(bool initiallySignaled, bool autoReset) : signaled(initiallySignaled), auto_reset(autoReset) {}

    void set();
    void reset();
    /// With `block` it sleeps until the event is signalled and, on an auto-reset event, consumes the signal.
    /// Without it is a poll that never consumes. Returns whether the event was (or became) signalled.
    bool wait(bool block);

    std::mutex mutex;
    std::condition_variable cond;
    bool signaled;
    bool auto_reset;
};

class VENDRILL_EXPORT sync_event {
public:
    sync_event() = default;
    sync_event(bool signaled, bool auto_reset) { init(signaled, auto_reset); }
    void init(bool signaled, bool auto_reset) { event = std::make_unique<_sync_event>(signaled, auto_reset); }

    void set() { event->set(); }
    void reset() { event->reset(); }
    bool wait(bool block) { return event->wait(block); }

private:
    std::unique_ptr<_sync_event> event;
};

/// A recursive mutex: the thread that holds it may lock it again and unlocks it as often.
class VENDRILL_EXPORT sync_mutex {
public:
    sync_mutex() : mutex(std::make_unique<std::recursive_mutex>()) {}
    void lock() { mutex->lock(); }
    void unlock() { mutex->unlock(); }

private:
    std::unique_ptr<std::recursive_mutex> mutex;
};

/// Never sleeps and gives no fairness; for very short sections only.
class VENDRILL_EXPORT spin_lock {
public:
    spin_lock() : flag(std::make_unique<std::atomic<uint8_t>>(0)) {}
    void lock();
    void unlock() { flag->store(0, std::memory_order_release); }

private:
    std::unique_ptr<std::atomic<uint8_t>> flag;
};

/// A count of units with a sleep until one is available.
struct _semaphore {
    void take();
    void release(uint32_t n);

    int32_t count = 0;
    std::mutex mutex;
    std::condition_variable cond;
};

/// A counting semaphore that starts with no units.
class VENDRILL_EXPORT smart_lock {
public:
    explicit smart_lock(bool defer = false);
    void init() { sem = std::make_unique<_semaphore>(); }
    /// Takes one unit, sleeping while none is available.
    void wait();
    void _release(uint32_t n) { sem->release(n); }
    int32_t waiters() const { return num_waiters.load(); }

private:
    std::unique_ptr<_semaphore> sem;
    std::atomic<int32_t> num_waiters{0};
};

using srw_state = uint32_t;

/// A reader/writer lock in which writers go first. The state word holds, from the lowest bits up: readers holding the
/// lock (8 bits), readers waiting (8 bits), writers waiting (15 bits) and, in bit 31, a writer holding it.
class VENDRILL_EXPORT srw_lock {
public:
    static constexpr srw_state readerHeld = 1u;
    static constexpr srw_state readerWaiting = 1u << 8;
    static constexpr srw_state writerWaiting = 1u << 16;
    static constexpr srw_state writerHeld = 1u << 31;

    explicit srw_lock(bool defer = false);
    void init();

    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

    /// A reader's hold becomes the writer's hold, waiting as long as it takes.
    void shared2exclusive();
    /// The writer's hold becomes a reader's hold; waiting readers come in too.
    void exclusive2shared();
    /// Sleeps for one unit on the readers' semaphore and leaves the waiting readers; the caller has joined them.
    void wait_read();
    /// A reader lets waiting writers go first and takes a reader's hold again after them.
    void _writers_yield();
    /// Wakes whom a release of the lock from the word `s` should wake: one writer if any waits, else all readers.
    void release_shared(srw_state s);

    srw_state current() const { return state.load(); }

private:
    /// Waits until no reader and no writer holds the lock, then takes the writer's hold.
    void acquire_exclusive();
    /// Changes one field of the state word; the other fields are kept whatever happens meanwhile.
    srw_state change(srw_state mask, int delta);

    std::atomic<srw_state> state{0};
    std::unique_ptr<_semaphore> writers_sem;
    std::unique_ptr<_semaphore> readers_sem;
};
