#pragma once

namespace qss::test {

// How many of the library's locks the calling thread holds right now.
int locksHeldByThisThread() noexcept;

}  // namespace qss::test
