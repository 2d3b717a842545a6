/*
 * Feeds packets to the data callback and checks what lands in the record queue: tags, order,
 * independence of the copies, drop counting and concurrent producers. The fixture's tests share
 * one queue and one drop counter, so drops are compared with a reading taken earlier in the test.
 * A record travels from StreamDataCallback into the queue and out through takeFront, after which
 * the test owns the packet and frees it with FreeStreamPacket. The last test builds a queue of its
 * own to see what its destruction frees.
 */
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>

#include <thread>
#include <vector>

#include "heap_probe.h"
#include "intake/data_callback.h"
#include "intake/packet_copy.h"
#include "packet_tree.h"
#include "queue_fixture.h"
#include "sim_source.h"

namespace qss {
namespace {

using test::HeapProbe;
using test::PacketTree;
using IntakeTest = test::QueueTest;

// Takes the front record out of the queue, leaving its copy to the caller.
QueueEntry takeFront() {
    QueueEntry entry{};
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_TRUE(recordQueue().front(entry));
    recordQueue().removeFront(entry);
    return entry;
}

TEST_F(IntakeTest, StartServerHandsOutTheCallbackAndChangesNothing) {
    // One record is queued before StartServer runs, so a count still at 1 after two calls shows
    // that neither call cleared the queue or added to it.
    PacketTree packet({{1, 2, test::ramp(3)}});
    StreamDataCallback(5, packet.get());
    const std::intptr_t address = StartServer();
    EXPECT_NE(address, 0);
    EXPECT_EQ(StartServer(), address);
    EXPECT_EQ(GetBufferCount(), 1);

    // The address comes back as an integer; calling through it raises the count from 1 to 2, so it
    // feeds the same queue as the direct call.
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
    std::vector<StreamPacket*> copies;
    for (int n = 1; n <= 5; ++n) {
        const QueueEntry entry = takeFront();
        EXPECT_EQ(entry.tag, 100 + n);
        // Earlier copies stay allocated until the end of the test: freeing one here would let the
        // heap reuse its address and fail this check for a sound copy.
        for (StreamPacket* earlier : copies) EXPECT_NE(earlier, entry.packet);
        copies.push_back(entry.packet);
    }
    // Differing packet pointers don't prove that the sample arrays differ, so a write through one
    // copy is looked for in another.
    copies[0]->blocks[0]->samples[0] = 42.0f;
    EXPECT_EQ(copies[1]->blocks[0]->samples[0], 0.0f);
    for (StreamPacket* copy : copies) FreeStreamPacket(copy);
    EXPECT_EQ(GetBufferCount(), 0);
}

TEST_F(IntakeTest, NullAndEmptyPackets) {
    const int droppedBefore = GetDroppedCount();
    EXPECT_EQ(StreamDataCallback(1, nullptr), 0);
    EXPECT_EQ(GetBufferCount(), 0);
    EXPECT_EQ(GetDroppedCount(), droppedBefore);

    // Unlike a null packet, one with no blocks still makes a record, and its tag reaches the
    // reader.
    PacketTree empty({});
    EXPECT_EQ(StreamDataCallback(2, empty.get()), 0);
    const QueueEntry entry = takeFront();
    EXPECT_EQ(entry.tag, 2);
    EXPECT_EQ(entry.packet->blockCount, 0u);
    FreeStreamPacket(entry.packet);
}

TEST_F(IntakeTest, FailingAnyAllocationDropsThePacketAndCountsIt) {
    PacketTree packet({{1, 2, test::ramp(5)}, {3, 4, test::ramp(9)}, {5, 6, {}}});
    HeapProbe probe;
    // The probe already counts here, so the header's allocation is included in copyAllocations
    // along with those CopyStreamPacket makes.
    auto* header = static_cast<StreamPacket*>(heap::allocate(sizeof(StreamPacket)));
    CopyStreamPacket(packet.get(), header);
    const std::int64_t copyAllocations = probe.allocations();
    FreeStreamPacket(header);

    // The k-th allocation for k up to copyAllocations belongs to the copy; the
    // next one is the queue growing, which only some appends need, so that
    // case takes as many packets as it needs to come up.
    for (std::int64_t k = 1; k <= copyAllocations + 1; ++k) {
        bool dropped = false;
        for (int attempt = 0; attempt < 1000 && !dropped; ++attempt) {
            // Read afresh on each attempt, since an attempt that drops nothing leaves one more
            // record queued and its blocks live.
            const int queued = GetBufferCount();
            const int drops = GetDroppedCount();
            const std::int64_t live = probe.liveBlocks();
            probe.failAllocation(k);
            EXPECT_EQ(StreamDataCallback(7, packet.get()), 0);
            dropped = GetDroppedCount() != drops;
            if (dropped) {
                EXPECT_EQ(GetDroppedCount(), drops + 1) << "k=" << k;
                EXPECT_EQ(GetBufferCount(), queued) << "k=" << k;
                // Whatever was allocated before the failure must be freed again: with k=3, the two
                // blocks already made.
                EXPECT_EQ(probe.liveBlocks(), live) << "k=" << k;
            }
        }
        EXPECT_TRUE(dropped) << "no packet dropped when allocation " << k << " failed";

        // With failures switched off, the next packet must queue normally, so a drop leaves the
        // queue usable.
        probe.failAllocation(HeapProbe::kNever);
        const int queued = GetBufferCount();
        StreamDataCallback(8, packet.get());
        EXPECT_EQ(GetBufferCount(), queued + 1) << "k=" << k;
    }
}

TEST_F(IntakeTest, ConcurrentCallersEachGetTheirRecords) {
    constexpr std::uint32_t kProducers = 4;
    constexpr std::uint32_t kPackets = 2000;
    const sim::Shape shape{3, 0, 40};
    std::vector<std::thread> producers;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, &shape] {
            // Each thread refills its one packet between calls, so a record still sharing memory
            // with its source would show a later packet's values below.
            sim::Packet packet(shape);
            for (std::uint32_t s = 0; s < kPackets; ++s) {
                packet.fill(p, s);
                StreamDataCallback(packet.tag(), packet.get());
            }
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_EQ(GetBufferCount(), static_cast<int>(kProducers * kPackets));

    std::vector<std::uint32_t> next(kProducers, 0);
    while (GetBufferCount() > 0) {
        const QueueEntry entry = takeFront();
        const std::uint32_t p = sim::producerOfTag(entry.tag);
        ASSERT_LT(p, kProducers);
        // Producers may interleave freely, but each one's records must keep their order: a lost,
        // repeated or swapped record makes the tag differ from the expected sequence number.
        const std::uint32_t s = next[p]++;
        ASSERT_EQ(entry.tag, sim::tagOf(p, s));
        const StreamPacket& copy = *entry.packet;
        ASSERT_EQ(copy.blockCount, shape.blocks);
        for (std::uint32_t b = 0; b < shape.blocks; ++b) {
            const StreamBlock& block = *copy.blocks[b];
            ASSERT_EQ(block.headerB, sim::headerBOf(p, s));
            ASSERT_EQ(block.sampleCount, sim::samplesInBlock(shape, p, s, b));
            for (std::uint32_t i = 0; i < block.sampleCount; ++i) {
                ASSERT_EQ(block.samples[i], sim::sampleValue(p, s, b, i));
            }
        }
        FreeStreamPacket(entry.packet);
    }
    for (std::uint32_t count : next) EXPECT_EQ(count, kPackets);
}

TEST(RecordQueue, FreesTheCopiesStillQueuedWhenReleased) {
    HeapProbe probe;
    PacketTree packet({{1, 2, test::ramp(5)}, {3, 4, test::ramp(2)}});
    {
        // The inner scope destroys the queue before the live blocks are counted.
        RecordQueue queue;
        for (int i = 0; i < 300; ++i) {  // several chunks of the deque
            auto* copy = static_cast<StreamPacket*>(heap::allocate(sizeof(StreamPacket)));
            ASSERT_EQ(CopyStreamPacket(packet.get(), copy), 0);
            ASSERT_TRUE(queue.append({copy, i}));
        }
        EXPECT_EQ(queue.count(), 300);
        // Each packet holds 5 + 2 = 7 samples, so 300 of them make 2,100.
        EXPECT_EQ(queue.sampleCount(), 300 * 7);
    }
    EXPECT_EQ(probe.liveBlocks(), 0);
}

}  // namespace
}  // namespace qss
