// Linux: the locks, the clock, pauses and short sleeps, giving the heap's
// free memory back, and load and unload. The mutexes are never destroyed: a
// reader may still be in one while the process exits. The queue is released
// by an ELF destructor, which runs at dlclose and at exit alike.
#include <fcntl.h>
#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace qss {
namespace {

pthread_mutex_t locks[kProcessLockCount] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
static_assert(kProcessLockCount == 2, "an initialiser for each lock");

// The most a waiting thread's timers may fire late: for a coarse sleep the
// system's default, for a fine one a microsecond. Never more than the host
// set its thread to; a host that set it to seconds (a thread that cares
// little when it wakes) would otherwise get waits that late.
constexpr unsigned long kCoarseSlackNs = 50000;
constexpr unsigned long kFineSlackNs = 1000;

std::int64_t monotonicNanoseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Whether the system takes priority-inheriting locks: an emulator may not,
// and a lock that fails under contention would let two readers in.
bool inheritanceWorks() noexcept {
    int word = 0;
    if (syscall(SYS_futex, &word, FUTEX_TRYLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0) != 0) {
        return false;
    }
    return syscall(SYS_futex, &word, FUTEX_UNLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0) == 0;
}

void makeLocks(bool inheritPriority) noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    if (inheritPriority) pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    for (pthread_mutex_t& lock : locks) pthread_mutex_init(&lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// The readers' locks inherit priority: a reader at real-time priority that
// finds a lock held by an ordinary thread (a count, a read of another
// thread) lends that thread its priority, instead of waiting for the
// scheduler to get round to it while data sources fill the core. The static
// initialiser cannot ask for that, so the locks are made again at load,
// before any export can be called; where the system cannot, they stay plain.
__attribute__((constructor)) void load() {
    if (inheritanceWorks()) makeLocks(true);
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

#ifdef QSS_CHECK_LOCKS
void lockcheck::remakeLocks(bool inheritPriority) noexcept {
    for (pthread_mutex_t& lock : locks) pthread_mutex_destroy(&lock);
    makeLocks(inheritPriority && inheritanceWorks());
}
#endif

std::uintptr_t currentThreadId() noexcept {
    return static_cast<std::uintptr_t>(pthread_self());
}

void yieldThread() noexcept {
    sched_yield();
}

void pauseThread() noexcept {
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
}

// The slack is the host thread's own setting: it goes back as it was when
// the wait ends. Where it cannot be read or set, sleeps may end later.
// Read through the system call itself: prctl returns an int, which cuts a
// slack of 2^31 ns or more (seconds, which a host may well set) to its low
// bits, and the wait would then keep it or hand back a different one.
void ShortSleeper::prepare() noexcept {
    prepared_ = true;
    errno = 0;
    const long got = syscall(SYS_prctl, PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (got == -1 && errno != 0) return;
    // A slack is never 0 (setting 0 sets the default): 0 stands for unknown.
    state_ = static_cast<std::intptr_t>(got);
    applied_ = state_;
}

ShortSleeper::~ShortSleeper() {
    if (applied_ != state_) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(state_), 0, 0, 0);
}

void ShortSleeper::until(std::int64_t microseconds, bool fine) noexcept {
    if (!prepared_) prepare();
    if (state_ != 0) {
        const auto host = static_cast<unsigned long>(state_);
        const unsigned long want = std::min(host, fine ? kFineSlackNs : kCoarseSlackNs);
        if (want != static_cast<unsigned long>(applied_) &&
            prctl(PR_SET_TIMERSLACK, want, 0, 0, 0) == 0) {
            applied_ = static_cast<std::intptr_t>(want);
        }
    }
    const timespec at{static_cast<time_t>(microseconds / 1000000),
                      static_cast<long>(microseconds % 1000000) * 1000};
    // A signal handled meanwhile ends the sleep early; the caller looks
    // again, and sleeps again if it must.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

void returnFreeHeapMemory() noexcept {
#ifdef __GLIBC__
    // Every arena, not only the main one: with an argument of 0, glibc also
    // returns the free pages inside its heaps, which a data source's arena
    // is made of.
    malloc_trim(0);
#endif
}

// Reserved inaccessible, and a slab made writable at its commit and
// inaccessible again at its decommit, as on Windows: under strict
// overcommit (vm.overcommit_memory = 2) a writable mapping is charged to
// the commit limit in full, MAP_NORESERVE or not, and 32 GiB of it would be
// refused; one inaccessible is charged nothing, and a slab its 2 MiB while
// writable. Backed by nothing until a page is first written.
//
// On 2 MiB boundaries, in huge pages where the system gives them without
// stalling the thread that faults one in: a slab of 2 MiB then faults in
// with one fault rather than 512, the reader's walk through it misses the
// TLB once, and its give-back frees one page (a backlog read in half the
// time). Where a fault may compact memory for a huge page first (the
// system's default for memory that asks for them), it may take
// milliseconds, on a data source's thread: there the slabs keep small pages,
// and say so, or with huge pages enabled for all memory (`enabled` set to
// `always`) the range would get them, compaction and all, anyway.
namespace {
// Read with the system's calls, not the C library's streams: the first
// data source to find no spare asks, and a stream would call the heap.
bool hugePagesNeverStall() noexcept {
    const int file = ::open("/sys/kernel/mm/transparent_hugepage/defrag", O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    char policy[128] = {};
    const ssize_t got = ::read(file, policy, sizeof policy - 1);
    ::close(file);
    return got > 0 &&
           (std::strstr(policy, "[defer]") != nullptr || std::strstr(policy, "[never]") != nullptr);
}
}  // namespace

void* reservePages(std::size_t bytes) noexcept {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    void* mapped =
        mmap(nullptr, bytes + kHuge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* start = static_cast<unsigned char*>(mapped);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    auto* range = start + ((kHuge - address % kHuge) % kHuge);
    if (range != start) munmap(start, static_cast<std::size_t>(range - start));
    const std::size_t tail = static_cast<std::size_t>(start + bytes + kHuge - (range + bytes));
    if (tail != 0) munmap(range + bytes, tail);
    madvise(range, bytes, hugePagesNeverStall() ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    return range;
}

bool commitPages(void* at, std::size_t bytes) noexcept {
    return mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

// The pages go back at once (MADV_FREE would leave them resident until the
// system runs short), and read as zeros when next written; the commit
// charge goes with the access.
void decommitPages(void* at, std::size_t bytes) noexcept {
    madvise(at, bytes, MADV_DONTNEED);
    mprotect(at, bytes, PROT_NONE);
}

void releasePages(void* at, std::size_t bytes) noexcept {
    munmap(at, bytes);
}

std::int64_t monotonicMilliseconds() noexcept {
    return monotonicNanoseconds() / 1000000;
}

std::int64_t monotonicMicroseconds() noexcept {
    return monotonicNanoseconds() / 1000;
}

}  // namespace qss
