#include "process_info.h"

#include <cstdio>

#if defined(_WIN32)
#define PSAPI_VERSION 2
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <io.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace qss::demo {

#if defined(_WIN32)
std::uint64_t peakMemoryKiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<std::uint64_t>(counters.PeakWorkingSetSize) / 1024;
}

static double physicalMemoryBytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return 1e12;
    const double physical = static_cast<double>(status.ullTotalPhys);
    const double virtualSpace = static_cast<double>(status.ullTotalVirtual);
    return physical < virtualSpace ? physical : virtualSpace;
}

bool stdoutIsTerminal() {
    return _isatty(_fileno(stdout)) != 0;
}

// The physical memory check covers what a 32-bit process can address.
static double addressSpaceLeftBytes() {
    return 1e18;
}
#else
std::uint64_t peakMemoryKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss);
}

static double physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    double bytes =
        pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) : 1e12;
    if (sizeof(void*) == 4 && bytes > 3e9) bytes = 3e9;
    return bytes;
}

bool stdoutIsTerminal() {
    return isatty(fileno(stdout)) != 0;
}

// The address space left under `ulimit -v` (RLIMIT_AS), where one is set.
static double addressSpaceLeftBytes() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1e18;
    double mapped = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long pages = 0;
        if (std::fscanf(statm, "%lu", &pages) == 1) {
            mapped = static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
        }
        std::fclose(statm);
    }
    const double left = static_cast<double>(limit.rlim_cur) - mapped;
    return left > 0 ? left : 0;
}
#endif

double usableMemoryBytes() {
    const double physical = physicalMemoryBytes() / 2;
    // Half of what is left: thread stacks and the queue come out of the same
    // address space.
    const double addressSpace = addressSpaceLeftBytes() / 2;
    return physical < addressSpace ? physical : addressSpace;
}

}  // namespace qss::demo
