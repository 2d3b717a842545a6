// POSIX locks. The mutexes are initialised statically, so they exist before
// any code of the library can run, and are destroyed when the module unloads.
#include <pthread.h>

#include "queue/process_lock.h"

namespace qss {
namespace {

pthread_mutex_t locks[kProcessLockCount] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

__attribute__((destructor)) void destroyLocks() {
    for (auto& lock : locks) pthread_mutex_destroy(&lock);
}

}  // namespace

void ProcessLock::lock() const noexcept {
    pthread_mutex_lock(&locks[slot_]);
}
void ProcessLock::unlock() const noexcept {
    pthread_mutex_unlock(&locks[slot_]);
}

}  // namespace qss
