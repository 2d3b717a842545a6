// POSIX locks and unload (the clock and the wake-ups are in system_linux.cpp).
// The mutexes are never destroyed: a reader may still be in one while the
// process exits. The queue is released by an ELF destructor, which runs at
// dlclose and at exit alike.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "queue/process_lock.h"

namespace qss {
namespace {

pthread_mutex_t locks[kProcessLockCount] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

// The readers' locks inherit priority: a reader at real-time priority that
// finds a lock held by an ordinary thread (a count, a read of another
// thread) lends that thread its priority, instead of waiting for the
// scheduler to get round to it while data sources fill the core. The static
// initialiser cannot ask for that, so the locks are made again at load,
// before any export can be called.
// Whether the system takes priority-inheriting locks: an emulator may not,
// and a lock that fails under contention would let two readers in.
bool inheritanceWorks() noexcept {
    int word = 0;
    if (syscall(SYS_futex, &word, FUTEX_TRYLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0) != 0) {
        return false;
    }
    return syscall(SYS_futex, &word, FUTEX_UNLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0) == 0;
}

__attribute__((constructor)) void load() {
    if (!inheritanceWorks()) return;  // the static initialiser's plain locks, then
    pthread_mutexattr_t inherit;
    pthread_mutexattr_init(&inherit);
    pthread_mutexattr_setprotocol(&inherit, PTHREAD_PRIO_INHERIT);
    for (pthread_mutex_t& lock : locks) pthread_mutex_init(&lock, &inherit);
    pthread_mutexattr_destroy(&inherit);
}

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

}  // namespace qss
