// Windows locks and unload: critical sections, created when the DLL is
// attached to a process and deleted when it is detached.
#include <malloc.h>
#include <windows.h>

#include "queue/process_lock.h"

namespace qss {
namespace {

CRITICAL_SECTION locks[kProcessLockCount];
// Auto-reset events: a wake given while nobody waits stays until a wait
// takes it. Made at attach, so a data source never creates one.
HANDLE wakes[kWakeSlots];

}  // namespace

void ProcessLock::lock() const noexcept {
    EnterCriticalSection(&locks[slot_]);
}
void ProcessLock::unlock() const noexcept {
    LeaveCriticalSection(&locks[slot_]);
}

std::uintptr_t currentThreadId() noexcept {
    return GetCurrentThreadId();
}

void pauseThread() noexcept {
    Sleep(1);
}

void waitForWake(int slot, int timeoutMilliseconds) noexcept {
    WaitForSingleObject(wakes[slot], static_cast<DWORD>(timeoutMilliseconds));
}

void giveWake(int slot) noexcept {
    SetEvent(wakes[slot]);
}

void processWideBarrier() noexcept {
    FlushProcessWriteBuffers();
}

// The C runtime's heap decommits what it can of its free blocks.
void returnFreeHeapMemory() noexcept {
    _heapmin();
}

// GetTickCount64 rather than the C++ clock: in a MinGW build that clock comes
// from a POSIX threads layer whose per-thread hooks would then run in every
// thread that enters the DLL, and at its unload.
std::int64_t monotonicMilliseconds() noexcept {
    return static_cast<std::int64_t>(GetTickCount64());
}

}  // namespace qss

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        for (auto& lock : qss::locks) InitializeCriticalSection(&lock);
        for (HANDLE& wake : qss::wakes) wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    } else if (reason == DLL_PROCESS_DETACH) {
        // A non-null `reserved` means the process is ending: its other threads
        // are gone, stopped wherever they were, perhaps holding a lock. Touch
        // nothing then; the system takes back the memory. FreeLibrary gets the
        // full release.
        if (reserved != nullptr) return TRUE;
        qss::releaseAtUnload();
        for (auto& lock : qss::locks) DeleteCriticalSection(&lock);
        for (HANDLE wake : qss::wakes) CloseHandle(wake);
    }
    return TRUE;
}
