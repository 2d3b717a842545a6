// Memory goes back to the system after a burst: the read that catches up
// with the stream, and the reads after it, free what the reads set aside
// beyond the spares' plans, a slice a read, newest first, and ask the heap
// to give it back, as a waiter on a stream that has gone quiet does; no
// read asks while the reader is behind or while the stream is steady.
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "intake/data_callback.h"
#include "queue/heap.h"
#include "queue/waiting.h"
#include "queue_fixture.h"
#include "sim_source.h"
#include "test_heap.h"
#include "wait_clocks.h"

namespace qss {
namespace {

std::atomic<int> giveBacks{0};
void countGiveBack() noexcept {
    ++giveBacks;
}

// The reads' clock: the plans go by it, and a millisecond passes per read,
// however slowly the machine runs the test.
std::atomic<std::int64_t> steadyNow{0};
std::int64_t steadyClock() noexcept {
    return steadyNow.load();
}

class GiveBack : public test::QueueTest {
protected:
    void SetUp() override {
        test::QueueTest::SetUp();
        previous_ = heap::giveBackFreeMemory;
        heap::giveBackFreeMemory = &countGiveBack;
        giveBacks = 0;
    }
    void TearDown() override {
        heap::giveBackFreeMemory = previous_;
        test::QueueTest::TearDown();
    }
    int read(int upTo) {
        int records = 0;
        int written = 0;
        steadyNow += 1;
        readStreamingData(upTo, a_.data(), b_.data(), tags_.data(), &records, 0, samples_.data(),
                          &written, 0, &steadyClock);
        return records;
    }

private:
    void (*previous_)() noexcept = nullptr;
    std::vector<double> a_ = std::vector<double>(4096), b_ = a_, samples_ = a_;
    std::vector<int> tags_ = std::vector<int>(4096);
};

// A backlog of records larger than any spare, which go back to the heap
// once the reader has caught up, read one at a time: nothing is given back
// while records wait behind a read, the read that takes the last one gives
// back, and the reads after it give back the rest, once each at most.
TEST_F(GiveBack, TheReadThatDrainsABacklogGivesBackAndNoneBefore) {
    const auto beyondSpares = static_cast<std::uint32_t>(kLargestSpareBytes / sizeof(float) + 1);
    sim::Packet large({1, beyondSpares, beyondSpares});
    constexpr int kBacklog = 4;  // 29 MiB, over SparePool::kGiveBackBytes
    for (int i = 0; i < kBacklog; ++i) {
        large.fill(0, static_cast<std::uint32_t>(i));
        ASSERT_EQ(StreamDataCallback(large.tag(), large.get()), 0);
    }
    for (int i = 0; i < kBacklog - 1; ++i) {
        ASSERT_EQ(read(1), 1);
        EXPECT_EQ(giveBacks.load(), 0) << "with " << kBacklog - 1 - i << " records behind";
    }
    ASSERT_EQ(read(1), 1);
    EXPECT_EQ(giveBacks.load(), 1);
    // A slice holds two of these records: the next read frees the other two.
    static_assert(SparePool::kReleaseSliceBytes / kLargestSpareBytes == 2, "two records a slice");
    EXPECT_EQ(read(1), 0);
    EXPECT_EQ(giveBacks.load(), 2);
    // Nothing more was freed: the next reads give nothing back.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read(1), 0);
    EXPECT_EQ(giveBacks.load(), 2);
}

// A steady stream, read as it comes, frees nothing beyond the plans, and
// never makes the heap walk its arenas.
TEST_F(GiveBack, ASteadyStreamGivesNothingBack) {
    sim::Packet packet({4, 64, 512});
    std::uint32_t sequence = 0;
    for (int round = 0; round < 600; ++round) {
        if (round == 300) giveBacks = 0;
        for (int i = 0; i < 50; ++i, ++sequence) {
            packet.fill(0, sequence);
            ASSERT_EQ(StreamDataCallback(packet.tag(), packet.get()), 0);
        }
        ASSERT_EQ(read(GetBufferCount()), 50);
    }
    EXPECT_EQ(giveBacks.load(), 0);
}

// A steady stream whose reads come a millisecond apart, and bring more now
// and then, as a host's sleeps overshoot: over 12 s, the reads
// never make the heap walk its arenas, which would hold up a data source's
// heap call for as long as the walk takes.
TEST_F(GiveBack, ASteadyStreamReadByAHostWhoseSleepsOvershootGivesNothingBack) {
    sim::Packet packet({4, 64, 512});
    std::vector<double> a(4096), b(4096), samples(1 << 22);
    std::vector<int> tags(4096);
    std::uint32_t sequence = 0;
    test::TestHeap probe;
    std::int64_t callbackHeapCalls = 0;
    constexpr int kWarmup = 3000;
    for (int round = 0; round < kWarmup + 12000; ++round) {
        if (round == kWarmup) giveBacks = 0, callbackHeapCalls = 0;
        const std::uint32_t overshoot = (static_cast<std::uint32_t>(round) * 2654435761u) >> 28;
        const int arriving = static_cast<int>(20 * (1.0 + overshoot / 10.0));
        for (int i = 0; i < arriving; ++i, ++sequence) {
            packet.fill(0, sequence);
            const std::int64_t before = probe.allocations();
            ASSERT_EQ(StreamDataCallback(packet.tag(), packet.get()), 0);
            callbackHeapCalls += probe.allocations() - before;
        }
        steadyNow += 1;
        int records = 0;
        int written = 0;
        readStreamingData(GetBufferCount(), a.data(), b.data(), tags.data(), &records,
                          static_cast<int>(samples.size()), samples.data(), &written, 0,
                          &steadyClock);
        ASSERT_EQ(records, arriving);
    }
    std::printf("%d give-backs, %lld heap calls in the callback\n", giveBacks.load(),
                static_cast<long long>(callbackHeapCalls));
    EXPECT_EQ(giveBacks.load(), 0);
}

// The heap's one free that joins a whole backlog's memory to its top would
// unmap all of it in one read; so what a backlog leaves goes back newest
// first, no more than a slice a read, and the trim once a read at most.
// Allocations are told apart by their serials: each block freed was
// allocated before the one freed just before it, so none went back while
// the reader was behind, oldest first. Every record beyond the spares'
// plans still goes back, over the reads of the quiet stream.
test::TestHeap* sizedHeap = nullptr;
heap::Hooks beneath{};
struct Freed {
    std::size_t serial;
    std::size_t bytes;
};
std::vector<Freed> freedBlocks;
void* allocateBeneath(std::size_t bytes) noexcept {
    return beneath.allocate(bytes);
}
void releaseInOrder(void* block) noexcept {
    if (block != nullptr)
        freedBlocks.push_back({sizedHeap->serialOf(block), sizedHeap->sizeOf(block)});
    beneath.release(block);
}

TEST_F(GiveBack, ABacklogGoesBackNewestFirstASliceARead) {
    test::TestHeap sized(test::TestHeap::kSizes);
    sizedHeap = &sized;
    freedBlocks.clear();
    sim::Packet packet({4, 256, 256});
    // Over the most spares a class keeps: a good part of it is left over.
    constexpr int kBacklog = 40000;
    for (int i = 0; i < kBacklog; ++i) {
        packet.fill(0, static_cast<std::uint32_t>(i));
        ASSERT_EQ(StreamDataCallback(packet.tag(), packet.get()), 0);
    }
    beneath = heap::install({&allocateBeneath, &releaseInOrder});
    int reads = 0;
    int slices = 0;
    for (int quiet = 0; quiet < 3; ++reads) {
        const std::size_t from = freedBlocks.size();
        const int before = giveBacks.load();
        const int records = read(256);
        std::size_t bytes = 0;
        for (std::size_t i = from; i < freedBlocks.size(); ++i) bytes += freedBlocks[i].bytes;
        ASSERT_LE(bytes, SparePool::kReleaseSliceBytes) << "read " << reads << " of " << records;
        ASSERT_LE(giveBacks.load() - before, 1) << "read " << reads;
        if (bytes != 0) ++slices;
        quiet = records == 0 && bytes == 0 ? quiet + 1 : 0;
    }
    heap::install(beneath);
    sizedHeap = nullptr;
    ASSERT_FALSE(freedBlocks.empty());
    EXPECT_GT(slices, 2) << "the backlog's memory went back in too few reads to tell";
    EXPECT_GT(giveBacks.load(), 2);
    // What is live is spares only, and what went back is the rest.
    const std::size_t bytes = freedBlocks.front().bytes;
    const auto spares =
        static_cast<std::int64_t>(test::SparePoolProbe::idleBytes(sparePool()) / bytes);
    EXPECT_EQ(sized.liveBlocks(), spares);
    EXPECT_EQ(static_cast<std::int64_t>(freedBlocks.size()), kBacklog - spares);
    for (std::size_t i = 1; i < freedBlocks.size(); ++i) {
        ASSERT_LT(freedBlocks[i].serial, freedBlocks[i - 1].serial)
            << "free " << i << " of " << freedBlocks.size();
    }
}

// A host that only waits once it has caught up with a burst, on a stream
// that stays quiet, gets the memory back all the same: its waits give it
// back a slice a look, once the stream has been quiet a while.
TEST_F(GiveBack, AHostThatOnlyWaitsAfterABurstGetsItsMemoryBack) {
    test::TestHeap sized(test::TestHeap::kSizes);
    sim::Packet packet({4, 256, 256});
    constexpr int kBacklog = 40000;
    for (int i = 0; i < kBacklog; ++i) {
        packet.fill(0, static_cast<std::uint32_t>(i));
        ASSERT_EQ(StreamDataCallback(packet.tag(), packet.get()), 0);
    }
    while (read(256) == 256) {
    }
    const auto spares = [] {
        std::uint64_t waiting = 0;
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            waiting += test::SparePoolProbe::waiting(sparePool(), c);
        }
        return static_cast<std::int64_t>(waiting);
    };
    ASSERT_GT(sized.liveBlocks(), spares() + 1000) << "no more than a slice was set aside";
    {
        test::ScriptedClock clock(1000000);
        EXPECT_EQ(waitForRecords(recordQueue(), 1, 100, clock), 0);
        EXPECT_GT(sized.liveBlocks(), spares() + 1000) << "given back before the stream was quiet";
    }
    test::ScriptedClock clock(1000000);
    EXPECT_EQ(waitForRecords(recordQueue(), 1, 10000, clock), 0);
    EXPECT_EQ(sized.liveBlocks(), spares());
    EXPECT_GT(giveBacks.load(), 2);
}

}  // namespace
}  // namespace qss
