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
#endif

double usableMemoryBytes() {
    return physicalMemoryBytes() / 2;
}

}  // namespace qss::demo
