// Waiting for records, on the host's thread alone.
//
// A waiter takes only what a count takes (ReadLock, which no data source
// takes), so no data source ever makes a system call, sends an interrupt or
// yields its core because a host waits. The host pays instead: a look every
// kShortest to kLongest microseconds, and a wake latency of about one sleep.
//
// The waiters share what they learn of the stream's rate, through relaxed
// atomics: a stale or torn-between-waiters estimate only changes how long a
// sleep is, never what a wait returns.
#include "wait/waiting.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

#include "queue/record_queue.h"

namespace qss {
namespace {

// Microseconds between records as waiters last saw them arrive, smoothed.
std::atomic<std::int64_t> recordInterval{0};

// Past this, a stream counts as stopped rather than slow; it also keeps the
// products of the pacing far inside 64 bits.
constexpr std::int64_t kLongestInterval = std::int64_t{60} * 1000000;

void noteArrivals(int records, std::int64_t over) noexcept {
    if (records <= 0 || over <= 0) return;
    const std::int64_t sample = std::min(kLongestInterval, over / records);
    const std::int64_t before = recordInterval.load(std::memory_order_relaxed);
    // Quick to follow a stream that speeds up, where sleeping on the old
    // rate would add to every record's latency; slow to follow one that
    // slows down, where it costs only looks.
    const std::int64_t after = before == 0       ? sample
                               : sample < before ? before + (sample - before) / 2
                                                 : before + (sample - before) / 8;
    recordInterval.store(after, std::memory_order_relaxed);
}

// What a waiter has seen of the stream: the count and since when, and
// since when the stream has shown no sign of life.
class StreamWatch {
public:
    StreamWatch(int have, std::int64_t now) noexcept
        : seen_(have), seenSince_(now), quietSince_(now) {}

    // Notes a look that counted `have`, with records `arriving` or not, and
    // returns how long the stream has been quiet.
    std::int64_t look(int have, bool arriving, std::int64_t now) noexcept {
        if (have != seen_) {
            // Fewer means another reader took some: no measure of the rate.
            if (have > seen_) {
                noteArrivals(have - seen_, now - seenSince_);
                heldSince_ = -1;
            }
            seen_ = have;
            seenSince_ = now;
            quietSince_ = now;
        }
        // Records held up behind an append not yet stored, or stored since
        // the count: the stream is live, and the wait looks again as soon as
        // it would at one; unless they have been held up for longer than a
        // live stream ever holds them.
        if (!arriving) {
            heldSince_ = -1;
        } else {
            if (heldSince_ < 0) heldSince_ = now;
            if (now - heldSince_ <= WaitPacing::kLongestHold) quietSince_ = now;
        }
        return now - quietSince_;
    }

private:
    int seen_;
    std::int64_t seenSince_;
    std::int64_t quietSince_;
    // Since when records have been on their way with no more of them
    // counted; -1 while none are.
    std::int64_t heldSince_ = -1;
};

}  // namespace

std::int64_t WaitPacing::sleepFor(int needed, std::int64_t quiet, std::int64_t interval) noexcept {
    // Most of the way to where the stream's rate says the last record needed
    // comes, then shorter sleeps to meet it.
    const std::int64_t expected =
        std::min(kLongestExpected, (std::int64_t{needed} * interval - quiet) * 3 / 4);
    // A stream that stays quiet longer than its rate says is slowing or
    // stopping: back off in proportion to the quiet.
    const std::int64_t backoff = quiet / kQuietShare;
    return std::clamp(std::max(expected, backoff), kShortest, kLongest);
}

int waitForRecords(RecordQueue& queue, int minimum, int timeoutMilliseconds,
                   WaitClock& clock) noexcept {
    bool arriving = false;
    int have = queue.count(arriving);
    if (minimum <= 0 || have >= minimum || timeoutMilliseconds == 0) return have;
    const std::int64_t started = clock.now();
    // One microsecond past the timeout: a reading of the clock is truncated,
    // so a wait that ended at a reading of exactly start + timeout could
    // end up to a microsecond early.
    const std::int64_t deadline = timeoutMilliseconds < 0
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : started + std::int64_t{timeoutMilliseconds} * 1000 + 1;
    if (queue.closed()) {
        clock.sleepUntil(std::min(deadline, started + WaitPacing::kLongest), false);
        return 0;
    }
    StreamWatch watch(have, started);
    for (;;) {
        const std::int64_t now = clock.now();
        const std::int64_t quiet = watch.look(have, arriving, now);
        if (have >= minimum || now >= deadline) return have;
        const std::int64_t interval = recordInterval.load(std::memory_order_relaxed);
        const std::int64_t sleep = WaitPacing::sleepFor(minimum - have, quiet, interval);
        // A stream not measured yet counts as a slow one.
        clock.sleepUntil(std::min(deadline, now + sleep),
                         interval == 0 || interval >= WaitPacing::kFineInterval);
        // A closed queue counts 0: the wait ends with nothing.
        if (queue.closed()) return 0;
        have = queue.count(arriving);
    }
}

}  // namespace qss
