// POSIX locks and unload. The mutexes are initialised statically, so they
// exist before any code of the library runs, and are never destroyed: data-
// source threads may still take them while the process exits, and a static
// mutex needs no destroy. The queue is released by an ELF destructor, which
// runs at dlclose and at exit alike.
#include <pthread.h>

#include "queue/process_lock.h"

namespace qss {
namespace {

pthread_mutex_t locks[kProcessLockCount] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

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
