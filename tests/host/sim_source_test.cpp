// The simulated data source that the demo and the host tests drive the
// module with.
#include "sim_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

int ignore(int, const StreamPacket*) {
    return 0;
}

// However far off a producer's next packet is due (in an hour, or so far
// that the time does not fit the clock), stop() ends the run at once with
// just the first packet sent. A producer that slept until the due time would
// hold stop() until the test's timeout.
TEST(SimSource, StopWakesAProducerWaitingForItsNextPacket) {
    for (const double packetsPerSecond : {1.0 / 3600, 1e-300}) {
        qss::sim::SourceOptions options;
        options.producers = 1;
        options.packetsPerSecond = packetsPerSecond;
        qss::sim::Source source(&ignore, options);
        while (source.sentTotal() == 0) std::this_thread::yield();
        source.stop();
        EXPECT_EQ(source.sentTotal(), 1u) << packetsPerSecond;
        EXPECT_TRUE(source.finished()) << packetsPerSecond;
    }
}

// A held source sends nothing until start(); then it keeps the time each of
// the last callbacks returned, by the order they returned in, and forgets
// older ones rather than hand out a time of another packet.
TEST(SimSource, HeldUntilStartedThenKeepsTheLastAppendTimes) {
    qss::sim::SourceOptions options;
    options.producers = 1;
    options.packetsPerProducer = 10;
    options.held = true;
    options.appendTimes = 3;  // rounded up to 4
    qss::sim::Source source(&ignore, options);
    EXPECT_EQ(source.sentTotal(), 0u);
    const auto before = std::chrono::steady_clock::now();
    source.start();
    source.wait();
    ASSERT_EQ(source.sentTotal(), 10u);
    std::chrono::steady_clock::time_point at, previous = before;
    for (std::uint64_t index = 0; index < 12; ++index) {
        const bool kept = source.appendTime(index, at);
        EXPECT_EQ(kept, index >= 6 && index < 10) << index;
        if (!kept) continue;
        EXPECT_GE(at, previous) << index;
        previous = at;
    }
}

// A held source that is stopped before it starts sends nothing at all.
TEST(SimSource, StoppedBeforeStartSendsNothing) {
    qss::sim::SourceOptions options;
    options.producers = 3;
    options.held = true;
    qss::sim::Source source(&ignore, options);
    source.stop();
    EXPECT_EQ(source.sentTotal(), 0u);
    EXPECT_TRUE(source.finished());
}

// A held source stopped as soon as it starts still sends each producer's
// first packet, flat out and at a rate, with or without a backlog bound:
// a run as short as --seconds 0.001 verifies something however late its
// producers are scheduled. Stopped at once, they wake to find both.
TEST(SimSource, StoppedAsItStartsSendsEachProducersFirstPacket) {
    for (const double packetsPerSecond : {0.0, 1000.0}) {
        for (const std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{4}}) {
            for (int round = 0; round < 20; ++round) {
                qss::sim::SourceOptions options;
                options.producers = 4;
                options.packetsPerSecond = packetsPerSecond;
                options.backlogBound = bound;
                options.held = true;
                qss::sim::Source source(&ignore, options);
                source.start();
                source.stop();
                EXPECT_GE(source.sentTotal(), 4u)
                    << packetsPerSecond << "/s, bound " << bound << ", round " << round;
            }
        }
    }
}

// The verifier, fed the copies a library would make, in the order a reader
// would see them, with numbering that crosses 2^32: each way a queue can go
// wrong shows in its own count, and a faithful stream shows in none.
struct Delivery {
    const char* name;
    // Offsets from the first sequence, in the order they arrive.
    std::vector<std::uint64_t> order;
    int corrupted;  // index in `order` whose copy is damaged, or -1
    std::uint64_t lost, duplicated, outOfOrder, wrong;
};

std::vector<std::uint64_t> upTo(std::size_t n) {
    std::vector<std::uint64_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
    return all;
}

TEST(RecordChecker, EachFaultShowsInItsOwnCountAcrossTheWrapOf32Bits) {
    constexpr std::uint64_t kFirst = (std::uint64_t{1} << 32) - 1000;
    constexpr std::size_t kSent = 3000;
    std::vector<std::uint64_t> dropped = upTo(kSent);
    dropped.erase(dropped.begin() + 1000);  // the first past 2^32
    std::vector<std::uint64_t> twice = upTo(kSent);
    twice.insert(twice.begin() + 1001, 1000);
    std::vector<std::uint64_t> swapped = upTo(kSent);
    std::swap(swapped[999], swapped[1000]);
    const Delivery deliveries[] = {
        {"faithful", upTo(kSent), -1, 0, 0, 0, 0},
        {"dropped", dropped, -1, 1, 0, 0, 0},
        {"twice", twice, -1, 0, 1, 0, 0},
        {"swapped", swapped, -1, 0, 0, 1, 0},
        {"corrupted", upTo(kSent), 1500, 0, 0, 0, 1},
    };
    const qss::sim::Shape shape{2, 1, 9};
    for (const Delivery& d : deliveries) {
        qss::sim::RecordChecker checker(shape, 2, kFirst);
        qss::sim::Packet packet(shape);
        for (std::size_t i = 0; i < d.order.size(); ++i) {
            for (std::uint32_t p = 0; p < 2; ++p) {
                packet.fill(p, static_cast<std::uint32_t>(kFirst + d.order[i]));
                if (static_cast<int>(i) == d.corrupted && p == 1) {
                    packet.get()->blocks[1]->samples[0] += 1.0f;
                }
                checker.checkPacket(packet.tag(), *packet.get());
            }
        }
        EXPECT_EQ(checker.lost(0, kFirst + kSent) + checker.lost(1, kFirst + kSent), 2 * d.lost)
            << d.name;
        EXPECT_EQ(checker.tally().duplicated, 2 * d.duplicated) << d.name;
        EXPECT_EQ(checker.tally().outOfOrder, 2 * d.outOfOrder) << d.name;
        EXPECT_EQ(checker.tally().wrong, d.wrong) << d.name;
        EXPECT_EQ(checker.next(0), kFirst + kSent) << d.name;
    }
}

// Several readers share a stream: merged, their shares make it whole, and
// a record that two of them took is a duplicate.
TEST(RecordChecker, MergedReadersShowWhatNoneOrTwoOfThemTook) {
    const qss::sim::Shape shape{1, 4, 4};
    constexpr std::uint64_t kSent = 1000;
    for (const bool overlap : {false, true}) {
        qss::sim::RecordChecker readers[2] = {{shape, 1}, {shape, 1}};
        qss::sim::Packet packet(shape);
        for (std::uint64_t s = 0; s < kSent; ++s) {
            packet.fill(0, static_cast<std::uint32_t>(s));
            // Batches of 64, taken in turn; with overlap, the second also
            // takes the first record of each of the first's batches.
            const int taker = static_cast<int>(s / 64 % 2);
            readers[taker].checkPacket(packet.tag(), *packet.get());
            if (overlap && taker == 0 && s % 64 == 0) {
                readers[1].checkPacket(packet.tag(), *packet.get());
            }
        }
        qss::sim::RecordChecker all(shape, 1);
        all.merge(readers[0]);
        all.merge(readers[1]);
        EXPECT_EQ(all.lost(0, kSent), 0u) << overlap;
        EXPECT_EQ(all.next(0), kSent) << overlap;
        EXPECT_EQ(all.tally().duplicated, overlap ? (kSent + 127) / 128 : 0u) << overlap;
        EXPECT_EQ(all.lost(0, kSent + 5), 5u) << overlap;
    }
}

// A producer's numbering is 64 bits wide: past 2^32 it goes on counting.
TEST(SimSource, SequencesGoOnPast32Bits) {
    qss::sim::SourceOptions options;
    options.producers = 1;
    options.firstSequence = (std::uint64_t{1} << 32) - 5;
    options.packetsPerProducer = 10;
    options.timeCallbacks = false;
    qss::sim::Source source(&ignore, options);
    source.wait();
    EXPECT_EQ(source.sent(0), (std::uint64_t{1} << 32) + 5);
}

}  // namespace
