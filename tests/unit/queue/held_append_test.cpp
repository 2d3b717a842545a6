// An append stopped between its claim and its store, from every side: what
// the readers' calls return meanwhile, what arrives once it stores, a real-time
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
#include "test_heap.h"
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

// Records 1 and 2 are stored, 3 has claimed its slot and not stored, 4 and
// 5 are stored behind it. Whatever a reader asks meanwhile, it gets 1 and 2
// at most, and returns; once 3 stores, the rest arrives, each record once
// and in order.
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
        test::RecordQueueProbe::Claim slot = test::RecordQueueProbe::claim(recordQueue());
        ASSERT_NE(slot, nullptr);
        for (int tag : {4, 5}) ASSERT_EQ(StreamDataCallback(tag, packet_.get()), 0);

        std::vector<int> read;
        EXPECT_EQ(c.call(read), 2);
        // What a read took is gone; the rest of what is before the append
        // is still counted, and nothing behind it.
        EXPECT_EQ(recordQueue().count(), 2 - static_cast<int>(read.size()));

        test::RecordQueueProbe::publish(slot, held);
        const std::vector<int> rest = readEverything();
        read.insert(read.end(), rest.begin(), rest.end());
        EXPECT_EQ(read, (std::vector<int>{1, 2, 3, 4, 5}));
        EXPECT_EQ(recordQueue().count(), 0);
    }
}

// Unload while an append is held: the close gives it its grace on the
// clock it is handed, which here passes at once, and returns, having freed
// the records on either side of it and not the held one, which is still its
// append's; a wait after it ends with nothing, and a later append is
// refused. The held append then stores into memory the close left: its
// segment (from the heap: the queue's first is full) stays allocated.
TEST(HeldAppendAtClose, CloseReturnsAndLeavesTheHeldRecordAlone) {
    test::TestHeap probe(test::TestHeap::kPoison);
    test::PacketTree packet({{1, 2, test::ramp(3)}});
    RecordQueue queue;
    auto copy = [&](int tag) {
        QueueEntry* record = nullptr;
        EXPECT_EQ(CopyStreamPacket(packet.get(), tag, record), 0);
        return record;
    };
    constexpr int kBefore = static_cast<int>(kSegmentSlots) + 10;
    for (int tag = 0; tag < kBefore; ++tag) ASSERT_TRUE(queue.append(copy(tag)));
    QueueEntry* held = copy(-1);
    test::RecordQueueProbe::Claim slot = test::RecordQueueProbe::claim(queue);
    ASSERT_NE(slot, nullptr);
    const std::int64_t segmentsBefore = test::RecordQueueProbe::segmentsLive();
    ASSERT_TRUE(queue.append(copy(-2)));
    test::FakeClock leaping(0, 10000);  // a deadline passes at the first look after the start
    queue.close(&test::FakeClock::now);
    EXPECT_EQ(probe.liveBlocks(), 1);
    EXPECT_FALSE(probe.freed(held));
    EXPECT_EQ(queue.count(), 0);
    QueueEntry* late = copy(-3);
    EXPECT_FALSE(queue.append(late));
    releaseEntry(late);
    test::LeapingWaitClock clock;
    EXPECT_EQ(waitForRecords(queue, 1, 1000, clock), 0);
    EXPECT_TRUE(test::RecordQueueProbe::publish(slot, held));
    releaseEntry(held);
    EXPECT_EQ(test::RecordQueueProbe::segmentsLive(), segmentsBefore);
    test::RecordQueueProbe::releaseSegmentsLeft(queue);
    EXPECT_EQ(probe.liveBlocks(), 0);
    EXPECT_EQ(test::RecordQueueProbe::segmentsLive(), segmentsBefore - 1);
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
    test::RecordQueueProbe::Claim slot = test::RecordQueueProbe::claim(recordQueue());
    ASSERT_NE(slot, nullptr);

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
    test::RecordQueueProbe::publish(slot, held);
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
    test::PacketTree packet({{1, 2, test::ramp(3)}});
    int ended = 0;
    for (int round = 0; round < kRounds; ++round) {
        RecordQueue queue;
        QueueEntry* records[2] = {nullptr, nullptr};
        for (QueueEntry*& record : records) ASSERT_EQ(CopyStreamPacket(packet.get(), 0, record), 0);
        ASSERT_TRUE(queue.append(records[0]));
        test::RecordQueueProbe::Claim slot = test::RecordQueueProbe::claim(queue);  // held through the close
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
        test::RecordQueueProbe::publish(slot, records[1]);
        releaseEntry(records[1]);  // the close is over: the record is the test's
    }
    EXPECT_EQ(ended, kRounds);
}

}  // namespace
}  // namespace qss
