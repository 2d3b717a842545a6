// The queue and its spares on their own: what a reader does when an append
// is caught between its claim and its store, the spare claim, and the promise
// that a data source stops calling the heap once the spares cover its stream.
#include <gtest/gtest.h>
#include <pthread.h>
#include <quorlan/streaming_server.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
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
#include "sim_source.h"
#include "test_heap.h"

namespace qss {
namespace {

using test::PacketTree;
using test::TestHeap;
using ProcessQueue = test::QueueTest;

struct Read {
    int status = 0;
    int records = 0;
    int written = 0;
    std::vector<int> tags;
};

Read readUpTo(int count) {
    test::ReadArrays arrays(static_cast<std::size_t>(count) + 1, 1024);
    const int status = arrays.read(count, &monotonicMilliseconds, 1);
    return {status, arrays.records, arrays.written, arrays.tagsRead()};
}

QueueEntry* copyTagged(PacketTree& packet, int tag) {
    QueueEntry* record = nullptr;
    EXPECT_EQ(CopyStreamPacket(packet.get(), tag, record), 0);
    return record;
}

// An append whose thread stops between its claim and its store hides the
// records behind it, and nothing else: every reader's call returns at once
// with what is before it, and once it stores, everything arrives exactly
// once and in order.
TEST_F(ProcessQueue, AnAppendHeldBeforeItsStoreHoldsUpNoReader) {
    PacketTree packet({{1, 2, test::ramp(3)}});
    for (int tag : {1, 2}) StreamDataCallback(tag, packet.get());

    QueueEntry* held = copyTagged(packet, 3);
    test::RecordQueueProbe::Claim before = test::RecordQueueProbe::claim(recordQueue());
    ASSERT_NE(before, nullptr);
    for (int tag : {4, 5}) StreamDataCallback(tag, packet.get());

    EXPECT_EQ(GetBufferCount(), 2);
    EXPECT_EQ(GetBufferSampleCount(), 6);
    EXPECT_EQ(GetNextRecordSampleCount(), 3);
    Read first = readUpTo(10);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.tags, (std::vector<int>{1, 2}));
    EXPECT_EQ(first.written, 6);
    EXPECT_EQ(GetBufferCount(), 0);
    EXPECT_EQ(GetNextRecordSampleCount(), 0);
    EXPECT_EQ(readUpTo(10).records, 0);

    test::RecordQueueProbe::publish(before, held);
    EXPECT_EQ(GetBufferCount(), 3);
    EXPECT_EQ(readUpTo(10).tags, (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(GetBufferCount(), 0);
}

// The same with the very first position of a queue, and with the first of
// a segment, where the reader crosses from one segment to the next.
TEST(RecordQueue, AHeldFirstAppendHidesEverythingUntilItStores) {
    for (const Position before : {Position{0}, kSegmentSlots, 2 * kSegmentSlots - 1}) {
        SCOPED_TRACE(before);
        RecordQueue queue;
        std::vector<QueueEntry> records(before + 3);
        for (Position i = 0; i < before; ++i) {
            ASSERT_TRUE(queue.append(&records[i]));
            ASSERT_EQ(test::takeFront(queue), &records[i]);
            if (i % 64 == 0) queue.tendSegments();
        }
        test::RecordQueueProbe::Claim slot = test::RecordQueueProbe::claim(queue);
        ASSERT_TRUE(queue.append(&records[before + 1]));
        ASSERT_TRUE(queue.append(&records[before + 2]));
        EXPECT_EQ(queue.count(), 0);
        EXPECT_EQ(test::takeFront(queue), nullptr);
        test::RecordQueueProbe::publish(slot, &records[before]);
        EXPECT_EQ(queue.count(), 3);
        for (Position i = before; i < before + 3; ++i) EXPECT_EQ(test::takeFront(queue), &records[i]);
        queue.tendSegments();
        test::RecordQueueProbe::releaseSegmentsLeft(queue);
    }
}

// Unload with an append that never stores: it gives up after a bounded
// grace, frees the records on either side of it, which no append writes
// into, and leaves the append's record to the append, and its segment
// allocated for it to store into.
TEST(RecordQueue, CloseGivesUpOnAnAppendThatNeverStores) {
    TestHeap probe;
    PacketTree packet({{1, 2, test::ramp(40)}});
    RecordQueue queue;
    for (int tag : {1, 2}) ASSERT_TRUE(queue.append(copyTagged(packet, tag)));
    QueueEntry* held = copyTagged(packet, 3);
    test::RecordQueueProbe::Claim slot = test::RecordQueueProbe::claim(queue);
    ASSERT_TRUE(queue.append(copyTagged(packet, 4)));

    test::FakeClock hurried(0, 1000);  // a bounded wait ends at its first look
    queue.close(&test::FakeClock::now);
    EXPECT_EQ(probe.liveBlocks(), 1);  // the held append's record
    EXPECT_EQ(queue.count(), 0);
    QueueEntry* late = copyTagged(packet, 5);
    EXPECT_FALSE(queue.append(late));
    releaseEntry(late);

    // The append's thread comes back and stores: into memory still there.
    EXPECT_TRUE(test::RecordQueueProbe::publish(slot, held));
    releaseEntry(held);
    EXPECT_EQ(probe.liveBlocks(), 0);
}

// Positions wrap at 2^32, a few hours of a fast stream: across the wrap,
// and across a segment's end there, every record comes out once, in order,
// and the counts stay right.
TEST(RecordQueue, PositionsThatWrapKeepTheOrderAndTheCounts) {
    for (const Position start : {~Position{0} - 5, ~Position{0} - kSegmentSlots + 3}) {
        SCOPED_TRACE(start);
        RecordQueue queue;
        test::RecordQueueProbe::startAt(queue, start);
        std::vector<QueueEntry> records(3 * kSegmentSlots);
        for (std::size_t i = 0; i < records.size(); ++i) {
            records[i].sampleCount = i % 7;
            ASSERT_TRUE(queue.append(&records[i]));
        }
        std::uint64_t samples = 0;
        for (const QueueEntry& record : records) samples += record.sampleCount;
        EXPECT_EQ(queue.count(), static_cast<int>(records.size()));
        EXPECT_EQ(queue.sampleCount(), static_cast<int>(samples));
        for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_EQ(test::takeFront(queue), &records[i]) << i;
            if (i % 500 == 0) {
                queue.tendSegments();
                EXPECT_EQ(queue.count(), static_cast<int>(records.size() - i - 1));
            }
        }
        EXPECT_EQ(test::takeFront(queue), nullptr);
        EXPECT_EQ(queue.count(), 0);
        queue.tendSegments();
        test::RecordQueueProbe::releaseSegmentsLeft(queue);
    }
}

// What needs the readers' lock says so where locks are checked, as here.
TEST(RecordQueueDeathTest, TakingWithoutTheReadersLockIsCaught) {
    RecordQueue queue;
    Retired retired;
    EXPECT_DEATH(queue.take(
                     1, 1, [](const QueueEntry&) { return true; }, retired),
                 "ReadLock not held");
}

// A claim reads the ring's two positions at different moments. However they
// pair up, a `taken` at or past `kept` means there is nothing to take: a
// claim there would hand out a slot that was handed out long ago.
TEST(SpareRing, AClaimNeverPassesTheKeptPosition) {
    struct Case {
        std::uint64_t taken;
        std::uint64_t kept;
    };
    const Case cases[] = {
        {0, 0},
        {7, 7},
        {SpareRing::kSlots + 3, 3},  // a new `taken` with an old `kept`
        {~std::uint64_t{0} - 1, 5},
    };
    int spares[SpareRing::kSlots];
    for (const Case& c : cases) {
        SpareRing ring;
        // Every slot holds a spare handed out before: what a stale claim would get.
        for (int& spare : spares) ASSERT_TRUE(ring.keep(&spare));
        test::SpareRingProbe::resetPositions(ring, c.taken, c.kept);
        EXPECT_EQ(ring.take(), nullptr) << c.taken << " " << c.kept;
        EXPECT_EQ(ring.waiting(), 0u);
    }
}

TEST(SpareRing, HandsSparesOutOldestFirstAndHoldsNoMoreThanItsSlots) {
    SpareRing ring;
    constexpr auto kSlots = static_cast<std::size_t>(SpareRing::kSlots);
    std::vector<int> spares(kSlots + 1);
    for (std::size_t i = 0; i < kSlots; ++i) ASSERT_TRUE(ring.keep(&spares[i]));
    EXPECT_FALSE(ring.keep(&spares[kSlots]));
    EXPECT_EQ(ring.take(), &spares[0]);
    EXPECT_TRUE(ring.keep(&spares[kSlots]));  // wraps into the slot freed
    for (std::size_t i = 1; i <= kSlots; ++i) ASSERT_EQ(ring.take(), &spares[i]);
    EXPECT_EQ(ring.take(), nullptr);
    EXPECT_EQ(ring.takenCount(), SpareRing::kSlots + 1);
}

TEST(SizeClasses, EachRecordFitsItsClassAndWastesLittle) {
    for (std::size_t bytes : {std::size_t{1}, std::size_t{128}, std::size_t{129}, std::size_t{160},
                              std::size_t{161}, std::size_t{1000}, std::size_t{4096},
                              std::size_t{4097}, std::size_t{100000}, kLargestSpareBytes}) {
        const std::uint32_t c = sizeClassOf(bytes);
        ASSERT_LT(c, kSizeClasses) << bytes;
        EXPECT_GE(sizeClassBytes(c), bytes);
        if (c > 0) {
            EXPECT_LT(sizeClassBytes(c - 1), bytes) << bytes;
        }
    }
    EXPECT_EQ(sizeClassBytes(kSizeClasses - 1), kLargestSpareBytes);
    EXPECT_EQ(sizeClassOf(kLargestSpareBytes + 1), kNoSizeClass);
}

// The data source's thread stops calling the heap once the reader has seen
// the stream: whatever the packets' sizes, as long as the reader keeps up.
// Here the data source and the reader take turns on one thread, so every
// heap call between the two marks of a callback is the callback's.
struct StreamCase {
    const char* name;
    std::vector<sim::Shape> shapes;  // taken in turn, packet by packet
    int perRead;                     // packets between two reads
};

class SteadyStream : public testing::TestWithParam<StreamCase> {
protected:
    void SetUp() override { test::drainQueue(); }
    void TearDown() override { test::drainQueue(); }
};

TEST_P(SteadyStream, TheDataSourceMakesNoHeapCallOnceTheSparesCoverIt) {
    const StreamCase& stream = GetParam();
    TestHeap probe;
    std::vector<sim::Packet> packets;
    for (const sim::Shape& shape : stream.shapes) packets.emplace_back(shape);
    test::ReadArrays arrays(4096, 1 << 22);
    test::FakeClock clock;
    std::uint32_t sequence = 0;
    std::int64_t callbackHeapCalls = 0;
    std::uint64_t segmentsMade = 0;  // by the callbacks, for the queue
    constexpr int kWarmupReads = 300;  // a window of the pool's and more
    for (int round = 0; round < kWarmupReads + 400; ++round) {
        if (round == kWarmupReads) {
            callbackHeapCalls = 0;
            segmentsMade = test::RecordQueueProbe::segmentsMadeByAppends();
        }
        for (int i = 0; i < stream.perRead; ++i, ++sequence) {
            sim::Packet& packet = packets[sequence % packets.size()];
            packet.fill(0, sequence);
            const std::int64_t before = probe.allocations();
            ASSERT_EQ(StreamDataCallback(packet.tag(), packet.get()), 0);
            callbackHeapCalls += probe.allocations() - before;
        }
        clock.advance(1);  // a read every millisecond
        arrays.readAll(&test::FakeClock::now);
        ASSERT_EQ(arrays.records, stream.perRead);
    }
    EXPECT_EQ(callbackHeapCalls, 0);
    EXPECT_EQ(test::RecordQueueProbe::segmentsMadeByAppends(), segmentsMade);
    EXPECT_LE(test::SparePoolProbe::idleBytes(sparePool()), kSpareBudget);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SteadyStream,
    testing::Values(StreamCase{"VaryingFourBlocks", {{4, 64, 512}}, 50},
                    StreamCase{"FixedFourBy256", {{4, 256, 256}}, 50},
                    StreamCase{"AlternatingSmallAndLarge", {{1, 16, 16}, {8, 1024, 1024}}, 20},
                    // Records larger than a small class, which a fresh allocation faults in
                    // page by page.
                    StreamCase{"HalfMegabyteRecords", {{1, 1 << 17, 1 << 17}}, 1}),
    [](const testing::TestParamInfo<StreamCase>& named) { return named.param.name; });

// A class the stream has left gives its memory back to the heap, as the
// reader goes on reading.
TEST_F(ProcessQueue, SparesOfAClassTheStreamLeftGoBackToTheHeap) {
    sim::Packet small({1, 16, 16});
    sim::Packet other({2, 300, 300});
    small.fill(0, 0);
    other.fill(0, 0);
    QueueEntry* probeCopy = nullptr;
    ASSERT_EQ(CopyStreamPacket(small.get(), 0, probeCopy), 0);
    const std::uint32_t smallClass = probeCopy->sizeClass;
    releaseEntry(probeCopy);
    test::ReadArrays arrays(64, 1024);
    test::FakeClock clock;
    auto readAt = [&](std::int64_t millisecond) {
        clock.set(millisecond);
        arrays.readAll(&test::FakeClock::now);
    };
    std::int64_t ms = 1000000;
    for (int i = 0; i < 20; ++i, ++ms) {
        for (int p = 0; p < 50; ++p) StreamDataCallback(p, small.get());
        readAt(ms);
    }
    EXPECT_GE(test::SparePoolProbe::waiting(sparePool(), smallClass), 50u);
    // The stream moves to other packets for a minute of reads.
    for (int i = 0; i < 600; ++i, ms += 100) {
        for (int p = 0; p < 10; ++p) StreamDataCallback(p, other.get());
        readAt(ms);
    }

    EXPECT_EQ(test::SparePoolProbe::waiting(sparePool(), smallClass), 0u);
}

}  // namespace
}  // namespace qss

namespace qss {
namespace {

// A clock that only a pause moves on, a millisecond each; and, so that a
// close that never pauses still ends, a millisecond every 1,000 looks.
std::atomic<std::int64_t> pausedNow{0};
std::atomic<int> pausesTaken{0};
std::atomic<int> looks{0};
std::int64_t pausedClock() noexcept {
    if (++looks % 1000 == 0) ++pausedNow;
    return pausedNow.load();
}
void countedPause() noexcept {
    ++pausesTaken;
    ++pausedNow;
}

// A close that gives an unstored append its grace pauses meanwhile rather
// than spin: at real-time priority a spinning close would keep the append's
// thread off its core.
TEST(RecordQueueClose, TheGraceForAnUnstoredAppendIsPausedNotSpun) {
    // The close waits out its grace in pauses, then leaves the record to
    // its append.
    TestHeap probe;
    PacketTree packet({{1, 2, test::ramp(4)}});
    RecordQueue queue;
    ASSERT_TRUE(queue.append(copyTagged(packet, 1)));
    QueueEntry* held = copyTagged(packet, 2);
    test::RecordQueueProbe::Claim slot = test::RecordQueueProbe::claim(queue);
    pausesTaken = 0;
    looks = 0;
    queue.close({&pausedClock, &countedPause});
    EXPECT_EQ(pausesTaken.load(), RecordQueue::kCloseGraceMs);
    EXPECT_LT(looks.load(), 4 * RecordQueue::kCloseGraceMs + 4);
    test::RecordQueueProbe::publish(slot, held);
    releaseEntry(held);
    EXPECT_EQ(probe.liveBlocks(), 0);
}

// The spares' memory: one top-up adds at most kTopUpBytes of new spares,
// and all of them together stay within kSpareBudget, however large the demand.
TEST_F(ProcessQueue, SparesGrowByABoundedAmountPerReadWithinTheirBudget) {
    // What the documentation promises.
    EXPECT_EQ(kSpareBudget, std::size_t{sizeof(void*) >= 8 ? 128 : 32} << 20);
    SparePool& pool = sparePool();
    // A class of which one top-up can hold a few.
    const std::uint32_t large = sizeClassOf(SparePool::kTopUpBytes / 4);
    for (int i = 0; i < 1000; ++i)
        test::SparePoolProbe::noteHeapServed(pool, large);  // copies the heap served
    pool.plan(monotonicMilliseconds());
    pool.topUp();
    EXPECT_GT(test::SparePoolProbe::idleBytes(pool), 0u);
    EXPECT_LE(test::SparePoolProbe::idleBytes(pool), SparePool::kTopUpBytes);

    test::SparePoolProbe::drop(pool);
    sim::Packet big({1, 60000, 60000});  // 240 KB of samples
    big.fill(0, 0);
    const auto perRead = static_cast<int>(2 * kSpareBudget / (std::size_t{256} << 10));
    test::ReadArrays arrays(static_cast<std::size_t>(perRead));
    for (int i = 0; i < 5; ++i) {
        for (int p = 0; p < perRead; ++p) StreamDataCallback(p, big.get());
        arrays.readAll();
        EXPECT_LE(test::SparePoolProbe::idleBytes(pool), kSpareBudget);
    }
    EXPECT_GT(test::SparePoolProbe::idleBytes(pool), kSpareBudget / 2);
}

// The buffer limit: with no reader, packets beyond it are dropped whole and
// counted, what is queued stays within it and reads back in order, and
// lifting it brings back the unbounded queue.
TEST_F(ProcessQueue, ABufferLimitDropsTheNewestPacketsAndKeepsTheRest) {
    RecordQueue& queue = recordQueue();
    EXPECT_EQ(queue.limit().set(1), 0);
    EXPECT_EQ(queue.limit().set(-1), 1);
    sim::Packet packet({4, 4000, 4000});  // 64 KB of samples, 80 KiB allocations
    const int dropped = GetDroppedCount();
    for (std::uint32_t s = 0; s < 40; ++s) {
        packet.fill(0, s);
        ASSERT_EQ(StreamDataCallback(packet.tag(), packet.get()), 0);
    }
    const int queued = GetBufferCount();
    EXPECT_EQ(queued + GetDroppedCount() - dropped, 40);
    EXPECT_GT(queued, 0);
    std::size_t bytes = 0;
    std::vector<int> tags;
    while (const test::TakenRecord record = test::takeFront()) {
        bytes += sizeClassBytes(record->sizeClass);
        tags.push_back(record->tag);
    }
    EXPECT_LE(bytes, std::size_t{1} << 20);
    for (std::size_t i = 0; i < tags.size(); ++i)
        EXPECT_EQ(tags[i], sim::tagOf(0, static_cast<std::uint32_t>(i)));

    // Read, the queue takes packets again up to the limit; lifted, without end.
    packet.fill(0, 0);
    StreamDataCallback(packet.tag(), packet.get());
    EXPECT_EQ(GetBufferCount(), 1);
    EXPECT_EQ(queue.limit().set(0), 1);
    for (int i = 0; i < 40; ++i) StreamDataCallback(packet.tag(), packet.get());
    EXPECT_EQ(GetBufferCount(), 41);
    EXPECT_EQ(GetDroppedCount() - dropped, 40 - queued);
}

// A packet too big for the limit, tried again and again, never makes one
// that fits look over it: a charge that fails leaves the total untouched.
TEST(RecordQueue, AChargeThatFailsNeverRefusesOneThatFits) {
    RecordQueue queue;
    queue.limit().set(1);
    std::atomic<bool> done{false};
    std::thread tooBig([&] {
        std::size_t charged = 0;
        while (!done.load()) EXPECT_FALSE(queue.limit().charge(std::size_t{2} << 20, charged));
    });
    int refused = 0;
    for (int i = 0; i < 200000; ++i) {
        std::size_t charged = 0;
        if (!queue.limit().charge(128, charged)) {
            ++refused;
            continue;
        }
        queue.limit().discharge(charged);
    }
    done = true;
    tooBig.join();
    EXPECT_EQ(refused, 0);
}

// Data sources racing for the last bytes under a limit never take the queue
// over it together.
TEST_F(ProcessQueue, ConcurrentDataSourcesStayWithinTheLimit) {
    RecordQueue& queue = recordQueue();
    queue.limit().set(2);
    std::vector<std::thread> producers;
    for (std::uint32_t p = 0; p < 6; ++p) {
        producers.emplace_back([p] {
            sim::Packet packet({1, 100, 3000});
            for (std::uint32_t s = 0; s < 500; ++s) {
                packet.fill(p, s);
                StreamDataCallback(packet.tag(), packet.get());
            }
        });
    }
    for (auto& producer : producers) producer.join();
    std::size_t bytes = 0;
    while (const test::TakenRecord record = test::takeFront())
        bytes += sizeClassBytes(record->sizeClass);
    EXPECT_LE(bytes, std::size_t{2} << 20);
    EXPECT_GT(bytes, std::size_t{1} << 20);
    queue.limit().set(0);
}

}  // namespace
}  // namespace qss

namespace qss {
namespace {

// More data-source threads than cores, all on one core with the host's
// reader, which runs at real-time priority and waits for records between
// reads, as acquisition threads do. A reader that waited for a data source
// preempted between its claim and its store would hold the core, and that
// data source with it, for good: every record arriving, intact and in
// order, is the proof that none does.
TEST_F(ProcessQueue, ARealTimeReaderOnTheDataSourcesCoreTakesEveryRecord) {
    test::OnOneCore core;  // the threads below inherit it
    ASSERT_TRUE(core.pinned());

    constexpr std::uint32_t kProducers = 6;
    constexpr std::uint32_t kPackets = 3000;
    const sim::Shape shape{3, 0, 200};
    sim::Reader reader(shape, kProducers, 256);
    test::RealTimeThread host(10, [&](bool realTime) {
        if (!realTime) return;
        while (reader.checker.tally().records < kProducers * kPackets) {
            const int waiting = WaitForBufferCount(1, 10);
            if (waiting > 0) reader.readOnce(&ReadStreamingData, std::min(waiting, 256));
        }
    });
    {
        sim::SourceOptions options;
        options.producers = kProducers;
        options.shape = shape;
        options.packetsPerProducer = kPackets;
        options.timeCallbacks = false;
        sim::Source source(&StreamDataCallback, options);
        source.wait();
    }
    host.join();
    core.restore();
    if (!host.realTime()) GTEST_SKIP() << "no real-time priority here: " << host.whyNot();

    EXPECT_EQ(reader.badStatuses, 0u);
    EXPECT_EQ(reader.checker.tally().wrong, 0u);
    EXPECT_EQ(reader.checker.tally().duplicated, 0u);
    EXPECT_EQ(reader.checker.tally().outOfOrder, 0u);
    for (std::uint32_t p = 0; p < kProducers; ++p) EXPECT_EQ(reader.checker.lost(p, kPackets), 0u);
}

}  // namespace
}  // namespace qss
