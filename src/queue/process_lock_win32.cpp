// Windows locks: critical sections, created when the DLL is attached to a
// process and deleted when it is detached. The runtime constructs the static
// objects before the attach notification and destroys them after the detach
// one, so the queue outlives every use of its lock.
#include <windows.h>

#include "queue/process_lock.h"

namespace qss {
namespace {

CRITICAL_SECTION locks[kProcessLockCount];

}  // namespace

void ProcessLock::lock() const noexcept {
    EnterCriticalSection(&locks[slot_]);
}
void ProcessLock::unlock() const noexcept {
    LeaveCriticalSection(&locks[slot_]);
}

}  // namespace qss

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        for (auto& lock : qss::locks) InitializeCriticalSection(&lock);
    } else if (reason == DLL_PROCESS_DETACH) {
        for (auto& lock : qss::locks) DeleteCriticalSection(&lock);
    }
    return TRUE;
}
