// Waiting for records. A waiting host looks at the count, sleeps a little,
// and looks again, paced by what it has seen of the stream; the data sources
// never learn that anybody waits, so a waiting host costs them nothing.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace qss {

class RecordQueue;

// A waiter's time: microseconds on a clock that never goes back, and sleeps
// to a moment on it, which may end early or late. Tests hand in their own.
class WaitClock {
public:
    virtual std::int64_t now() noexcept = 0;
    // `fine`: see ShortSleeper::until.
    virtual void sleepUntil(std::int64_t microseconds, bool fine) noexcept = 0;

protected:
    ~WaitClock() = default;
};

// The system's clock, and its finest sleeps.
class SystemWaitClock final : public WaitClock {
public:
    std::int64_t now() noexcept override { return monotonicMicroseconds(); }
    void sleepUntil(std::int64_t microseconds, bool fine) noexcept override {
        sleeper_.until(microseconds, fine);
    }

private:
    ShortSleeper sleeper_;
};

// How long a waiter sleeps between two looks, in microseconds.
struct WaitPacing {
    // The shortest sleep: looking more often only burns the host's core.
    static constexpr std::int64_t kShortest = 50;
    // The longest sleep spent on the way to records the stream's rate
    // promises: longer would let a stream that slows down, or a record that
    // comes early, go unnoticed for longer than the latency promised.
    static constexpr std::int64_t kLongestExpected = 500;
    // The longest sleep of all, reached once the stream has been quiet for
    // kQuietShare times as long (a quarter of a second): an idle waiter
    // then looks 125 times a second, where the host pays a few microseconds
    // a look.
    static constexpr std::int64_t kLongest = 8000;
    static constexpr std::int64_t kQuietShare = 32;
    // How long records held up behind an append that has not stored keep a
    // waiter at a live stream's pace. An append is held that long only when
    // its thread has stopped between its claim and its store (suspended,
    // killed): the stream has stopped too, and the waiter backs off as from
    // then, instead of looking thousands of times a second for ever.
    static constexpr std::int64_t kLongestHold = 1000000;

    // Streams with records this many microseconds apart or more get fine
    // sleeps. A wake-up timed to the microsecond lands inside a data
    // source's callback as often as the callbacks fill the core: a fair
    // share of the time on a stream of tens of thousands a second (the
    // callback's p99.9 was 1.1x-1.9x of a polling host's at 50,000/s), next
    // to none at 2,000/s or fewer, where the waiter's 50 us less lateness
    // is a good part of its wake latency.
    static constexpr std::int64_t kFineInterval = 500;

    // The sleep for a waiter that still needs `needed` records, when the
    // count last changed `quiet` microseconds ago, and records have lately
    // come every `interval` microseconds (0: not known).
    static std::int64_t sleepFor(int needed, std::int64_t quiet, std::int64_t interval) noexcept;
};

// Waits until at least `minimum` records are visible, or until
// `timeoutMilliseconds` (negative: no limit) have passed, and returns the
// count then; never a count below the minimum before the time is up. On a
// closed queue it returns 0, after a sleep, so that a host that loops on
// waits while the process exits does not spin.
int waitForRecords(RecordQueue& queue, int minimum, int timeoutMilliseconds,
                   WaitClock& clock) noexcept;

}  // namespace qss
