// What the demo asks of the operating system about its own process.
#pragma once

#include <cstdint>

namespace qss::demo {

// Peak resident memory of this process so far.
std::uint64_t peakMemoryKiB();

// Memory a run may plan to use: half the machine's physical memory, no more
// than a 32-bit process can address, and at most half the address space left
// under a limit such as `ulimit -v`.
double usableMemoryBytes();

bool stdoutIsTerminal();

}  // namespace qss::demo
