// Unload against data sources that are still calling in: the close frees
// what it saw queued and no record a reader took; segments stay while an
// append it gave up on may still reach them; nothing is charged or counted
// once the queue is closed.
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "case_name.h"
#include "fake_clock.h"
#include "intake/data_callback.h"
#include "intake/packet_copy.h"
#include "packet_tree.h"
#include "platform/platform.h"
#include "probes.h"
#include "queue_fixture.h"
#include "test_heap.h"

namespace qss {
namespace {

using test::PacketTree;

// A queue of the test's own, on a counting heap, and every record copied
// for it, oldest first.
struct OwnQueue {
    test::TestHeap heap;
    PacketTree packet{{{1, 2, test::ramp(8)}}};
    RecordQueue queue;
    std::vector<QueueEntry*> records;

    // The next record, not appended yet.
    QueueEntry* copy() {
        QueueEntry* record = nullptr;
        EXPECT_EQ(CopyStreamPacket(packet.get(), static_cast<int>(records.size()), record), 0);
        records.push_back(record);
        return record;
    }
    void append(int count) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(queue.append(copy()));
    }
    // Takes `count` records, as reads do, list by list: they are the
    // caller's.
    void take(int count, std::vector<QueueEntry*>& taken) {
        while (count > 0) {
            Retired retired;
            LockGuard reading(ReadLock);
            const RecordQueue::Batch batch = queue.take(
                count, ~std::uint64_t{0}, [](const QueueEntry&) { return true; }, retired);
            ASSERT_GT(batch.count, 0);
            taken.insert(taken.end(), retired.records, retired.records + retired.count);
            count -= batch.count;
        }
    }
    // Segments made since the queue was, and not freed.
    std::int64_t segments() const {
        return test::RecordQueueProbe::segmentsLive() - segmentsBefore;
    }
    const std::int64_t segmentsBefore = test::RecordQueueProbe::segmentsLive();
};

// The append the clock lets store, and when: the close's first look at the
// clock sets its grace, and at its next look the grace is over. That look
// comes when the close has just found a slot empty: the held append stores
// right then, between the close's look at its slot and its look at the
// clock, as it does when the close loses its core between the two. The
// close must look at the slot again before it gives up on the append.
std::atomic<test::RecordQueueProbe::Claim> heldSlot{nullptr};
std::atomic<QueueEntry*> heldRecord{nullptr};
std::atomic<int> looks{0};
std::int64_t clockThatStoresAtTheGraceEnd() noexcept {
    if (looks.fetch_add(1) == 0) return 0;
    if (QueueEntry* record = heldRecord.exchange(nullptr))
        test::RecordQueueProbe::publish(heldSlot.load(), record);
    return std::int64_t{1} << 40;
}

struct HeldAtClose {
    const char* name;
    int stored;  // records appended before the held one
    int read;    // of those, taken by a reader before the close: the reader's
    bool hold;   // whether an append is held between its claim and its store
    bool storesAtTheGraceEnd;
    int behind;  // records appended behind the held one
};

class CloseWithAHeldAppend : public testing::TestWithParam<HeldAtClose> {};

TEST_P(CloseWithAHeldAppend, FreesWhatWasQueuedAndLeavesTheSegmentsToTheHeldAppend) {
    const HeldAtClose& c = GetParam();
    OwnQueue own;
    own.append(c.stored);
    std::vector<QueueEntry*> taken;
    own.take(c.read, taken);
    looks = 0;
    heldRecord = nullptr;
    QueueEntry* held = nullptr;
    test::RecordQueueProbe::Claim slot = nullptr;
    if (c.hold) {
        held = own.copy();
        slot = test::RecordQueueProbe::claim(own.queue);
        ASSERT_NE(slot, nullptr);
        heldSlot = slot;
        if (c.storesAtTheGraceEnd) heldRecord = held;
    }
    own.append(c.behind);
    if (HasFatalFailure()) return;
    const std::int64_t segments = own.segments();

    own.queue.close(&clockThatStoresAtTheGraceEnd);
    EXPECT_EQ(heldRecord.load(), nullptr) << "the held append stored during the close";
    EXPECT_EQ(own.queue.count(), 0);
    // Left: the reader's records; and, with an append held that never
    // stored in time for the close to find it, its record and its segments.
    const bool heldLeft = c.hold && !c.storesAtTheGraceEnd;
    EXPECT_EQ(own.heap.liveBlocks(), c.read + (heldLeft ? 1 : 0));
    EXPECT_EQ(own.segments(), heldLeft ? segments : 0);

    // What the close left, the test frees: a record freed twice, or one
    // freed that the close should have left, shows in the count.
    for (QueueEntry* record : taken) releaseEntry(record);
    if (heldLeft) {
        EXPECT_TRUE(test::RecordQueueProbe::publish(slot, held));  // into memory still there
        releaseEntry(held);
    }
    if (heldLeft) test::RecordQueueProbe::releaseSegmentsLeft(own.queue);
    EXPECT_EQ(own.heap.liveBlocks(), 0);
    EXPECT_EQ(own.segments(), 0);
}

constexpr int kFull = static_cast<int>(kSegmentSlots);

// Unload with two appends held, in two segments: the one in front never
// stores, the one behind it stores while the close waits on the first. The
// close gives up on the first, leaving it its record and the segments, and
// frees every record it finds stored, the one behind included, whose append
// returned true and touches it no more.
TEST(CloseWithAHeldAppend, FreesARecordStoredBehindTheOneItGivesUpOn) {
    OwnQueue own;
    own.append(kFull - 1);
    QueueEntry* const front = own.copy();
    const test::RecordQueueProbe::Claim frontSlot = test::RecordQueueProbe::claim(own.queue);
    own.append(1);
    looks = 0;
    heldRecord = own.copy();
    heldSlot = test::RecordQueueProbe::claim(own.queue);
    own.append(1);
    const std::int64_t segments = own.segments();
    ASSERT_GE(segments, 1);  // the one behind is in a segment from the heap

    own.queue.close(&clockThatStoresAtTheGraceEnd);
    EXPECT_EQ(heldRecord.load(), nullptr) << "the append behind stored during the close";
    EXPECT_EQ(own.heap.liveBlocks(), 1);  // the front append's record
    EXPECT_EQ(own.segments(), segments);

    EXPECT_TRUE(test::RecordQueueProbe::publish(frontSlot, front));  // into memory still there
    releaseEntry(front);
    test::RecordQueueProbe::releaseSegmentsLeft(own.queue);
    EXPECT_EQ(own.heap.liveBlocks(), 0);
    EXPECT_EQ(own.segments(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Unload, CloseWithAHeldAppend,
    testing::Values(
        HeldAtClose{"the first append into an empty queue", 0, 0, true, true, 0},
        HeldAtClose{"the first append, with records behind it", 0, 0, true, true, 2},
        HeldAtClose{"an append behind records never read", 2, 0, true, true, 1},
        HeldAtClose{"an append behind records read", 2, 1, true, true, 1},
        HeldAtClose{"an append that never stores", 2, 1, true, false, 1},
        HeldAtClose{"an append held across segments", kFull + 3, kFull - 2, true, true, kFull},
        HeldAtClose{"an append that never stores, across segments", kFull - 1, 5, true, false,
                    2 * kFull},
        HeldAtClose{"no append held, part read", 3, 1, false, false, 0},
        HeldAtClose{"no append held, nothing read", 3, 0, false, false, 0},
        HeldAtClose{"no append held, segments from the heap", 3 * kFull, kFull + 1, false, false,
                    0}),
    test::CaseName());

// Unload while a reader writes records it took outside the readers' lock:
// the close leaves them to the reader, which hands them back with the rest
// of what it read; everything else is freed once.
TEST(CloseWithARecordBeingWritten, LeavesTheReadersRecordsToIt) {
    for (const int behind : {0, 2, kFull}) {
        SCOPED_TRACE(behind);
        OwnQueue own;
        own.append(2 + behind);
        std::vector<QueueEntry*> taken;
        own.take(2, taken);
        own.queue.close(&monotonicMilliseconds);
        EXPECT_EQ(own.heap.liveBlocks(), 2);
        EXPECT_EQ(taken, (std::vector<QueueEntry*>{own.records[0], own.records[1]}));
        for (QueueEntry* record : taken) releaseEntry(record);
        EXPECT_EQ(own.heap.liveBlocks(), 0);
        EXPECT_EQ(own.segments(), 0);
    }
}

// Unload while an append that claimed a position in a segment from the
// heap stays stopped before its store through the grace, and a reader took
// everything before it, the segment's first records included. Neither the
// reader handing its records back nor the close may free that segment, or
// the append stores into memory that went back to the heap.
TEST(CloseWithAHeldAppend, LeavesTheSegmentItWillStoreIntoAllocated) {
    OwnQueue own;
    own.append(kFull + 2);
    QueueEntry* const held = own.copy();
    test::RecordQueueProbe::Claim slot = test::RecordQueueProbe::claim(own.queue);
    std::vector<QueueEntry*> taken;
    own.take(kFull + 2, taken);
    for (QueueEntry* record : taken) releaseEntry(record);
    own.queue.tendSegments();
    test::FakeClock givesUpAtOnce(0, std::int64_t{1} << 40);  // the grace is over at once
    own.queue.close(&test::FakeClock::now);
    // The append resumes: its store lands in memory still allocated.
    EXPECT_TRUE(test::RecordQueueProbe::publish(slot, held));
    EXPECT_EQ(own.heap.liveBlocks(), 1);  // the held record
    EXPECT_GE(own.segments(), 1);         // its segment among them
    releaseEntry(held);
    test::RecordQueueProbe::releaseSegmentsLeft(own.queue);
    EXPECT_EQ(own.heap.liveBlocks(), 0);
    EXPECT_EQ(own.segments(), 0);
}

// Packets arrive after unload, with a buffer limit set: none is copied,
// charged or counted, however many come. In a child process, since the
// process's queue stays closed for good.
[[noreturn]] void streamAfterUnload() {
    PacketTree packet({{1, 2, test::ramp(1000)}});
    SetBufferLimit(1);
    // A limit's worth of packets, and some refused at the limit before unload.
    int before = 0;
    while (GetDroppedCount() < 3) {
        StreamDataCallback(before++, packet.get());
        if (before > 10000) std::_Exit(4);
    }
    const int droppedAtUnload = GetDroppedCount();
    const int queuedAtUnload = GetBufferCount();
    releaseAtUnload();

    test::TestHeap probe;
    constexpr int kAfter = 20000;  // five limits' worth
    for (int i = 0; i < kAfter; ++i) StreamDataCallback(i, packet.get());
    const int dropped = GetDroppedCount() - droppedAtUnload;
    std::fprintf(stderr, "queued %d at unload; after it: dropped %d, queued %d, heap calls %lld\n",
                 queuedAtUnload, dropped, GetBufferCount(),
                 static_cast<long long>(probe.allocations()));
    std::_Exit(dropped == 0 && GetBufferCount() == 0 && probe.allocations() == 0 ? 0 : 3);
}

TEST(CloseDeathTest, PacketsAfterUnloadAreNeitherChargedNorCounted) {
    EXPECT_EXIT(streamAfterUnload(), testing::ExitedWithCode(0), "after it: dropped 0");
}

}  // namespace
}  // namespace qss
