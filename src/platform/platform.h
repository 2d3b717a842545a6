// The operating system's part of the library: its process-wide locks, its
// clock and sleeps, and what happens when the module is loaded and unloaded.
// One file per platform (linux.cpp, win32.cpp), chosen by the build,
// implements it; nothing else in the library asks which platform it runs on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#ifdef QSS_CHECK_LOCKS
#include <cstdio>
#include <cstdlib>
#endif

namespace qss {

inline constexpr int kProcessLockCount = 2;

class ProcessLock {
public:
    explicit constexpr ProcessLock(int slot) noexcept : slot_(slot) {}
    void lock() const noexcept;
    void unlock() const noexcept;
    int slot() const noexcept { return slot_; }

private:
    int slot_;
};

// Held by a reader for each batch of a read and by each count, so that
// overlapping reads take turns and each record is taken exactly once.
inline constexpr ProcessLock ReadLock{0};
// Held by a reader while it moves spares in or out of the pool's rings.
// Taken after ReadLock, never before it.
inline constexpr ProcessLock PoolLock{1};
// No data source ever takes either: a data source never waits for a reader,
// and no reader ever waits for a data source.

// Lets another thread run, whatever its priority: a sleep of about a
// millisecond, since merely yielding lets no thread of lower priority run.
void pauseThread() noexcept;

// Lets another ready thread run on this core, if any; else returns at once.
void yieldThread() noexcept;

// Sleeps the calling thread until a moment on monotonicMicroseconds, as
// closely as the system allows. Made for one wait, on its thread: at its
// first sleep it may take a timer or tune the thread's timers, and it gives
// them back when it goes. A wait that never sleeps costs nothing.
class ShortSleeper {
public:
    ShortSleeper() noexcept = default;
    ~ShortSleeper();
    ShortSleeper(const ShortSleeper&) = delete;
    ShortSleeper& operator=(const ShortSleeper&) = delete;
    // `fine`: to end as close to the moment as the system can. Otherwise
    // within the system's usual lateness (50 us on Linux), which lets it
    // fold the wake-up into an interrupt already due, where a fine one comes
    // as an interrupt of its own, into whatever runs on that core.
    void until(std::int64_t microseconds, bool fine) noexcept;

private:
    void prepare() noexcept;
    bool prepared_ = false;
    std::intptr_t state_ = 0;    // the platform's: a timer, or what it changed
    std::intptr_t applied_ = 0;  // the platform's: what is in force now
};

// Milliseconds since some fixed moment, on a clock that never goes back
// (system time changes do not move it) and, being 64 bits, never wraps.
std::int64_t monotonicMilliseconds() noexcept;
// The same, in microseconds, for deadlines finer than a millisecond.
std::int64_t monotonicMicroseconds() noexcept;
// A clock in milliseconds such as monotonicMilliseconds, for code that tests
// hand their own clock.
using MonotonicClock = std::int64_t (*)() noexcept;

// Makes the C runtime's heap give the memory it holds free back to the
// system: memory a reader frees was mostly allocated on data sources'
// threads, in their arenas, where it would stay resident after a burst.
// Takes the heap's own locks while it walks them.
void returnFreeHeapMemory() noexcept;

// Address space for the spares' slabs (spares/slabs.h): reserved once,
// whole, with no memory behind it and no access; a slab's pages made usable
// before its first use, and given back to the system, inaccessible again,
// when it empties, while its addresses stay reserved. A look at a slab
// given back faults, so nothing looks at one: a claim touches the current
// slab's word alone until it holds a piece, and a slab empties only once
// every piece of it came back. releasePages gives the whole range back to
// the system, once nothing holds or may take a piece of it. reservePages
// returns null when the system refuses.
void* reservePages(std::size_t bytes) noexcept;
bool commitPages(void* at, std::size_t bytes) noexcept;
void decommitPages(void* at, std::size_t bytes) noexcept;
void releasePages(void* at, std::size_t bytes) noexcept;

// Closes the record queue and the spares and frees what they hold. Defined
// with the exports; the platform file calls it when the module is unloaded,
// also while data sources still call in, but never where another thread may
// have been stopped holding a lock.
void releaseAtUnload() noexcept;

// Something that tells the calling thread from every other running thread.
std::uintptr_t currentThreadId() noexcept;

#ifdef QSS_CHECK_LOCKS
// Lock checking, a build option (unit tests, debug builds): the guard stops
// a thread that takes a lock it holds or takes them out of order, and
// QSS_ASSERT_HELD one that needs a lock it does not hold. The holders are
// kept in an array, not in thread-local storage: a module's dynamic TLS
// outlives nothing at exit that a leak checker can scan safely.
namespace lockcheck {
inline std::atomic<std::uintptr_t> holder[kProcessLockCount] = {};
inline std::atomic<void (*)()> hook{nullptr};

[[noreturn]] inline void fail(const char* what) noexcept {
    std::fprintf(stderr, "lock check failed: %s\n", what);
    std::abort();
}
inline bool heldByThisThread(const ProcessLock& lock) noexcept {
    return holder[lock.slot()].load(std::memory_order_relaxed) == currentThreadId();
}
// How many of the library's locks the calling thread holds now.
inline int locksHeldByThisThread() noexcept {
    int held = 0;
    for (int slot = 0; slot < kProcessLockCount; ++slot)
        held += heldByThisThread(ProcessLock{slot});
    return held;
}
// Runs `run` on each thread about to take a lock, before the checks; null
// for none. Tests put other work between two holds of a lock with it.
inline void setLockHook(void (*run)()) noexcept {
    hook.store(run, std::memory_order_release);
}
// Makes the locks anew: priority-inheriting if asked and the system can,
// else plain mutexes, which, as critical sections, are not handed to a
// waiter when let go. No thread may hold or wait for one meanwhile.
void remakeLocks(bool inheritPriority) noexcept;

inline void taking(const ProcessLock& lock) noexcept {
    if (void (*run)() = hook.load(std::memory_order_acquire)) run();
    if (heldByThisThread(lock)) fail("a lock taken by the thread that holds it");
    for (int slot = lock.slot() + 1; slot < kProcessLockCount; ++slot) {
        if (heldByThisThread(ProcessLock{slot})) fail("locks taken out of order");
    }
}
}  // namespace lockcheck
#define QSS_ASSERT_HELD(lock) \
    (::qss::lockcheck::heldByThisThread(lock) ? (void)0 : ::qss::lockcheck::fail(#lock " not held"))
#else
#define QSS_ASSERT_HELD(lock) ((void)0)
#endif

namespace detail {
// For each lock, the threads that asked for it and do not hold it yet, and
// how many times it was taken (written by its holder only): what a thread
// that holds a lock in steps needs to let a waiter in between them.
inline std::atomic<std::uint32_t> lockAsking[kProcessLockCount] = {};
inline std::atomic<std::uint32_t> lockTurns[kProcessLockCount] = {};
}  // namespace detail

class LockGuard {
public:
    explicit LockGuard(const ProcessLock& lock) noexcept : lock_(lock) {
#ifdef QSS_CHECK_LOCKS
        lockcheck::taking(lock_);
#endif
        std::atomic<std::uint32_t>& asking = detail::lockAsking[lock_.slot()];
        asking.fetch_add(1, std::memory_order_relaxed);
        lock_.lock();
        asking.fetch_sub(1, std::memory_order_relaxed);
        std::atomic<std::uint32_t>& turns = detail::lockTurns[lock_.slot()];
        turns.store(turns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
#ifdef QSS_CHECK_LOCKS
        lockcheck::holder[lock_.slot()].store(currentThreadId(), std::memory_order_relaxed);
#endif
    }
    ~LockGuard() {
#ifdef QSS_CHECK_LOCKS
        if (!lockcheck::heldByThisThread(lock_)) lockcheck::fail("a lock let go by another thread");
        lockcheck::holder[lock_.slot()].store(0, std::memory_order_relaxed);
#endif
        lock_.unlock();
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    const ProcessLock& lock_;
};

// Called by a thread that holds `lock` in steps (a count, a read's batches),
// between two holds, with the lock let go: a thread that asked for it
// meanwhile takes its turn first. A priority-inheriting lock is handed to
// its waiter as it is let go; a critical section or a plain mutex is not,
// and the stepping thread would take it again before the waiter woke, step
// after step. Waits kTurnMicroseconds at most: a waiter that cannot run
// meanwhile (one of lower priority on this core) is not waited for.
inline constexpr std::int64_t kTurnMicroseconds = 200;
inline void giveTurn(const ProcessLock& lock) noexcept {
    const std::atomic<std::uint32_t>& asking = detail::lockAsking[lock.slot()];
    if (asking.load(std::memory_order_relaxed) == 0) return;
    const std::atomic<std::uint32_t>& turns = detail::lockTurns[lock.slot()];
    const std::uint32_t turn = turns.load(std::memory_order_relaxed);
    const std::int64_t until = monotonicMicroseconds() + kTurnMicroseconds;
    while (turns.load(std::memory_order_relaxed) == turn &&
           asking.load(std::memory_order_relaxed) != 0 && monotonicMicroseconds() < until) {
        yieldThread();
    }
}

}  // namespace qss
