// The unit tests' stand-in for the platform's lock file: the same mutexes,
// plus per-thread counts of the library's locks held, so that the heap probe
// can catch an allocation or a free made under one, and taken.
#include "checked_lock.h"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "queue/process_lock.h"

namespace qss {
namespace {

pthread_mutex_t locks[kProcessLockCount] = {PTHREAD_MUTEX_INITIALIZER,
                                            PTHREAD_MUTEX_INITIALIZER};
thread_local int held = 0;
thread_local long taken = 0;

}  // namespace

void ProcessLock::lock() const noexcept {
    pthread_mutex_lock(&locks[slot_]);
    ++held;
    ++taken;
}
void ProcessLock::unlock() const noexcept {
    --held;
    pthread_mutex_unlock(&locks[slot_]);
}

void pauseThread() noexcept {
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
}

namespace {

std::atomic<int> wakeWords[kWakeSlots] = {};

long futex(std::atomic<int>* word, int operation, int value, const timespec* timeout) noexcept {
    return syscall(SYS_futex, reinterpret_cast<int*>(word), operation, value, timeout, nullptr, 0);
}

}  // namespace

void waitForWake(int slot, int timeoutMilliseconds) noexcept {
    std::atomic<int>& word = wakeWords[slot];
    if (word.exchange(0, std::memory_order_acquire) != 0) return;
    const timespec timeout{timeoutMilliseconds / 1000, (timeoutMilliseconds % 1000) * 1000000L};
    futex(&word, FUTEX_WAIT_PRIVATE, 0, &timeout);
    word.exchange(0, std::memory_order_acquire);
}

void giveWake(int slot) noexcept {
    std::atomic<int>& word = wakeWords[slot];
    word.store(1, std::memory_order_release);
    futex(&word, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void processWideBarrier() noexcept {
    // Registering is needed once per process; until it succeeds, the
    // barrier is asked for each time and may be refused (an emulator, an
    // old kernel), which leaves the waits' time slices to cover.
    static std::atomic<bool> registered{false};
    if (!registered.load(std::memory_order_acquire)) {
        if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) != 0) return;
        registered.store(true, std::memory_order_release);
    }
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0);
}

std::int64_t monotonicMilliseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

namespace test {

int locksHeldByThisThread() noexcept {
    return held;
}

long locksTakenByThisThread() noexcept {
    return taken;
}

}  // namespace test
}  // namespace qss
