// Clocks for waits, handed in so that no test waits for real time to pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "wait/waiting.h"

namespace qss::test {

// Time that moves only when the waiter sleeps, to exactly the moment it
// asked for, or `late` microseconds after it. Events scheduled for a moment
// run when the time reaches it, on the waiter's thread, before the waiter
// looks again: appends, links, a close. Single-threaded and repeatable.
class ScriptedClock final : public WaitClock {
public:
    explicit ScriptedClock(std::int64_t start = 0) : now_(start) {}

    std::int64_t now() noexcept override { return now_; }
    void sleepUntil(std::int64_t microseconds, bool fine) noexcept override {
        ++sleeps_;
        if (fine) ++fineSleeps_;
        if (microseconds + late_ > now_) now_ = microseconds + late_;
        runDue();
    }

    void at(std::int64_t microseconds, std::function<void()> event) {
        events_.emplace(microseconds, std::move(event));
    }
    // Runs what is due now, as a sleep that ends now would.
    void runDue() {
        while (!events_.empty() && events_.begin()->first <= now_) {
            const auto event = events_.begin()->second;
            events_.erase(events_.begin());
            event();
        }
    }
    void setLate(std::int64_t late) { late_ = late; }
    int sleeps() const { return sleeps_; }
    int fineSleeps() const { return fineSleeps_; }
    bool idle() const { return events_.empty(); }

private:
    std::int64_t now_;
    std::int64_t late_ = 0;
    int sleeps_ = 0;
    int fineSleeps_ = 0;
    std::multimap<std::int64_t, std::function<void()>> events_;
};

// A clock that passes ten seconds between any two looks: a bounded wait
// ends at its first look after the start, and never sleeps for real.
class LeapingWaitClock final : public WaitClock {
public:
    std::int64_t now() noexcept override { return now_ += 10 * 1000000; }
    void sleepUntil(std::int64_t, bool) noexcept override {}

private:
    std::int64_t now_ = 0;
};

// For waits that threads run side by side: each sleep ends anywhere from a
// little early (a signal) to a little late (a busy system), and lets the
// other threads run.
class JitteryClock final : public WaitClock {
public:
    explicit JitteryClock(std::uint32_t seed, std::int64_t start)
        : state_(seed | 1u), now_(start) {}

    std::int64_t now() noexcept override { return now_ += next() % 3; }
    void sleepUntil(std::int64_t microseconds, bool) noexcept override {
        // From 300 us early to 300 us late, never before the time it was.
        const std::int64_t to = microseconds + static_cast<std::int64_t>(next() % 601) - 300;
        if (to > now_) now_ = to;
        std::this_thread::yield();
    }

private:
    std::uint32_t next() noexcept {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    std::uint32_t state_;
    std::int64_t now_;
};

}  // namespace qss::test
