// The clock in milliseconds that tests hand to reads and to a close, so
// that no test waits for real time to pass. A MonotonicClock is a plain
// function, so its time is the process's: one FakeClock at a time, which
// starts it where the test says and sets it back to 0 when it goes.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace qss::test {

class FakeClock {
public:
    // Time that moves on by `step` at each look, and whenever the test says.
    explicit FakeClock(std::int64_t start = 0, std::int64_t step = 0) noexcept {
        now_ = start;
        step_ = step;
    }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
    ~FakeClock() {
        now_ = 0;
        step_ = 0;
    }

    // The clock to hand in: each look returns the time, then steps it.
    static std::int64_t now() noexcept { return now_.fetch_add(step_.load()); }

    void set(std::int64_t milliseconds) noexcept { now_ = milliseconds; }
    void advance(std::int64_t milliseconds) noexcept { now_ += milliseconds; }

private:
    static inline std::atomic<std::int64_t> now_{0};
    static inline std::atomic<std::int64_t> step_{0};
};

}  // namespace qss::test
