// The size classes of megabytes: where they begin and end, the last bit of
// the pool's mask of classes in use, and a stream whose packets vary over
// them, read as a host reads it.
#include <gtest/gtest.h>
#include <malloc.h>
#include <quorlan/streaming_server.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <new>
#include <vector>

#include "intake/data_callback.h"
#include "intake/packet_copy.h"
#include "fake_clock.h"
#include "packet_tree.h"
#include "probes.h"
#include "spares/spare_pool.h"
#include "queue_fixture.h"
#include "read_arrays.h"
#include "test_heap.h"

namespace qss {
namespace {

using test::PacketTree;
using test::TestHeap;
using LargeClasses = test::QueueTest;

// Every class, the last included: its own size is in it, one byte more is
// in the next one, or in none past the largest.
TEST(LargeSizeClasses, EveryClassEndsWhereTheNextBegins) {
    for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
        const std::size_t bytes = sizeClassBytes(c);
        EXPECT_EQ(sizeClassOf(bytes), c) << bytes;
        const std::uint32_t next = c + 1 < kSizeClasses ? c + 1 : kNoSizeClass;
        EXPECT_EQ(sizeClassOf(bytes + 1), next) << bytes + 1;
        if (c > 0) {
            // No record wastes more than a fifth of its allocation.
            EXPECT_LE((bytes - sizeClassBytes(c - 1)) * 5, bytes) << c;
        }
    }
    EXPECT_EQ(sizeClassBytes(kSizeClasses - 1), kLargestSpareBytes);
}

// A record placed in memory the pool handed out, as a data source makes one.
QueueEntry* recordIn(std::uint32_t sizeClass) {
    void* memory = sparePool().obtain(sizeClass, sizeClassBytes(sizeClass));
    EXPECT_NE(memory, nullptr);
    auto* entry = new (memory) QueueEntry{};
    entry->sizeClass = sizeClass;
    return entry;
}

// The last class has the last bit of the mask: it comes into use with a copy
// the heap served, keeps what is read, gives it back once the stream has
// left it, and comes back into use with the next such copy.
TEST_F(LargeClasses, TheLastClassComesAndGoesLikeAnyOther) {
    TestHeap probe;
    SparePool& pool = sparePool();
    const std::uint32_t last = kSizeClasses - 1;
    std::int64_t now = 1000000;
    for (int round = 0; round < 2; ++round) {
        QueueEntry* read = recordIn(last);
        pool.plan(now += 1000);
        Retired retired;
        retired.add(read);
        pool.recycle(retired);
        EXPECT_EQ(test::SparePoolProbe::waiting(pool, last), 1u) << "round " << round;
        // The stream sends none of it for a while, and the reader reads on.
        for (int i = 0; i < 100 && test::SparePoolProbe::waiting(pool, last) != 0; ++i)
            pool.plan(now += 1000);
        EXPECT_EQ(test::SparePoolProbe::waiting(pool, last), 0u) << "round " << round;
        EXPECT_EQ(probe.liveBlocks(), 0) << "round " << round;
    }
}

// A copy the heap serves becomes, once read, a spare for any record of its
// class, up to a fifth larger: so all of its pages are resident from the
// start, not only the ones its own copy wrote, and a larger copy into it
// later never waits for the system to fault pages in.
TEST_F(LargeClasses, ACopyTheHeapServesLeavesItsWholeAllocationResident) {
#if defined(M_MMAP_THRESHOLD)
    // Fresh pages, whatever this process allocated and freed before: a
    // large block is mapped anew, and free memory the heap keeps is handed
    // back to the system, so that reusing it faults again.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    malloc_trim(0);
#endif
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // The smallest record of the largest class, with most of it to spare.
    const std::size_t samples = (sizeClassBytes(kSizeClasses - 2) + 4096) / sizeof(float);
    PacketTree packet({{1, 2, test::ramp(samples)}});
    QueueEntry* record = nullptr;
    ASSERT_EQ(CopyStreamPacket(packet.get(), 0, record), 0);
    ASSERT_EQ(record->sizeClass, kSizeClasses - 1);
    const auto start = reinterpret_cast<std::uintptr_t>(record);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + sizeClassBytes(record->sizeClass)) / page * page;
    std::vector<unsigned char> resident((end - first) / page);
    if (mincore(reinterpret_cast<void*>(first), end - first, resident.data()) != 0) {
        releaseEntry(record);
        GTEST_SKIP() << "no mincore here";
    }
    std::size_t missing = 0;
    for (unsigned char flags : resident) missing += (flags & 1) == 0;
    EXPECT_EQ(missing, 0u) << "of " << resident.size() << " pages";
    releaseEntry(record);
}

// Small packets, and with every read one packet of megabytes whose size goes
// round the given classes, in quarters of a MiB, up to the largest.
struct MixedStream {
    const char* name;
    std::vector<std::size_t> largeQuartersOfMiB;
    std::size_t smallShareOfBudgetPercent;  // of small packets, between two reads
};

class MixedStreams : public test::QueueTest, public testing::WithParamInterface<MixedStream> {};

// A read's worth of records is well within the spares' budget. Once the
// reader has seen each size, the small packets are copied into spares and
// never into fresh memory, however many megabyte classes the large ones
// touch; so are the large ones, where a spare of each of their sizes fits
// the budget beside the small ones (in a 32-bit process it does not). The
// idle spares stay within the budget throughout.
TEST_P(MixedStreams, EveryPacketIsCopiedIntoASpareOnceTheReaderHasSeenItsSize) {
    const MixedStream& stream = GetParam();
    // Each a little below a class's size, so well above the one before.
    std::vector<std::size_t> largeBytes;
    for (std::size_t quarters : stream.largeQuartersOfMiB) {
        largeBytes.push_back((quarters << 20) / 4 - 4096);
    }
    ASSERT_EQ(sizeClassOf(largeBytes.back()), kSizeClasses - 1);
    std::deque<PacketTree> large;  // they neither copy nor move
    for (std::size_t bytes : largeBytes) {
        large.emplace_back(std::vector<test::BlockSpec>{{1, 2, test::ramp(bytes / sizeof(float))}});
    }
    PacketTree small({{3, 4, test::ramp(4000)}});  // 16 KB records
    const int smallPerRead = static_cast<int>(
        kSpareBudget / 100 * stream.smallShareOfBudgetPercent / (std::size_t{16} << 10));
    const int rotation = static_cast<int>(large.size());
    // A spare of each large size, and the small ones a read takes.
    std::size_t oneOfEach = static_cast<std::size_t>(smallPerRead) * (std::size_t{16} << 10);
    for (std::size_t bytes : largeBytes) oneOfEach += sizeClassBytes(sizeClassOf(bytes));

    TestHeap probe;
    test::ReadArrays arrays(static_cast<std::size_t>(smallPerRead) + 1);
    // A read every 125 ms, a slow reader, but one for which every size
    // below comes round within the time a class's demand is held.
    test::FakeClock clock(1000000);
    std::int64_t smallHeapCalls = 0;
    std::int64_t largeHeapCalls = 0;
    const int warmupReads = 2 * rotation;  // each size seen, and planned for, twice
    std::uint64_t segmentsMade = 0;       // by the callbacks, for the queue
    for (int r = 0; r < warmupReads + rotation; ++r) {
        if (r == warmupReads) {
            smallHeapCalls = largeHeapCalls = 0;
            segmentsMade = test::RecordQueueProbe::segmentsMadeByAppends();
        }
        for (int p = 0; p <= smallPerRead; ++p) {
            const bool isLarge = p == smallPerRead;
            PacketTree& packet = isLarge ? large[static_cast<std::size_t>(r % rotation)] : small;
            const std::int64_t before = probe.allocations();
            ASSERT_EQ(StreamDataCallback(p, packet.get()), 0);
            (isLarge ? largeHeapCalls : smallHeapCalls) += probe.allocations() - before;
        }
        clock.advance(125);
        arrays.readAll(&test::FakeClock::now);
        ASSERT_EQ(arrays.records, smallPerRead + 1);
        ASSERT_LE(test::SparePoolProbe::idleBytes(sparePool()), kSpareBudget) << "read " << r;
    }
    EXPECT_EQ(smallHeapCalls, 0) << "of " << rotation * smallPerRead;
    EXPECT_EQ(test::RecordQueueProbe::segmentsMadeByAppends(), segmentsMade);
    if (oneOfEach <= kSpareBudget) {
        EXPECT_EQ(largeHeapCalls, 0) << "of " << rotation;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, MixedStreams,
    testing::Values(MixedStream{"TwoToSevenMiBBesideSmallOnes", {8, 10, 12, 14, 16, 20, 24, 28}, 6},
                    MixedStream{"HalfToSevenMiBBesideManySmallOnes",
                                {2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28},
                                40}),
    [](const testing::TestParamInfo<MixedStream>& named) { return named.param.name; });

}  // namespace
}  // namespace qss
