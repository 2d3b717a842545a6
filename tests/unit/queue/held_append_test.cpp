// An append stopped between its swap and its link, from every side: what the
// readers' calls return meanwhile, what arrives once it links, a real-time
// reader sharing a core with more data sources than there are cores, and
// unload ending waits that nothing else would end.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "intake/data_callback.h"
#include "intake/packet_copy.h"
#include "fake_clock.h"
#include "one_core.h"
#include "packet_tree.h"
#include "probes.h"
#include "queue_fixture.h"
#include "read_arrays.h"
#include "wait_clocks.h"

namespace qss {
namespace {

std::vector<int> readTags(int upTo) {
    test::ReadArrays arrays(static_cast<std::size_t>(upTo));
    arrays.readAll();
    return arrays.tagsRead();
}

std::vector<int> readEverything() {
    std::vector<int> all;
    for (std::vector<int> some = readTags(64); !some.empty(); some = readTags(64)) {
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

class HeldAppend : public test::QueueTest {
protected:
    test::PacketTree packet_{{{1, 2, test::ramp(3)}}};
};

// Records 1 and 2 are linked, 3 is swapped in and not linked, 4 and 5 are
// linked behind it. Whatever a reader asks meanwhile, it gets 1 and 2 at
// most, and returns; once 3 links, the rest arrives, each record once and
// in order.
TEST_F(HeldAppend, EveryReaderCallReturnsWithWhatIsBeforeIt) {
    struct Case {
        const char* name;
        // Runs the call and returns how many records it saw.
        std::function<int(std::vector<int>& read)> call;
    };
    const Case cases[] = {
        {"count", [](std::vector<int>&) { return recordQueue().count(); }},
        {"bounded wait for all",
         [](std::vector<int>&) {
             test::LeapingWaitClock clock;
             return waitForRecords(recordQueue(), 5, 1000, clock);
         }},
        {"read all",
         [](std::vector<int>& read) {
             read = readTags(10);
             return static_cast<int>(read.size());
         }},
        {"read one at a time",
         [](std::vector<int>& read) {
             for (std::vector<int> one = readTags(1); !one.empty(); one = readTags(1)) {
                 read.push_back(one[0]);
             }
             return static_cast<int>(read.size());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int tag : {1, 2}) ASSERT_EQ(StreamDataCallback(tag, packet_.get()), 0);
        QueueEntry* held = nullptr;
        ASSERT_EQ(CopyStreamPacket(packet_.get(), 3, held), 0);
        QueueEntry* linkFrom = test::RecordQueueProbe::swapIn(recordQueue(), held);
        ASSERT_NE(linkFrom, nullptr);
        for (int tag : {4, 5}) ASSERT_EQ(StreamDataCallback(tag, packet_.get()), 0);

        std::vector<int> read;
        EXPECT_EQ(c.call(read), 2);
        // What a read took is gone; the rest of what is before the append
        // is still counted, and nothing behind it.
        EXPECT_EQ(recordQueue().count(), 2 - static_cast<int>(read.size()));

        test::RecordQueueProbe::link(linkFrom, held);
        const std::vector<int> rest = readEverything();
        read.insert(read.end(), rest.begin(), rest.end());
        EXPECT_EQ(read, (std::vector<int>{1, 2, 3, 4, 5}));
        EXPECT_EQ(recordQueue().count(), 0);
    }
}

// Unload while an append is held: the close gives it its grace on the
// clock it is handed, which here passes at once, and returns; a wait after
// it ends with nothing.
TEST(HeldAppendAtClose, CloseReturnsAndLeavesTheHeldRecordAlone) {
    RecordQueue queue;
    QueueEntry records[4];
    ASSERT_TRUE(queue.append(&records[0]));
    QueueEntry* linkFrom = test::RecordQueueProbe::swapIn(queue, &records[1]);
    ASSERT_EQ(linkFrom, &records[0]);
    ASSERT_TRUE(queue.append(&records[2]));
    test::FakeClock leaping(0, 10000);  // a deadline passes at the first look after the start
    queue.close(&test::FakeClock::now);
    EXPECT_EQ(queue.count(), 0);
    EXPECT_FALSE(queue.append(&records[3]));
    test::LeapingWaitClock clock;
    EXPECT_EQ(waitForRecords(queue, 1, 1000, clock), 0);
    // The held append comes back and writes into memory the close left.
    test::RecordQueueProbe::link(linkFrom, &records[1]);
    EXPECT_EQ(records[0].next.load(), &records[1]);
}

// Everyone on one core: a reader at real-time priority and more data
// sources than the machine has cores, one of them stopped between its swap
// and its link before the rest start. The reader must keep returning while
// nothing is visible, or the thread that holds the append never gets the
// core back to link; afterwards every record arrives once, the held one
// first, and each source's records in the order it sent them.
TEST_F(HeldAppend, ARealTimeReaderOnOneCoreGetsEveryRecordOnceInOrder) {
    test::OnOneCore core;  // inherited by the threads below
    ASSERT_TRUE(core.pinned());

    constexpr int kSources = 5;
    constexpr int kPerSource = 2000;
    constexpr int kHeldTag = -7;
    constexpr int kTotal = kSources * kPerSource + 1;

    QueueEntry* held = nullptr;
    ASSERT_EQ(CopyStreamPacket(packet_.get(), kHeldTag, held), 0);
    QueueEntry* linkFrom = test::RecordQueueProbe::swapIn(recordQueue(), held);
    ASSERT_NE(linkFrom, nullptr);

    std::atomic<int> reads{0};
    std::atomic<int> taken{0};
    std::vector<int> got;
    got.reserve(kTotal);
    test::RealTimeThread reader(20, [&](bool) {
        while (static_cast<int>(got.size()) < kTotal) {
            SystemWaitClock clock;
            const int waiting = waitForRecords(recordQueue(), 1, 5, clock);
            const std::vector<int> some = readTags(std::min(std::max(waiting, 1), 256));
            got.insert(got.end(), some.begin(), some.end());
            taken.store(static_cast<int>(got.size()), std::memory_order_relaxed);
            reads.fetch_add(1, std::memory_order_release);
        }
    });
    std::vector<std::thread> sources;
    for (int s = 0; s < kSources; ++s) {
        sources.emplace_back([&, s] {
            for (int i = 0; i < kPerSource; ++i)
                StreamDataCallback(s * kPerSource + i, packet_.get());
        });
    }
    for (auto& source : sources) source.join();
    // The reader has come back at least once with everything hidden.
    while (reads.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    EXPECT_EQ(taken.load(), 0);
    test::RecordQueueProbe::link(linkFrom, held);
    reader.join();
    core.restore();

    ASSERT_EQ(static_cast<int>(got.size()), kTotal);
    EXPECT_EQ(got.front(), kHeldTag);
    std::vector<int> next(kSources, 0);
    int wrong = 0;
    for (std::size_t i = 1; i < got.size(); ++i) {
        const int source = got[i] / kPerSource;
        if (got[i] < 0 || source >= kSources || got[i] % kPerSource != next[source]) {
            ++wrong;
            continue;
        }
        ++next[source];
    }
    EXPECT_EQ(wrong, 0);
    for (int s = 0; s < kSources; ++s) EXPECT_EQ(next[s], kPerSource) << "source " << s;
    if (!reader.realTime())
        std::printf("(the reader ran without real-time priority: %s)\n", reader.whyNot());
}

// Unload against waits without a time limit, on the system's clock, while
// an append is held: whether the close lands before a wait begins, while it
// looks or while it sleeps, every waiter returns with nothing.
TEST(HeldAppendAtClose, CloseEndsAWaitWhereverItIs) {
    constexpr int kRounds = 100;
    constexpr int kWaiters = 3;
    test::FakeClock leaping(0, 10000);  // the close gives up on the held append at once
    int ended = 0;
    for (int round = 0; round < kRounds; ++round) {
        RecordQueue queue;
        QueueEntry records[2];
        ASSERT_TRUE(queue.append(&records[0]));
        QueueEntry* linkFrom =
            test::RecordQueueProbe::swapIn(queue, &records[1]);  // held through the close
        std::atomic<bool> go{false};
        std::atomic<int> nothing{0};
        std::vector<std::thread> waiters;
        for (int w = 0; w < kWaiters; ++w) {
            waiters.emplace_back([&] {
                while (!go.load(std::memory_order_acquire)) {
                }
                SystemWaitClock clock;
                if (waitForRecords(queue, 5, -1, clock) == 0) ++nothing;
            });
        }
        go.store(true, std::memory_order_release);
        for (int spin = 0; spin < round % 50; ++spin) std::this_thread::yield();
        queue.close(&test::FakeClock::now);
        for (auto& waiter : waiters) waiter.join();
        ended += nothing.load() == kWaiters;
        test::RecordQueueProbe::link(linkFrom, &records[1]);
    }
    EXPECT_EQ(ended, kRounds);
}

}  // namespace
}  // namespace qss
