// The spares are made ahead for hosts that read exactly what they counted,
// or what a wait returned, or whole records until a read takes none: such
// a read always gets all it asks for or has room for, and
// records that arrived since the count wait behind it. The data source then
// calls the heap for at most one packet in a thousand once the spares cover
// the stream, steady or rising (none at all for most streams).
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "case_name.h"
#include "intake/data_callback.h"
#include "fake_clock.h"
#include "probes.h"
#include "queue_fixture.h"
#include "read_arrays.h"
#include "read/whole_records.h"
#include "sim_source.h"
#include "test_heap.h"
#include "wait_clocks.h"

namespace qss {
namespace {

using test::TestHeap;

// kWholeRecords: no count; whole-record reads into arrays for 256 records
// and 16,384 samples, call after call until one takes nothing, as the host
// loop the docs teach does with a timeout. Most calls stop with the arrays
// full, not for want of records.
enum class Asks { kTheCount, kWhatAWaitReturned, kWholeRecords };

struct HostCase {
    const char* name;
    sim::Shape shape;
    Asks asks;
    int perRead;       // packets between two reads at first
    bool rising;       // the rate rises a fifth every 200 reads
    int lateArrivals;  // packets that arrive between the count and the read
};

class HostThatReadsWhatItCounted : public testing::TestWithParam<HostCase> {
protected:
    void SetUp() override { test::drainQueue(); }
    void TearDown() override { test::drainQueue(); }
};

// The data source and the host take turns on one thread, a read every
// millisecond, so every heap call between the two marks of a callback is
// the callback's.
TEST_P(HostThatReadsWhatItCounted, TheDataSourceMakesNoHeapCallOnceTheSparesCoverIt) {
    const HostCase& host = GetParam();
    test::FakeClock readClock;
    TestHeap probe;
    sim::Packet packet(host.shape);
    test::ReadArrays arrays(4096, 1 << 22);
    std::uint32_t sequence = 0;
    std::vector<int> counts(256), dropped(256), sampleCounts(1024);
    auto readWholeRecords = [&] {
        test::LeapingWaitClock clock;
        int records = 0;
        int blocks = 0;
        int written = 0;
        do {
            ASSERT_EQ(readStreamingRecords(256, arrays.tags.data(), counts.data(), dropped.data(),
                                           &records, 1024, arrays.a.data(), arrays.b.data(),
                                           sampleCounts.data(), &blocks, 16384,
                                           arrays.samples.data(), &written, 0, clock),
                      0);
        } while (records > 0);
    };
    auto send = [&](int packets, std::int64_t& heapCalls) {
        for (int i = 0; i < packets; ++i, ++sequence) {
            packet.fill(0, sequence);
            const std::int64_t before = probe.allocations();
            ASSERT_EQ(StreamDataCallback(packet.tag(), packet.get()), 0);
            heapCalls += probe.allocations() - before;
        }
    };
    constexpr int kWarmupReads = 300;  // a window of the pool's and more
    constexpr int kReads = 1400;
    double perRead = host.perRead;
    std::int64_t heapCalls = 0;
    std::int64_t packets = 0;
    for (int round = 0; round < kWarmupReads + kReads; ++round) {
        if (round == kWarmupReads) heapCalls = packets = 0;
        if (host.rising && round > kWarmupReads && (round - kWarmupReads) % 200 == 0) {
            perRead *= 1.2;
        }
        // The host's sleeps overshoot now and then, as a real host's do:
        // some intervals bring up to two and a half times the packets.
        const std::uint32_t overshoot = (static_cast<std::uint32_t>(round) * 2654435761u) >> 28;
        const int arriving = static_cast<int>(perRead * (1.0 + overshoot / 10.0));
        send(arriving - host.lateArrivals, heapCalls);
        readClock.advance(1);
        if (host.asks == Asks::kWholeRecords) {
            send(host.lateArrivals, heapCalls);
            packets += arriving;
            readWholeRecords();
            continue;
        }
        const int asked =
            host.asks == Asks::kTheCount ? GetBufferCount() : WaitForBufferCount(1, 100);
        send(host.lateArrivals, heapCalls);
        packets += arriving;
        arrays.read(asked, &test::FakeClock::now);
        ASSERT_EQ(arrays.records, asked);
    }
    // A size the stream sends for the first time comes from the heap: with
    // sizes that vary, a rising rate reaches a rare one now and then.
    std::printf("%lld heap calls in %lld packets\n", static_cast<long long>(heapCalls),
                static_cast<long long>(packets));
    if (host.shape.minSamples == host.shape.maxSamples) {
        EXPECT_EQ(heapCalls, 0);
    } else {
        EXPECT_LE(heapCalls * 1000, packets);
    }
    EXPECT_LE(test::SparePoolProbe::idleBytes(sparePool()), kSpareBudget);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostThatReadsWhatItCounted,
    testing::Values(
        HostCase{"the count, steady", {4, 64, 512}, Asks::kTheCount, 50, false, 0},
        HostCase{"the count, with arrivals after it", {4, 64, 512}, Asks::kTheCount, 50, false, 7},
        HostCase{"the count, rising", {1, 16, 16}, Asks::kTheCount, 20, true, 3},
        HostCase{"a wait's return, steady", {1, 16, 16}, Asks::kWhatAWaitReturned, 50, false, 5},
        HostCase{"a wait's return, rising", {4, 64, 512}, Asks::kWhatAWaitReturned, 20, true, 3},
        HostCase{"whole records, steady", {1, 16, 16}, Asks::kWholeRecords, 50, false, 0},
        HostCase{"whole records filling the arrays, rising",
                 {4, 64, 512},
                 Asks::kWholeRecords,
                 20,
                 true,
                 3}),
    test::CaseName());

}  // namespace
}  // namespace qss
