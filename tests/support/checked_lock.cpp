// The unit tests' stand-in for the platform's lock file (the rest of the
// platform's part, system_linux.cpp, they use as it is): the same mutexes,
// plus per-thread counts of the library's locks held, so that the heap probe
// can catch an allocation or a free made under one, and taken.
#include "checked_lock.h"

#include <pthread.h>

#include <atomic>

#include "queue/process_lock.h"

namespace qss {
namespace {

pthread_mutex_t locks[kProcessLockCount] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
thread_local int held = 0;
thread_local long taken = 0;
std::atomic<void (*)()> lockHook{nullptr};

}  // namespace

void ProcessLock::lock() const noexcept {
    if (void (*hook)() = lockHook.load(std::memory_order_acquire)) hook();
    pthread_mutex_lock(&locks[slot_]);
    ++held;
    ++taken;
}
void ProcessLock::unlock() const noexcept {
    --held;
    pthread_mutex_unlock(&locks[slot_]);
}

namespace test {

int locksHeldByThisThread() noexcept {
    return held;
}

long locksTakenByThisThread() noexcept {
    return taken;
}

void setLockHook(void (*hook)()) noexcept {
    lockHook.store(hook, std::memory_order_release);
}

}  // namespace test
}  // namespace qss
