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

// The arrays a whole-record read fills, for records of the given producers
// and sequences, laid out as ReadStreamingRecords lays them out.
struct WholeRecords {
    std::vector<int> tags, blockCounts, droppedBefore, sampleCounts;
    std::vector<double> headerA, headerB, samples;
    int written = 0;

    void add(const qss::sim::Shape& shape, std::uint32_t producer, std::uint32_t sequence,
             int dropped = 0) {
        qss::sim::Packet packet(shape);
        packet.fill(producer, sequence);
        const StreamPacket& copy = *packet.get();
        tags.push_back(packet.tag());
        blockCounts.push_back(static_cast<int>(copy.blockCount));
        droppedBefore.push_back(dropped);
        for (std::uint32_t b = 0; b < copy.blockCount; ++b) {
            const StreamBlock& block = *copy.blocks[b];
            headerA.push_back(block.headerA);
            headerB.push_back(block.headerB);
            sampleCounts.push_back(static_cast<int>(block.sampleCount));
            samples.insert(samples.end(), block.samples, block.samples + block.sampleCount);
        }
        written = static_cast<int>(samples.size());
    }
    qss::sim::RecordsBatch batch() const {
        qss::sim::RecordsBatch batch;
        batch.records = static_cast<int>(tags.size());
        batch.blocks = static_cast<int>(headerA.size());
        batch.written = written;
        batch.tags = tags.data();
        batch.blockCounts = blockCounts.data();
        batch.droppedBefore = droppedBefore.data();
        batch.headerA = headerA.data();
        batch.headerB = headerB.data();
        batch.sampleCounts = sampleCounts.data();
        batch.samples = samples.data();
        return batch;
    }
    // Where record r's first block and first sample are.
    std::size_t firstBlock(std::size_t r) const {
        std::size_t at = 0;
        for (std::size_t i = 0; i < r; ++i) at += static_cast<std::size_t>(blockCounts[i]);
        return at;
    }
    std::size_t firstSample(std::size_t r) const {
        std::size_t at = 0;
        for (std::size_t j = 0; j < firstBlock(r); ++j)
            at += static_cast<std::size_t>(sampleCounts[j]);
        return at;
    }
};

// A whole-record read, and the ways it can go wrong that the read before
// could not show or that concern its own counters: each shows in the
// records it touches, and a read whose counters disagree with its records
// is miscounted, however right each record looks.
TEST(RecordChecker, WholeRecordsShowEveryBlocksHeadersAndEveryBoundary) {
    const qss::sim::Shape shape{3, 2, 9};
    struct Case {
        const char* name;
        void (*spoil)(WholeRecords&);
        std::uint64_t wrong;
        bool counted;
    };
    const Case cases[] = {
        {"faithful", [](WholeRecords&) {}, 0, true},
        {"block 2's headerA", [](WholeRecords& w) { w.headerA[w.firstBlock(1) + 2] += 1; }, 1,
         true},
        {"block 1's headerB", [](WholeRecords& w) { w.headerB[w.firstBlock(2) + 1] = 0; }, 1, true},
        // The headers every block after the first would have if the read
        // took them from the first, as the read before did.
        {"first block's headers in block 2",
         [](WholeRecords& w) {
             const std::size_t j = w.firstBlock(1);
             w.headerA[j + 2] = w.headerA[j];
             w.headerB[j + 2] = w.headerB[j];
         },
         1, true},
        // The same samples, one counted in the next record: both records.
        {"a record boundary moved by a sample",
         [](WholeRecords& w) {
             --w.sampleCounts[w.firstBlock(2) - 1];
             ++w.sampleCounts[w.firstBlock(2)];
         },
         2, true},
        {"a block boundary moved within a record",
         [](WholeRecords& w) {
             --w.sampleCounts[w.firstBlock(1)];
             ++w.sampleCounts[w.firstBlock(1) + 1];
         },
         1, true},
        // A block of record 1 given to record 2: the walk goes on from
        // there, so record 2 is wrong too, and the counters still add up.
        {"a block moved to the next record",
         [](WholeRecords& w) {
             --w.blockCounts[1];
             ++w.blockCounts[2];
         },
         2, true},
        // A sample gone, the counts telling: that record alone.
        {"a dropped sample, counted",
         [](WholeRecords& w) {
             const std::size_t j = w.firstBlock(1) + 1;
             std::size_t at = 0;
             for (std::size_t b = 0; b < j; ++b) at += static_cast<std::size_t>(w.sampleCounts[b]);
             w.samples.erase(w.samples.begin() + static_cast<std::ptrdiff_t>(at));
             --w.sampleCounts[j];
             --w.written;
         },
         1, true},
        // A sample gone and the counts not telling: the walk runs past the
        // samples written.
        {"a dropped sample, not counted", [](WholeRecords& w) { --w.written; }, 1, false},
        {"a sample off by one", [](WholeRecords& w) { w.samples[w.firstSample(2) + 3] += 1; }, 1,
         true},
        {"samples written beyond the records'", [](WholeRecords& w) { w.written += 1; }, 0, false},
    };
    for (const Case& c : cases) {
        WholeRecords records;
        for (std::uint32_t s = 0; s < 4; ++s) records.add(shape, 0, s);
        c.spoil(records);
        qss::sim::RecordChecker checker(shape, 1);
        EXPECT_EQ(checker.checkRecords(records.batch()), c.counted) << c.name;
        EXPECT_EQ(checker.tally().records, 4u) << c.name;
        EXPECT_EQ(checker.tally().wrong, c.wrong) << c.name;
        EXPECT_EQ(checker.tally().miscounted, c.counted ? 0u : 1u) << c.name;
        EXPECT_EQ(checker.problemCount(), c.wrong + (c.counted ? 0 : 1)) << c.name;
    }
}

// Each record's droppedBefore is a gap at that record. The packets missing
// before a record must have been reported by the time it is read, whatever
// the producers; with one producer, no more than that either.
TEST(RecordChecker, DropsAreReportedWhereTheyHappened) {
    const qss::sim::Shape shape{1, 1, 1};
    struct Arrival {
        std::uint32_t producer, sequence;
        int dropped;
    };
    struct Case {
        const char* name;
        std::uint32_t producers;
        std::vector<Arrival> arrivals;
        std::uint64_t misplaced, reported, gaps;
    };
    const Case cases[] = {
        {"one producer, each gap at its record",
         1,
         {{0, 0, 0}, {0, 3, 2}, {0, 4, 0}, {0, 6, 1}},
         0,
         3,
         2},
        {"one producer, a gap reported a record late",
         1,
         {{0, 0, 0}, {0, 3, 0}, {0, 4, 2}},
         1,
         2,
         1},
        {"one producer, a gap reported a record early",
         1,
         {{0, 0, 0}, {0, 1, 2}, {0, 4, 0}},
         1,
         2,
         1},
        {"one producer, a gap not reported", 1, {{0, 0, 0}, {0, 2, 0}, {0, 3, 0}}, 2, 0, 0},
        {"one producer, drops before its first record", 1, {{0, 2, 2}, {0, 3, 0}}, 0, 2, 1},
        // Producer 1's drops went before producer 0's record in the appends'
        // order, and were reported there: early for producer 1, which is
        // allowed, since the host cannot know the order across producers.
        {"two producers, a gap reported on the other's record",
         2,
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 3}, {1, 4, 0}},
         0,
         3,
         1},
        {"two producers, a gap reported late",
         2,
         {{0, 0, 0}, {1, 0, 0}, {1, 3, 0}, {0, 1, 2}},
         1,
         2,
         1},
    };
    for (const Case& c : cases) {
        WholeRecords records;
        for (const Arrival& a : c.arrivals) records.add(shape, a.producer, a.sequence, a.dropped);
        qss::sim::RecordChecker checker(shape, c.producers);
        EXPECT_TRUE(checker.checkRecords(records.batch())) << c.name;
        EXPECT_EQ(checker.tally().wrong, 0u) << c.name;
        EXPECT_EQ(checker.tally().dropsMisplaced, c.misplaced) << c.name;
        EXPECT_EQ(checker.tally().dropsReported, c.reported) << c.name;
        EXPECT_EQ(checker.gapCount(), c.gaps) << c.name;
        ASSERT_EQ(checker.gaps().size(), c.gaps) << c.name;
        std::size_t g = 0;
        for (const Arrival& a : c.arrivals) {
            if (a.dropped == 0) continue;
            EXPECT_EQ(checker.gaps()[g].packets, static_cast<std::uint64_t>(a.dropped)) << c.name;
            EXPECT_EQ(checker.gaps()[g].producer, a.producer) << c.name;
            EXPECT_EQ(checker.gaps()[g].sequence, a.sequence) << c.name;
            ++g;
        }
        EXPECT_EQ(checker.lastProducer(), c.arrivals.back().producer) << c.name;
    }
    // What no record can have reported yet: the sequences sent after each
    // producer's last one that arrived.
    WholeRecords records;
    records.add(shape, 0, 0);
    records.add(shape, 0, 3, 2);
    qss::sim::RecordChecker checker(shape, 2);
    checker.checkRecords(records.batch());
    EXPECT_EQ(checker.missingAfterLast(0, 7), 3u);
    EXPECT_EQ(checker.missingAfterLast(0, 4), 0u);
    EXPECT_EQ(checker.missingAfterLast(1, 5), 5u);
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
