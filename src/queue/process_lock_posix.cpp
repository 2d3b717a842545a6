// POSIX locks and unload. The mutexes are initialised statically, so they
// exist before any code of the library runs, and are never destroyed: data-
// source threads may still take them while the process exits, and a static
// mutex needs no destroy. The queue is released by an ELF destructor, which
// runs at dlclose and at exit alike.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "queue/process_lock.h"

namespace qss {
namespace {

pthread_mutex_t locks[kProcessLockCount] = {PTHREAD_MUTEX_INITIALIZER,
                                            PTHREAD_MUTEX_INITIALIZER};

__attribute__((destructor)) void unload() {
    releaseAtUnload();
}

}  // namespace

void ProcessLock::lock() const noexcept {
    pthread_mutex_lock(&locks[slot_]);
}
void ProcessLock::unlock() const noexcept {
    pthread_mutex_unlock(&locks[slot_]);
}

void pauseThread() noexcept {
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
}

std::int64_t monotonicMilliseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

}  // namespace qss
