// Whether the test runs under a user-mode emulator (qemu-i386 for the
// 32-bit Linux build): there the process's mappings, page residency and
// resource limits are the emulator's own, so tests that read them from the
// kernel skip. The test registration sets QSS_EMULATED for such runs.
#pragma once

#include <cstdlib>

namespace qss::test {

inline bool underEmulator() noexcept {
    const char* value = std::getenv("QSS_EMULATED");
    return value != nullptr && value[0] == '1';
}

}  // namespace qss::test
