#pragma once

namespace qss::test {

// How many of the library's locks the calling thread holds right now.
int locksHeldByThisThread() noexcept;

// How many times the calling thread has taken one of the library's locks.
long locksTakenByThisThread() noexcept;

}  // namespace qss::test
