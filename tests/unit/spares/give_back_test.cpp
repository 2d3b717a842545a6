// Memory goes back to the system after a burst: the read that catches up
// with the stream asks the heap to give back what the reads freed beyond the
// spares' plans, and no read asks while the reader is behind or while the
// stream is steady.
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "intake/data_callback.h"
#include "fake_clock.h"
#include "spares/heap.h"
#include "queue_fixture.h"
#include "sim_source.h"
#include "test_heap.h"

namespace qss {
namespace {

std::atomic<int> giveBacks{0};
void countGiveBack() noexcept {
    ++giveBacks;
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
        clock_.advance(1);
        arrays_.read(upTo, &test::FakeClock::now);
        return arrays_.records;
    }
    // The reads' clock, which the spares' plans go by: a millisecond passes
    // per read, however slowly the machine runs the test.
    test::FakeClock clock_;

private:
    void (*previous_)() noexcept = nullptr;
    test::ReadArrays arrays_{4096};
};

// A backlog of records larger than any spare, which go back to the heap as
// they are read, read one at a time: nothing is given back while records
// wait behind a read, and the read that takes the last one gives back.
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
    // Nothing more was freed: the next reads give nothing back.
    EXPECT_EQ(read(1), 0);
    EXPECT_EQ(giveBacks.load(), 1);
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
    test::ReadArrays arrays(4096, 1 << 22);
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
        clock_.advance(1);
        arrays.read(GetBufferCount(), &test::FakeClock::now);
        ASSERT_EQ(arrays.records, arriving);
    }
    std::printf("%d give-backs, %lld heap calls in the callback\n", giveBacks.load(),
                static_cast<long long>(callbackHeapCalls));
    EXPECT_EQ(giveBacks.load(), 0);
}

}  // namespace
}  // namespace qss
