// Linux: the clock, pauses, giving the heap's free memory back, and the
// wake-ups of threads that wait for records (futex words, and the
// process-wide barrier of membarrier). Apart
// from the locks, so that the unit tests' checking locks can use them too.
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "queue/process_lock.h"

namespace qss {

std::uintptr_t currentThreadId() noexcept {
    return static_cast<std::uintptr_t>(pthread_self());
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

void returnFreeHeapMemory() noexcept {
#ifdef __GLIBC__
    // Every arena, not only the main one: with an argument of 0, glibc also
    // returns the free pages inside its heaps, which a data source's arena
    // is made of.
    malloc_trim(0);
#endif
}

std::int64_t monotonicMilliseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

}  // namespace qss
