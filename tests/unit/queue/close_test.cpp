// Unload against data sources that are still calling in: the close frees
// only what its own walk saw, whenever a held append links, and nothing is
// charged or counted once the queue is closed.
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
    // Takes two records, as a read does, pins the last of them, and returns
    // the head pinned.
    const QueueEntry* takeTwoAndPin(Retired& retired, RecordQueue::HeadPin& pin) {
        LockGuard reading(ReadLock);
        const RecordQueue::Batch batch = queue.take(
            2, ~std::uint64_t{0}, [](const QueueEntry&) { return true; }, retired);
        EXPECT_EQ(batch.count, 2);
        queue.pinHead(pin, batch.last);
        return test::RecordQueueProbe::pinnedHead(queue);
    }
    void unpin(RecordQueue::HeadPin& pin, Retired& retired) {
        LockGuard reading(ReadLock);
        queue.unpinHead(pin, retired);
    }
};

// The append the clock lets link, and when: the close's first look at the
// clock sets its grace, and at its next look the grace is over. That look
// comes when the walk has just found a link missing and is about to give
// up: the held append links right then, inside the window between the walk
// giving up and the close deciding what to free.
std::atomic<QueueEntry*> linkFrom{nullptr};
std::atomic<QueueEntry*> linkTo{nullptr};
std::atomic<int> looks{0};
std::int64_t clockThatLinksAtTheGiveUp() noexcept {
    if (looks.fetch_add(1) == 0) return 0;
    if (QueueEntry* to = linkTo.exchange(nullptr))
        test::RecordQueueProbe::link(linkFrom.load(), to);
    return std::int64_t{1} << 40;
}

struct HeldAtClose {
    const char* name;
    int linked;  // records appended and linked before the held one
    int read;    // of those, read before the close (the last read stays as the head)
    bool hold;   // whether an append is held between its swap and its link
    int behind;  // records appended behind the held one
    int freed;   // records the close frees, the oldest first
};

class CloseWithAHeldAppend : public testing::TestWithParam<HeldAtClose> {};

TEST_P(CloseWithAHeldAppend, FreesOnlyWhatItsWalkPassedWhenTheAppendLinksAsItGivesUp) {
    const HeldAtClose& c = GetParam();
    OwnQueue own;
    own.append(c.linked);
    for (int i = 0; i < c.read; ++i) ASSERT_EQ(test::takeFront(own.queue), own.records[i]);
    looks = 0;
    linkTo = nullptr;
    if (c.hold) {
        QueueEntry* held = own.copy();
        linkFrom = test::RecordQueueProbe::swapIn(own.queue, held);
        ASSERT_NE(linkFrom.load(), nullptr);
        linkTo = held;
    }
    own.append(c.behind);
    if (HasFatalFailure()) return;

    own.queue.close(&clockThatLinksAtTheGiveUp);
    EXPECT_EQ(linkTo.load(), nullptr) << "the held append linked during the close";
    const auto total = static_cast<std::int64_t>(own.records.size());
    EXPECT_EQ(own.heap.liveBlocks(), total - c.freed);
    EXPECT_EQ(own.queue.count(), 0);

    // What the close left, the test frees: a record freed twice, or one
    // freed that the close should have left, shows in the count.
    for (std::size_t i = static_cast<std::size_t>(c.freed); i < own.records.size(); ++i) {
        releaseEntry(own.records[i]);
    }
    EXPECT_EQ(own.heap.liveBlocks(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Unload, CloseWithAHeldAppend,
    testing::Values(HeldAtClose{"the first append into an empty queue", 0, 0, true, 0, 0},
                    HeldAtClose{"the first append, with records behind it", 0, 0, true, 2, 0},
                    HeldAtClose{"an append behind records never read", 2, 0, true, 1, 1},
                    HeldAtClose{"an append behind the head a read left", 2, 1, true, 1, 1},
                    HeldAtClose{"no append held, the head a read left", 3, 1, false, 0, 3},
                    HeldAtClose{"no append held, nothing read", 3, 0, false, 0, 3}),
    test::CaseName());

// Unload while a reader converts the head outside the readers' lock: the
// close leaves that record to the reader, which hands it back with the rest
// of what it read; everything else is freed once.
TEST(CloseWithAPinnedHead, LeavesThePinnedRecordToItsReader) {
    for (const int behind : {0, 2}) {
        SCOPED_TRACE(behind);
        OwnQueue own;
        own.append(2 + behind);
        Retired retired;
        RecordQueue::HeadPin pin;
        // With nothing behind, the batch empties the queue: its last record
        // is the reader's already, on its list, and nothing is pinned.
        EXPECT_EQ(own.takeTwoAndPin(retired, pin), behind == 0 ? nullptr : own.records[1]);
        own.queue.close(&monotonicMilliseconds);
        // The reader's two records stay: the first on its list, the second
        // pinned or on its list.
        EXPECT_EQ(own.heap.liveBlocks(), 2);
        own.unpin(pin, retired);
        ASSERT_EQ(retired.count, 2);
        for (int i = 0; i < retired.count; ++i) releaseEntry(retired.records[i]);
        EXPECT_EQ(own.heap.liveBlocks(), 0);
    }
}

// Unload while a reader converts the head outside the readers' lock, and an
// append that swapped in behind that head stays stopped before its link
// through the grace: the close's walk gives up at the pinned head, which the
// append will still write its link into. The reader must not hand it back,
// or the append writes into memory that went to the spares or the heap.
TEST(CloseWithAPinnedHead, LeavesAPinnedHeadThatAHeldAppendWillLinkOntoAllocated) {
    OwnQueue own;
    own.append(2);
    QueueEntry* const held = own.copy();
    QueueEntry* const before = test::RecordQueueProbe::swapIn(own.queue, held);
    ASSERT_EQ(before, own.records[1]);
    Retired retired;
    RecordQueue::HeadPin pin;
    // The held append keeps the head in the queue: it is pinned.
    ASSERT_EQ(own.takeTwoAndPin(retired, pin), own.records[1]);
    test::FakeClock givesUpAtOnce(0, std::int64_t{1} << 40);  // the grace is over at once
    own.queue.close(&test::FakeClock::now);
    own.unpin(pin, retired);
    // The reader hands back the first record only; the head stays.
    ASSERT_EQ(retired.count, 1);
    EXPECT_EQ(retired.records[0], own.records[0]);
    releaseEntry(retired.records[0]);
    retired.count = 0;
    // The append resumes: its link lands in memory still allocated.
    test::RecordQueueProbe::link(before, held);
    EXPECT_EQ(own.heap.liveBlocks(), 2);
    releaseEntry(own.records[1]);
    releaseEntry(held);
    EXPECT_EQ(own.heap.liveBlocks(), 0);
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
