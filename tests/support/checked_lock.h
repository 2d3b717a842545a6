#pragma once

namespace qss::test {

// How many of the library's locks the calling thread holds right now.
int locksHeldByThisThread() noexcept;

// How many times the calling thread has taken one of the library's locks.
long locksTakenByThisThread() noexcept;

// Runs `hook` at every lock() of any thread, before it takes the lock; null
// for none. For tests that put another reader's work between two holds of
// a lock: the hook runs with no lock of the library's held, and may take them.
void setLockHook(void (*hook)()) noexcept;

}  // namespace qss::test
