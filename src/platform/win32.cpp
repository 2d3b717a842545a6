// Windows: the locks, the clock, pauses and short sleeps, giving the heap's
// free memory back, and load and unload. The locks are critical sections,
// created when the DLL is attached to a process and deleted when it is
// detached.
#include <malloc.h>
#include <windows.h>

#include "platform/platform.h"

namespace qss {
namespace {

CRITICAL_SECTION locks[kProcessLockCount];

// Windows 10 1803 and later: a timer that fires within about a millisecond
// or better, instead of at the system's timer tick (15.6 ms by default).
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// Ticks per second of the performance counter: fixed at boot, read at
// attach, and never 0 from Windows XP on.
std::int64_t counterFrequency = 1;

}  // namespace

void ProcessLock::lock() const noexcept {
    EnterCriticalSection(&locks[slot_]);
}
void ProcessLock::unlock() const noexcept {
    LeaveCriticalSection(&locks[slot_]);
}

#ifdef QSS_CHECK_LOCKS
// A critical section is a plain lock whatever is asked.
void lockcheck::remakeLocks(bool) noexcept {}
#endif

std::uintptr_t currentThreadId() noexcept {
    return GetCurrentThreadId();
}

void yieldThread() noexcept {
    SwitchToThread();
}

void pauseThread() noexcept {
    Sleep(1);
}

// A high-resolution timer where the system has one; else an ordinary
// waitable timer, whose sleeps end at the system's timer ticks; else, should
// even that fail, Sleep in whole milliseconds.
void ShortSleeper::prepare() noexcept {
    prepared_ = true;
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
    if (timer == nullptr) timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    state_ = reinterpret_cast<std::intptr_t>(timer);
}

ShortSleeper::~ShortSleeper() {
    if (state_ != 0) CloseHandle(reinterpret_cast<HANDLE>(state_));
}

// Every sleep is as fine as the timer allows: Windows has no lateness to ask
// for.
void ShortSleeper::until(std::int64_t microseconds, bool /*fine*/) noexcept {
    const std::int64_t left = microseconds - monotonicMicroseconds();
    if (left <= 0) return;
    if (!prepared_) prepare();
    const auto timer = reinterpret_cast<HANDLE>(state_);
    LARGE_INTEGER due;
    due.QuadPart = -left * 10;  // relative, in 100 ns
    if (timer != nullptr && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(timer, INFINITE);
    } else {
        Sleep(static_cast<DWORD>((left + 999) / 1000));
    }
}

std::int64_t monotonicMicroseconds() noexcept {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const std::int64_t frequency = counterFrequency;
    const auto ticks = static_cast<std::int64_t>(counter.QuadPart);
    // In two parts, so that the product cannot overflow however long the
    // machine has run.
    return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

// The C runtime's heap decommits what it can of its free blocks.
void returnFreeHeapMemory() noexcept {
    _heapmin();
}

// Reserved only: the pages count against the commit limit from a slab's
// first use, and no longer once it is decommitted.
void* reservePages(std::size_t bytes) noexcept {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

bool commitPages(void* at, std::size_t bytes) noexcept {
    return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void decommitPages(void* at, std::size_t bytes) noexcept {
    VirtualFree(at, bytes, MEM_DECOMMIT);
}

void releasePages(void* at, std::size_t) noexcept {
    VirtualFree(at, 0, MEM_RELEASE);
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
        LARGE_INTEGER frequency;
        if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) {
            qss::counterFrequency = frequency.QuadPart;
        }
    } else if (reason == DLL_PROCESS_DETACH) {
        // A non-null `reserved` means the process is ending: its other threads
        // are gone, stopped wherever they were, perhaps holding a lock. Touch
        // nothing then; the system takes back the memory. FreeLibrary gets the
        // full release.
        if (reserved != nullptr) return TRUE;
        qss::releaseAtUnload();
        for (auto& lock : qss::locks) DeleteCriticalSection(&lock);
    }
    return TRUE;
}
