/*
 * Packets, built by hand or sent by concurrent simulated sources, go through StreamDataCallback,
 * and the tests check what reaches the process's queue, what is counted as dropped and what stays
 * allocated. Drop counts are compared by difference, so no test depends on where the count starts.
 * Where heap calls matter, a TestHeap is set up before the first packet. The close test uses a
 * queue of its own and so does the callback's steps itself: copy, append, and release of a refused
 * record.
 */
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>

#include <memory>
#include <thread>
#include <vector>

#include "intake/data_callback.h"
#include "intake/packet_copy.h"
#include "packet_tree.h"
#include "probes.h"
#include "queue_fixture.h"
#include "sim_source.h"
#include "test_heap.h"

namespace qss {
namespace {

using test::PacketTree;
using test::TestHeap;
using IntakeTest = test::QueueTest;

using test::takeFront;

// One record is queued before StartServer is called, so a start that emptied the queue would show
// as a count of 0.
TEST_F(IntakeTest, StartServerHandsOutTheCallbackAndChangesNothing) {
    PacketTree packet({{1, 2, test::ramp(3)}});
    StreamDataCallback(5, packet.get());
    const std::intptr_t address = StartServer();
    EXPECT_NE(address, 0);
    EXPECT_EQ(StartServer(), address);
    EXPECT_EQ(GetBufferCount(), 1);

    // The address is used as a host would use it: cast back to the callback's type and called, it
    // must feed the same queue.
    auto callback = reinterpret_cast<StreamDataCallbackFunction>(address);
    EXPECT_EQ(callback(6, packet.get()), 0);
    EXPECT_EQ(GetBufferCount(), 2);
}

TEST_F(IntakeTest, QueuesOneRecordPerCallInOrder) {
    PacketTree packet({{1, 2, test::ramp(3)}});
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(StreamDataCallback(100 + n, packet.get()), 0);
        EXPECT_EQ(GetBufferCount(), n);
    }
    // The same packet twice gives independent records.
    std::vector<test::TakenRecord> records;
    // The handles stay in the vector, so no record is recycled while the later ones are taken and
    // compared.
    for (int n = 1; n <= 5; ++n) {
        records.push_back(takeFront());
        ASSERT_TRUE(records.back());
        EXPECT_EQ(records.back()->tag, 100 + n);
    }
    records[0]->packet()->blocks[0]->samples[0] = 42.0f;
    EXPECT_EQ(records[1]->packet()->blocks[0]->samples[0], 0.0f);
    EXPECT_EQ(GetBufferCount(), 0);
}

// A null packet leaves no record and is not counted as a drop, while a packet with no blocks is
// still a record, with its tag and a block count of 0.
TEST_F(IntakeTest, NullAndEmptyPackets) {
    const int droppedBefore = GetDroppedCount();
    EXPECT_EQ(StreamDataCallback(1, nullptr), 0);
    EXPECT_EQ(GetBufferCount(), 0);
    EXPECT_EQ(GetDroppedCount(), droppedBefore);

    PacketTree empty({});
    EXPECT_EQ(StreamDataCallback(2, empty.get()), 0);
    const test::TakenRecord record = takeFront();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tag, 2);
    EXPECT_EQ(record->packet()->blockCount, 0u);
}

// A copy is one allocation, small or too large for any spare: failing it
// drops the packet whole, counted, with nothing leaked.
TEST_F(IntakeTest, FailingAnyAllocationDropsThePacketAndCountsIt) {
    // This many samples fill the largest spare by themselves, so the nine in the large packet's
    // other ramp push its copy past it.
    const auto big = static_cast<std::size_t>(kLargestSpareBytes / sizeof(float));
    PacketTree small({{1, 2, test::ramp(5)}, {3, 4, test::ramp(9)}, {5, 6, {}}});
    PacketTree large(
        {{1, 2, test::ramp(big)}, {0, 0, {}, true}, {3, 4, test::ramp(9)}, {5, 6, {}}});
    for (PacketTree* packet : {&small, &large}) {
        TestHeap probe;
        StreamDataCallback(7, packet->get());
        const std::int64_t needed = probe.allocations();
        // Draining drops the spares too; a spare left here could serve the next copy, which would
        // then make no allocation to fail.
        test::drainQueue();
        EXPECT_EQ(needed, 1);

        for (std::int64_t k = 1; k <= needed; ++k) {
            const int drops = GetDroppedCount();
            probe.failAllocation(k);
            EXPECT_EQ(StreamDataCallback(7, packet->get()), 0);
            EXPECT_EQ(GetDroppedCount(), drops + 1) << "k=" << k;
            EXPECT_EQ(GetBufferCount(), 0) << "k=" << k;
            EXPECT_EQ(probe.liveBlocks(), 0) << "k=" << k;

            // With the schedule cleared, the same packet must be queued: a failed copy leaves the
            // intake working.
            probe.failAllocation(TestHeap::kNever);
            StreamDataCallback(8, packet->get());
            EXPECT_EQ(GetBufferCount(), 1) << "k=" << k;
            test::drainQueue();
        }
    }
}

// Four data sources calling in at once, 2,000 packets each.
constexpr std::uint32_t kProducers = 4;
constexpr std::uint32_t kPackets = 2000;
sim::SourceOptions sendFromConcurrentSources() {
    sim::SourceOptions options;
    options.producers = kProducers;
    options.shape = {3, 0, 40};
    options.packetsPerProducer = kPackets;
    options.timeCallbacks = false;
    // The callers compare exact counts next, so every source has to finish before this returns.
    sim::Source(&StreamDataCallback, options).wait();
    return options;
}

// Takes every queued record into the checker: each must be whole, taken
// once, and in its source's order.
void takeAllInto(sim::RecordChecker& checker) {
    // Each handle goes at the end of its pass and recycles its record, so the checker must be done
    // with the packet by then.
    while (const test::TakenRecord record = takeFront()) {
        checker.checkPacket(record->tag, *record->packet());
    }
    EXPECT_EQ(checker.tally().wrong, 0u);
    EXPECT_EQ(checker.tally().duplicated, 0u);
    EXPECT_EQ(checker.tally().outOfOrder, 0u);
}

TEST_F(IntakeTest, ConcurrentCallersEachGetTheirRecords) {
    const sim::SourceOptions options = sendFromConcurrentSources();
    ASSERT_EQ(GetBufferCount(), static_cast<int>(kProducers * kPackets));
    sim::RecordChecker checker(options.shape, kProducers);
    takeAllInto(checker);
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        EXPECT_EQ(checker.next(p), kPackets) << p;
        EXPECT_EQ(checker.lost(p, kPackets), 0u) << p;
    }
}

// Allocations failing now and then while several data sources call in:
// each failure drops its own packet, counted once, and every other packet
// is queued whole and in its source's order.
TEST_F(IntakeTest, AllocationsFailingUnderConcurrentCallersDropOnlyTheirPackets) {
    TestHeap probe;
    // Calls 5, 12, 19 and so on fail. At one allocation a packet, 8,000 calls give 1,143 failures,
    // the last at call 7,999, so the limit of 2,000 is not reached.
    probe.failAllocations({5, 7, kPackets});
    const int dropsBefore = GetDroppedCount();
    const sim::SourceOptions options = sendFromConcurrentSources();
    const std::int64_t failed = probe.failed();
    ASSERT_GT(failed, 100);
    EXPECT_EQ(GetDroppedCount() - dropsBefore, failed);
    EXPECT_EQ(GetBufferCount(), static_cast<std::int64_t>(kProducers * kPackets) - failed);
    // One live block per queued record: the dropped packets left nothing behind.
    EXPECT_EQ(probe.liveBlocks(), GetBufferCount());
    sim::RecordChecker checker(options.shape, kProducers);
    takeAllInto(checker);
    // The gaps the checker finds in the sources' sequences must add up to the failures, so no
    // packet vanished uncounted.
    std::uint64_t lost = 0;
    for (std::uint32_t p = 0; p < kProducers; ++p) lost += checker.lost(p, kPackets);
    EXPECT_EQ(lost, static_cast<std::uint64_t>(failed));
}

// Closing, as unload does: everything queued is freed, and a data source that
// is still calling in afterwards is turned away without a leak.
TEST(RecordQueue, CloseFreesWhatIsQueuedAndRefusesLaterAppends) {
    // Declared before the queue, the probe outlives it and also sees what the queue's destructor
    // frees.
    TestHeap probe;
    const auto big = static_cast<std::size_t>(kLargestSpareBytes / sizeof(float));
    PacketTree packet({{1, 2, test::ramp(5)}, {3, 4, test::ramp(2)}});
    PacketTree large({{1, 2, test::ramp(big + 1)}});
    RecordQueue queue;
    for (int i = 0; i < 300; ++i) {
        QueueEntry* record = nullptr;
        ASSERT_EQ(CopyStreamPacket(i % 50 ? packet.get() : large.get(), i, record), 0);
        ASSERT_TRUE(queue.append(record));
    }
    EXPECT_EQ(queue.count(), 300);
    // The large packet goes in at 0, 50, 100, 150, 200 and 250, six times; the other 294 records
    // hold 5 + 2 = 7 samples each.
    EXPECT_EQ(queue.sampleCount(), 294 * 7 + 6 * static_cast<int>(big + 1));
    queue.close(&monotonicMilliseconds);
    EXPECT_EQ(probe.liveBlocks(), 0);
    EXPECT_EQ(queue.count(), 0);
    EXPECT_EQ(queue.sampleCount(), 0);

    QueueEntry* late = nullptr;
    ASSERT_EQ(CopyStreamPacket(packet.get(), 1, late), 0);
    // A refused record still belongs to the caller, who must release it.
    EXPECT_FALSE(queue.append(late));
    releaseEntry(late);
    EXPECT_EQ(test::takeFront(queue), nullptr);
    EXPECT_EQ(probe.liveBlocks(), 0);
}

}  // namespace
}  // namespace qss
