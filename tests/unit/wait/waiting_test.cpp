// Waiting for records: what a wait returns and when, on clocks handed in, so
// that the pacing is tried on streams of any rate without real time passing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "intake/data_callback.h"
#include "packet_tree.h"
#include "probes.h"
#include "queue_fixture.h"
#include "wait_clocks.h"

namespace qss {
namespace {

using test::ScriptedClock;

constexpr std::int64_t kMs = 1000;

// A queue of the test's own, whose records the test owns too.
class PrivateQueue {
public:
    PrivateQueue() = default;
    PrivateQueue(const PrivateQueue&) = delete;
    PrivateQueue& operator=(const PrivateQueue&) = delete;
    ~PrivateQueue() { test::RecordQueueProbe::releaseSegmentsLeft(queue_); }
    void append() {
        records_.emplace_back();
        ASSERT_TRUE(queue_.append(&records_.back()));
    }
    // An append stopped between its claim and its store.
    struct Held {
        test::RecordQueueProbe::Claim slot;
        QueueEntry* record;
        void store() const { test::RecordQueueProbe::publish(slot, record); }
    };
    Held hold() {
        records_.emplace_back();
        return {test::RecordQueueProbe::claim(queue_), &records_.back()};
    }
    // Takes what a host would read, as it reads it.
    int takeAll() {
        int taken = 0;
        while (test::takeFront(queue_) != nullptr) ++taken;
        return taken;
    }
    RecordQueue& get() { return queue_; }

private:
    RecordQueue queue_;
    std::deque<QueueEntry> records_;  // never moved while queued
};

TEST(Waiting, ReturnsAtOnceWhenThereIsNothingToWaitFor) {
    struct Case {
        int waiting;
        int minimum;
        int timeout;
    };
    for (const Case& c : {Case{3, 0, -1}, Case{3, -5, -1}, Case{3, 3, -1}, Case{3, 2, 1000},
                          Case{0, 1, 0}, Case{3, 4, 0}}) {
        PrivateQueue queue;
        for (int i = 0; i < c.waiting; ++i) queue.append();
        ScriptedClock clock;
        EXPECT_EQ(waitForRecords(queue.get(), c.minimum, c.timeout, clock), c.waiting)
            << c.minimum << " " << c.timeout;
        EXPECT_EQ(clock.sleeps(), 0) << c.minimum << " " << c.timeout;
        queue.takeAll();
    }
}

// No wait ends below its minimum before its time, whatever part of a
// millisecond it starts at, and however its sleeps end: early, late or
// exactly on time. Nor does it end much after: a look at most one sleep late.
TEST(Waiting, AWaitThatTimesOutEndsNeitherEarlyNorMuchLate) {
    for (std::int64_t start : {std::int64_t{0}, std::int64_t{999}, std::int64_t{123456789}}) {
        for (int timeout : {1, 2, 10, 1000}) {
            for (std::int64_t late : {std::int64_t{0}, std::int64_t{37}, std::int64_t{400}}) {
                PrivateQueue queue;
                ScriptedClock clock(start);
                clock.setLate(late);
                EXPECT_EQ(waitForRecords(queue.get(), 1, timeout, clock), 0);
                const std::int64_t took = clock.now() - start;
                EXPECT_GT(took, timeout * kMs) << start << " " << timeout << " " << late;
                EXPECT_LE(took, timeout * kMs + std::max<std::int64_t>(late, 0) + 1)
                    << start << " " << timeout << " " << late;
            }
        }
    }
}

// Many threads wait at once, more than there are cores, with short timeouts,
// on clocks whose sleeps end early or late, while a source appends and
// readers take: no wait returns below its minimum before its time.
TEST(Waiting, ManyWaitersNeverReturnBelowTheirMinimumBeforeTheirTime) {
    test::drainQueue();
    constexpr int kWaiters = 12;
    constexpr int kWaits = 400;
    std::atomic<bool> done{false};
    std::atomic<int> early{0};
    std::atomic<int> satisfied{0};
    test::PacketTree packet{{{1, 2, test::ramp(4)}}};
    std::thread source([&] {
        for (int i = 0; !done.load(); ++i) {
            StreamDataCallback(i, packet.get());
            if (i % 3 == 0) test::readAll();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        waiters.emplace_back([&, w] {
            test::JitteryClock clock(static_cast<std::uint32_t>(w * 7919 + 1), 999 + w * 313);
            for (int i = 0; i < kWaits; ++i) {
                const int minimum = 1 + (i + w) % 4;
                const int timeout = 1 + (i * 7 + w) % 10;
                const std::int64_t started = clock.now();
                const int got = waitForRecords(recordQueue(), minimum, timeout, clock);
                if (got >= minimum) {
                    ++satisfied;
                } else if (clock.now() - started < timeout * kMs) {
                    ++early;
                }
            }
        });
    }
    for (auto& waiter : waiters) waiter.join();
    done = true;
    source.join();
    test::drainQueue();
    EXPECT_EQ(early.load(), 0);
    EXPECT_GT(satisfied.load(), 0);
}

// The waiter's share of the wake latency: from the append that completes a
// wait to the wait's return, on a clock whose sleeps end exactly on time (a
// real system adds its own lateness). A host waits for one record at a time
// and reads it, on streams from 100 to 50,000 records a second, and across a
// stream that stops and starts again. What the waiters learnt of another
// stream before (they share it) fades within the first records.
TEST(Waiting, AWaitEndsWithinAMillisecondOfItsRecordAtEveryRate) {
    struct Case {
        const char* name;
        std::int64_t every;  // microseconds between records
        int records;
        std::int64_t worst;   // microseconds from a record to the wait's end
        std::int64_t median;  // the same, for half the records
        // Whether the sleeps end as finely as the system can: only where the
        // data sources' callbacks fill little of a core.
        bool fine;
    };
    const Case cases[] = {
        {"50,000 a second", 20, 5000, WaitPacing::kShortest, WaitPacing::kShortest, false},
        {"1,000 a second", 1000, 500, WaitPacing::kLongestExpected, 300, true},
        {"100 a second", 10 * kMs, 200, WaitPacing::kLongestExpected, 300, true},
        {"1 a second", 1000 * kMs, 12, WaitPacing::kLongest, WaitPacing::kLongest, true},
        {"50,000 a second again", 20, 5000, WaitPacing::kShortest, WaitPacing::kShortest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateQueue queue;
        ScriptedClock clock;
        std::vector<std::int64_t> arrived;
        // Arrivals a little irregular, as a real source's are.
        for (int i = 0; i < c.records; ++i) {
            const std::int64_t at = (i + 1) * c.every + (i % 7) * c.every / 20;
            clock.at(at, [&queue, &arrived, at] {
                queue.append();
                arrived.push_back(at);
            });
        }
        std::int64_t worst = 0;
        std::vector<std::int64_t> latencies;
        int sleepsBefore = -1;
        int fineBefore = -1;
        for (std::size_t read = 0; read < static_cast<std::size_t>(c.records);) {
            ASSERT_GE(waitForRecords(queue.get(), 1, -1, clock), 1);
            const std::int64_t latency = clock.now() - arrived[read];
            if (read >= static_cast<std::size_t>(c.records / 5)) {
                if (sleepsBefore < 0) {
                    sleepsBefore = clock.sleeps();
                    fineBefore = clock.fineSleeps();
                }
                latencies.push_back(latency);
                worst = std::max(worst, latency);
            }
            read += static_cast<std::size_t>(queue.takeAll());
        }
        EXPECT_LE(worst, c.worst);
        const int sleeps = clock.sleeps() - sleepsBefore;
        EXPECT_GT(sleeps, 0);
        EXPECT_EQ(clock.fineSleeps() - fineBefore, c.fine ? sleeps : 0);
        std::sort(latencies.begin(), latencies.end());
        EXPECT_LE(latencies[latencies.size() / 2], c.median);
    }
}

// A wait for many records at a high rate sleeps most of the way at once,
// rather than look every shortest sleep, and still ends soon after its last
// record.
TEST(Waiting, AWaitForABatchSleepsInFewSteps) {
    PrivateQueue queue;
    ScriptedClock clock;
    std::vector<std::int64_t> arrived;
    constexpr int kBatches = 40;
    for (int i = 0; i < 64 * (kBatches + 2); ++i) {
        const std::int64_t at = (i + 1) * 20;
        clock.at(at, [&queue, &arrived, at] {
            queue.append();
            arrived.push_back(at);
        });
    }
    std::size_t read = 0;
    int sleepsBefore = 0;
    for (int batch = 0; batch < kBatches; ++batch) {
        sleepsBefore = clock.sleeps();
        ASSERT_GE(waitForRecords(queue.get(), 64, -1, clock), 64);
        if (batch >= 5) {
            EXPECT_LE(clock.now() - arrived[read + 63], WaitPacing::kShortest) << batch;
        }
        read += static_cast<std::size_t>(queue.takeAll());
    }
    // The rate is learnt from the first batches; a batch of 1.28 ms then
    // takes a handful of looks, not 1.28 ms / 50 us.
    EXPECT_LE(clock.sleeps() - sleepsBefore, 8);
}

// A waiter with nothing to wait for looks less and less often, down to a
// look every longest sleep: ten seconds of an idle stream take about as many
// looks as one second at the longest sleep's pace and the way there.
TEST(Waiting, AnIdleWaiterBacksOff) {
    PrivateQueue queue;
    ScriptedClock clock;
    EXPECT_EQ(waitForRecords(queue.get(), 1, 10 * 1000, clock), 0);
    const int atLongest = static_cast<int>(10 * 1000 * kMs / WaitPacing::kLongest);
    EXPECT_LE(clock.sleeps(), atLongest + 250);
    EXPECT_GE(clock.sleeps(), atLongest);
}

// Records 2 and 3 are stored behind an append held between its claim and
// its store, for a moment or for long. The wait for three sees nothing
// meanwhile, yet keeps looking as it would at a live stream, since records
// are on their way; once the append stores, all three are visible at once,
// and the wait ends within the wake latency, not a whole slice later.
TEST(Waiting, AHeldAppendsStoreEndsTheWaitItUncovers) {
    for (std::int64_t heldFor : {std::int64_t{30}, 5 * kMs, 300 * kMs}) {
        PrivateQueue queue;
        ScriptedClock clock;
        PrivateQueue::Held held{};
        clock.at(10, [&] {
            held = queue.hold();
            queue.append();
            queue.append();
        });
        clock.at(10 + heldFor, [&] { held.store(); });
        EXPECT_EQ(waitForRecords(queue.get(), 3, 10 * 1000, clock), 3) << heldFor;
        EXPECT_LE(clock.now() - (10 + heldFor), WaitPacing::kLongestExpected) << heldFor;
        queue.takeAll();
    }
}

// An append whose thread stops between its claim and its store for good (a
// thread suspended or killed there) leaves a record on its way for ever. The
// waiter keeps a live stream's pace for a while, then backs off as it would
// on an idle stream: 100 s of such a wait take about the looks of a second
// at a live pace and of 100 s at the idle one, not 100 s of live looks.
TEST(Waiting, AnAppendThatNeverStoresLetsTheWaiterBackOff) {
    PrivateQueue queue;
    ScriptedClock clock;
    clock.at(10, [&] { queue.hold(); });
    constexpr int kSeconds = 100;
    EXPECT_EQ(waitForRecords(queue.get(), 1, kSeconds * 1000, clock), 0);
    const int live = static_cast<int>(1000 * kMs / WaitPacing::kShortest);
    const int idle = static_cast<int>(kSeconds * 1000 * kMs / WaitPacing::kLongest);
    EXPECT_LE(clock.sleeps(), live + idle + 250);
}

// Closed before the wait or while it goes on: the wait ends with nothing,
// after one sleep in the first case (a host that loops on waits while the
// process exits must not spin) and at its next look in the second.
TEST(Waiting, ACloseEndsTheWaitWithNothing) {
    {
        PrivateQueue queue;
        queue.get().close(&monotonicMilliseconds);
        ScriptedClock clock;
        EXPECT_EQ(waitForRecords(queue.get(), 1, -1, clock), 0);
        EXPECT_EQ(clock.sleeps(), 1);
        EXPECT_GT(clock.now(), 0);
    }
    {
        PrivateQueue queue;
        ScriptedClock clock;
        clock.at(20 * kMs, [&] { queue.get().close(&monotonicMilliseconds); });
        EXPECT_EQ(waitForRecords(queue.get(), 1, -1, clock), 0);
        EXPECT_LE(clock.now(), 20 * kMs + WaitPacing::kLongest);
    }
}

// More threads wait than there are cores, each for a different number of
// records, on the system's own clock: every one returns with its minimum.
TEST(Waiting, ManyWaitersAllReturnWithTheirMinimum) {
    test::drainQueue();
    constexpr int kWaiters = 12;
    std::atomic<int> satisfied{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        waiters.emplace_back([&, w] {
            SystemWaitClock clock;
            if (waitForRecords(recordQueue(), w + 1, -1, clock) >= w + 1) ++satisfied;
        });
    }
    test::PacketTree packet{{{1, 2, test::ramp(4)}}};
    for (int i = 0; i < kWaiters; ++i) StreamDataCallback(i, packet.get());
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(satisfied.load(), kWaiters);
    test::drainQueue();
}

}  // namespace
}  // namespace qss
