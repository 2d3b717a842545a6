// The operating system's part of the library: its process-wide locks, and
// its clock, and what happens when the module is loaded and unloaded. One
// source file per platform implements the locks and the clock and calls
// releaseAtUnload; nothing else in the library asks which platform it runs
// on.
#pragma once

#include <cstdint>

namespace qss {

class ProcessLock {
public:
    explicit constexpr ProcessLock(int slot) noexcept : slot_(slot) {}
    void lock() const noexcept;
    void unlock() const noexcept;

private:
    int slot_;
};

// Held by a reader for each batch of a read and for handing records back as
// spares, so that overlapping reads take turns and each record is taken
// exactly once. The data source never takes a lock: it never waits for a
// reader, only, in the rare moment that one has to, a reader for it.
inline constexpr ProcessLock ReadLock{0};

inline constexpr int kProcessLockCount = 1;

// Lets another thread run: what a reader does while it waits for a data
// source to finish an append.
void yieldThread() noexcept;

// Milliseconds since some fixed moment, on a clock that never goes back
// (system time changes do not move it) and, being 64 bits, never wraps.
std::int64_t monotonicMilliseconds() noexcept;

// Closes the record queue and frees every record in it. The platform file
// calls it when the module is unloaded, also while data-source threads are
// still calling in, but never at a point where another thread may have been
// stopped holding a lock. Defined with the queue.
void releaseAtUnload() noexcept;

class LockGuard {
public:
    explicit LockGuard(const ProcessLock& lock) noexcept : lock_(lock) { lock_.lock(); }
    ~LockGuard() { lock_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    const ProcessLock& lock_;
};

}  // namespace qss
