#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "intake/data_callback.h"
#include "fake_clock.h"
#include "packet_tree.h"
#include "spares/spare_pool.h"
#include "queue_fixture.h"
#include "read_arrays.h"
#include "sim_source.h"

namespace qss {
namespace {

using test::BlockSpec;
using test::PacketTree;
using ReadTest = test::QueueTest;

// The reads look at a test::FakeClock: the deadline tests step it at each
// look.

int read(test::ReadArrays& out, int recordCount, int capacity, int timeoutSeconds = 0) {
    out.capacity = capacity;
    return out.read(recordCount, &test::FakeClock::now, timeoutSeconds);
}

void queue(int tag, std::vector<BlockSpec> blocks) {
    PacketTree packet(blocks);
    StreamDataCallback(tag, packet.get());
}

void queueRecords(int count) {
    for (int i = 0; i < count; ++i) queue(i, {{static_cast<std::uint32_t>(i), 0, test::ramp(2)}});
}

TEST_F(ReadTest, TakesRecordsOldestFirstAndDropsSamplesBeyondCapacity) {
    queue(11, {{1, 2, test::ramp(4, 0)}});
    queue(12, {{3, 4, test::ramp(3, 100)}});
    queue(13, {{5, 6, test::ramp(5, 200)}});

    test::ReadArrays out(3, 12);
    ASSERT_EQ(read(out, 3, 10), 0);
    EXPECT_EQ(out.records, 3);
    EXPECT_EQ(out.written, 10);
    EXPECT_EQ(GetBufferCount(), 0);
    EXPECT_EQ(out.tags, (std::vector<int>{11, 12, 13}));
    EXPECT_EQ(out.a, (std::vector<double>{1, 3, 5}));
    EXPECT_EQ(out.b, (std::vector<double>{2, 4, 6}));
    EXPECT_EQ(out.samples, (std::vector<double>{0, 1, 2, 3, 100, 101, 102, 200, 201, 202, -1, -1}));
}

TEST_F(ReadTest, ConcatenatesBlocksAndTakesHeadersFromTheFirstBlockOnly) {
    queue(1, {{0xFFFFFFFFu, 0x80000000u, test::ramp(2, 10)}, {7, 8, test::ramp(3, 20)}});
    queue(2, {{9, 10, {}}, {11, 12, test::ramp(1, 30)}});

    test::ReadArrays out(2, 8);
    ASSERT_EQ(read(out, 2, 8), 0);
    EXPECT_EQ(out.a, (std::vector<double>{4294967295.0, 9}));
    EXPECT_EQ(out.b, (std::vector<double>{2147483648.0, 10}));
    EXPECT_EQ(out.samples, (std::vector<double>{10, 11, 20, 21, 22, 30, -1, -1}));
    EXPECT_EQ(out.written, 6);
}

// Records too large for any size class come from the heap and go back to
// it, between small ones that come from the spares: rounds of them read back
// whole and in order.
TEST_F(ReadTest, RecordsTooLargeForAnySizeClassReadBackWhole) {
    const auto big = static_cast<std::size_t>(kLargestSpareBytes / sizeof(float)) + 1;
    for (int round = 0; round < 3; ++round) {
        queue(1, {{1, 2, test::ramp(3, 10)}});
        queue(2, {{3, 4, test::ramp(big, 0)}, {9, 9, {}}, {5, 6, test::ramp(2, 7)}});
        queue(3, {{7, 8, test::ramp(1, 5)}});

        test::ReadArrays out(3, big + 6);
        ASSERT_EQ(read(out, 3, static_cast<int>(big + 6)), 0);
        ASSERT_EQ(out.records, 3);
        EXPECT_EQ(out.tags, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(out.a, (std::vector<double>{1, 3, 7}));
        ASSERT_EQ(out.written, static_cast<int>(big + 6));
        std::vector<double> expected = {10, 11, 12};
        for (std::size_t i = 0; i < big; ++i) expected.push_back(static_cast<double>(i));
        expected.insert(expected.end(), {7, 8, 5});
        EXPECT_EQ(out.samples, expected) << "round " << round;
    }
}

// Records asked for and capacity given against what a queue of four records
// of two samples each yields.
struct CountCase {
    const char* name;
    int recordCount;
    int capacity;
    int recordsRead;
    int samplesWritten;
    int left;
};

class ReadCounts : public ReadTest, public testing::WithParamInterface<CountCase> {};

TEST_P(ReadCounts, TakeWhatIsAskedAndWhatIsThere) {
    const CountCase& c = GetParam();
    queueRecords(4);
    test::ReadArrays out(8, 8);
    ASSERT_EQ(read(out, c.recordCount, c.capacity), 0);
    EXPECT_EQ(out.records, c.recordsRead);
    EXPECT_EQ(out.written, c.samplesWritten);
    EXPECT_EQ(GetBufferCount(), c.left);
    for (int i = c.recordsRead; i < 8; ++i) EXPECT_EQ(out.tags[static_cast<std::size_t>(i)], -1);
    for (int i = c.samplesWritten; i < 8; ++i)
        EXPECT_EQ(out.samples[static_cast<std::size_t>(i)], -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadCounts,
                         testing::Values(CountCase{"NoRecordsAsked", 0, 8, 0, 0, 4},
                                         CountCase{"NegativeRecordsAsked", -3, 8, 0, 0, 4},
                                         CountCase{"SomeRecords", 2, 8, 2, 4, 2},
                                         CountCase{"ZeroCapacity", 3, 0, 3, 0, 1},
                                         CountCase{"NegativeCapacity", 3, -5, 3, 0, 1},
                                         CountCase{"CapacityEndsMidRecord", 4, 3, 4, 3, 0},
                                         CountCase{"MoreAskedThanQueued", 8, 8, 4, 8, 0}),
                         [](const testing::TestParamInfo<CountCase>& named) {
                             return named.param.name;
                         });

TEST_F(ReadTest, AnyNullPointerIsRefusedWithNothingTouched) {
    queueRecords(2);
    for (int which = 0; which < 6; ++which) {
        test::ReadArrays out(2, 4);
        double* a = which == 0 ? nullptr : out.a.data();
        double* b = which == 1 ? nullptr : out.b.data();
        int* tags = which == 2 ? nullptr : out.tags.data();
        int* records = which == 3 ? nullptr : &out.records;
        double* samples = which == 4 ? nullptr : out.samples.data();
        int* written = which == 5 ? nullptr : &out.written;
        EXPECT_EQ(readStreamingData(2, a, b, tags, records, 4, samples, written, 0,
                                    &test::FakeClock::now),
                  ERR_NULL_ARGUMENT);
        EXPECT_EQ(out.records, -7) << "pointer " << which;
        EXPECT_EQ(out.written, -7) << "pointer " << which;
        EXPECT_EQ(out.tags[0], -1);
        EXPECT_EQ(GetBufferCount(), 2);
    }
    EXPECT_EQ(ERR_NULL_ARGUMENT, -1074003967);
}

TEST_F(ReadTest, RecordsWithoutAFirstBlockReadAsZeros) {
    queue(1, {});
    PacketTree nullFirst({{0, 0, {}, true}, {5, 6, test::ramp(2, 40)}});
    StreamDataCallback(2, nullFirst.get());

    test::ReadArrays out(2, 4);
    ASSERT_EQ(read(out, 2, 4), 0);
    EXPECT_EQ(out.records, 2);
    EXPECT_EQ(out.tags, (std::vector<int>{1, 2}));
    EXPECT_EQ(out.a, (std::vector<double>{0, 0}));
    EXPECT_EQ(out.b, (std::vector<double>{0, 0}));
    EXPECT_EQ(out.samples, (std::vector<double>{40, 41, -1, -1}));
    EXPECT_EQ(GetBufferCount(), 0);
}

// The deadline is timeoutSeconds + 30 s after the call began, tested before
// each record. The clock moves 10 s each time the reader looks at it.
struct DeadlineCase {
    const char* name;
    std::int64_t start;
    int timeoutSeconds;
    int recordsRead;
};

class ReadDeadline : public ReadTest, public testing::WithParamInterface<DeadlineCase> {};

TEST_P(ReadDeadline, StopsTakingRecordsOnceItHasPassed) {
    const DeadlineCase& c = GetParam();
    queueRecords(8);
    test::FakeClock clock(c.start, 10'000);
    test::ReadArrays out(8, 16);
    ASSERT_EQ(read(out, 8, 16, c.timeoutSeconds), 0);
    EXPECT_EQ(out.records, c.recordsRead);
    EXPECT_EQ(GetBufferCount(), 8 - c.recordsRead);
}

// Timeout 1: deadline at start + 31 s. Reads at +10, +20, +30 are before it;
// at +40 the read stops. A start past 2^31 ms is a host up for 25 days.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadDeadline,
    testing::Values(DeadlineCase{"NoTimeout", 0, 0, 8}, DeadlineCase{"NegativeTimeout", 0, -5, 8},
                    DeadlineCase{"OneSecond", 0, 1, 3},
                    DeadlineCase{"LongUptime", (std::int64_t{1} << 31) - 15'000, 1, 3},
                    DeadlineCase{"LargestTimeout", std::int64_t{1} << 40, INT_MAX, 8}),
    [](const testing::TestParamInfo<DeadlineCase>& named) { return named.param.name; });

TEST_F(ReadTest, DeadlineReachedExactlyStopsBeforeTheRecord) {
    queueRecords(4);
    test::FakeClock clock(0, 31'000 / 2);  // looks at 0, 15.5 s, then 31 s: the deadline itself
    test::ReadArrays out(4, 8);
    ASSERT_EQ(read(out, 4, 8, 1), 0);
    EXPECT_EQ(out.records, 1);
}

TEST_F(ReadTest, ExpiredBeforeTheFirstRecordTakesNone) {
    queueRecords(2);
    test::FakeClock clock(0, 40'000);
    test::ReadArrays out(2, 4);
    ASSERT_EQ(read(out, 2, 4, 1), 0);
    EXPECT_EQ(out.records, 0);
    EXPECT_EQ(out.written, 0);
    EXPECT_EQ(GetBufferCount(), 2);
}

// Readers at once, while producers append: each record comes out exactly
// once, whole, in order per producer. The queue starts full and the readers
// start together and take small bites, so that their reads overlap all the
// time: without the read lock they would take the same records.
TEST_F(ReadTest, OverlappingReadsTakeEveryRecordExactlyOnce) {
    constexpr std::uint32_t kProducers = 2;
    constexpr std::uint32_t kPackets = 20000;
    constexpr int kReaders = 3;
    constexpr int kBite = 5;
    sim::SourceOptions options;
    options.producers = kProducers;
    options.shape = {2, 1, 8};
    options.timeCallbacks = false;
    for (std::uint32_t s = 0; s < kPackets / 2; ++s) {
        for (std::uint32_t p = 0; p < kProducers; ++p) {
            sim::Packet packet(options.shape);
            packet.fill(p, s);
            StreamDataCallback(packet.tag(), packet.get());
        }
    }
    options.firstSequence = kPackets / 2;
    options.packetsPerProducer = kPackets / 2;

    std::vector<sim::Reader> readers(kReaders, sim::Reader(options.shape, kProducers, kBite));
    {
        sim::Source source(&StreamDataCallback, options);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (sim::Reader& reader : readers) {
            threads.emplace_back([&] {
                ++ready;
                while (ready < kReaders) std::this_thread::yield();
                while (!source.finished() || GetBufferCount() > 0) {
                    reader.readOnce(&ReadStreamingData, kBite);
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    sim::RecordChecker all(options.shape, kProducers);
    for (const sim::Reader& reader : readers) {
        EXPECT_EQ(reader.checker.tally().wrong, 0u);
        EXPECT_EQ(reader.checker.tally().outOfOrder, 0u);
        all.merge(reader.checker);
    }
    EXPECT_EQ(all.tally().duplicated, 0u);
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        EXPECT_EQ(all.lost(p, kPackets), 0u) << p;
        EXPECT_EQ(all.next(p), kPackets) << p << ": a sequence never sent";
    }
}

}  // namespace
}  // namespace qss

namespace qss {
namespace {

TEST_F(ReadTest, SampleCountFollowsTheQueueAndSizesAReadExactly) {
    EXPECT_EQ(GetBufferSampleCount(), 0);
    queue(1, {{1, 2, test::ramp(4)}, {3, 4, test::ramp(3)}});
    queue(2, {});
    PacketTree broken(
        {{0, 0, test::ramp(5), true}, {5, 6, test::ramp(9), false, true}, {7, 8, test::ramp(2)}});
    StreamDataCallback(3, broken.get());  // only the last block has samples to copy
    EXPECT_EQ(GetBufferSampleCount(), 9);

    const auto records = static_cast<std::size_t>(GetBufferCount());
    const auto samples = static_cast<std::size_t>(GetBufferSampleCount());
    test::ReadArrays out(records, samples);
    ASSERT_EQ(read(out, 2, 0), 0);  // all of their samples dropped, still counted off
    EXPECT_EQ(GetBufferSampleCount(), 2);
    ASSERT_EQ(read(out, 1, static_cast<int>(samples)), 0);
    EXPECT_EQ(out.written, 2);
    EXPECT_EQ(GetBufferSampleCount(), 0);
}

TEST(RecordQueue, SampleCountStopsAtIntMax) {
    RecordQueue queue;
    QueueEntry records[2] = {};
    for (QueueEntry& record : records) {
        record.sampleCount = 0x7FFFFFF0u;  // counts only: nothing reads samples here
        ASSERT_TRUE(queue.append(&record));
    }
    EXPECT_EQ(queue.sampleCount(), INT_MAX);
    EXPECT_EQ(test::takeFront(queue), &records[0]);
    EXPECT_EQ(queue.sampleCount(), 0x7FFFFFF0);
    EXPECT_EQ(test::takeFront(queue), &records[1]);
    EXPECT_EQ(queue.sampleCount(), 0);
}

TEST(RecordQueue, NextRecordSampleCountIsTheFrontRecordsCappedAtIntMax) {
    RecordQueue queue;
    QueueEntry records[3] = {};
    const std::uint64_t counts[3] = {0x80000010u, 5, 7};
    EXPECT_EQ(queue.frontSampleCount(), 0);
    for (int i = 0; i < 3; ++i) {
        records[i].sampleCount = counts[i];
        ASSERT_TRUE(queue.append(&records[i]));
    }
    EXPECT_EQ(queue.frontSampleCount(), INT_MAX);
    test::takeFront(queue);
    EXPECT_EQ(queue.frontSampleCount(), 5);
    test::takeFront(queue);
    EXPECT_EQ(queue.frontSampleCount(), 7);
    test::takeFront(queue);
    EXPECT_EQ(queue.frontSampleCount(), 0);
}

// Each reading thread's clock reads 0 for the read's start and for the
// first `looksLeft` records the read looks at, then jumps past any deadline:
// the read ends at a record it picks, most often inside a batch.
thread_local int looksLeft = 0;
std::int64_t budgetClock() noexcept {
    return looksLeft-- >= 0 ? 0 : std::int64_t{1} << 40;
}
thread_local std::mt19937 budgetRandom{7};
thread_local std::uint64_t budgetOverruns = 0;

int readWithDeadline(int recordCount, double* headerA, double* headerB, int* tags, int* recordsRead,
                     int sampleCapacity, double* samples, int* samplesWritten, int) {
    const int looks = std::uniform_int_distribution<int>(0, 150)(budgetRandom);
    looksLeft = looks;
    const int status = readStreamingData(recordCount, headerA, headerB, tags, recordsRead,
                                         sampleCapacity, samples, samplesWritten, 1, &budgetClock);
    budgetOverruns += *recordsRead > looks;
    return status;
}

// Readers whose deadlines pass at any record, while producers outnumbering
// the cores append and another thread keeps asking for the counts: every
// record is still read once, whole, in order; a read reports exactly the
// records and samples it stored, and stops at its deadline; and the counts
// asked for meanwhile never show a record no producer made.
TEST_F(ReadTest, DeadlinesPassingMidBatchUnderOverlappingReadsLoseNothing) {
    constexpr std::uint32_t kProducers = 4;
    constexpr std::uint32_t kPackets = 15000;
    const sim::Shape shape{2, 0, 9};
    sim::SourceOptions options;
    options.producers = kProducers;
    options.shape = shape;
    options.packetsPerProducer = kPackets;
    options.timeCallbacks = false;
    const int asks[] = {1, 63, 64, 65, 200};
    std::vector<sim::Reader> readers;
    for (int ask : asks) readers.emplace_back(shape, kProducers, ask);
    std::vector<std::uint64_t> overruns(readers.size(), 0);
    std::atomic<bool> done{false};
    std::atomic<int> badFront{0};
    {
        sim::Source source(&StreamDataCallback, options);
        std::thread counter([&] {
            while (!done) {
                const int front = GetNextRecordSampleCount();
                // Two blocks of at most nine samples each.
                if (front < 0 || front > 18) ++badFront;
                if (GetBufferCount() < 0 || GetBufferSampleCount() < 0) ++badFront;
            }
        });
        std::vector<std::thread> threads;
        for (std::size_t r = 0; r < readers.size(); ++r) {
            threads.emplace_back([&, r] {
                budgetRandom.seed(static_cast<unsigned>(r) + 1);
                while (!source.finished() || GetBufferCount() > 0) {
                    readers[r].readOnce(&readWithDeadline, asks[r]);
                    std::this_thread::yield();
                }
                overruns[r] = budgetOverruns;
            });
        }
        for (auto& t : threads) t.join();
        done = true;
        counter.join();
    }
    EXPECT_EQ(badFront.load(), 0);
    sim::RecordChecker all(shape, kProducers);
    for (std::size_t r = 0; r < readers.size(); ++r) {
        const sim::Reader& reader = readers[r];
        EXPECT_EQ(reader.badStatuses, 0u);
        EXPECT_EQ(overruns[r], 0u) << "reads past their deadline, reader " << r;
        EXPECT_EQ(reader.samplesWritten, reader.samplesCarried) << "reader " << r;
        EXPECT_EQ(reader.checker.tally().wrong, 0u);
        EXPECT_EQ(reader.checker.tally().outOfOrder, 0u);
        all.merge(reader.checker);
    }
    EXPECT_EQ(all.tally().duplicated, 0u);
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        EXPECT_EQ(all.lost(p, kPackets), 0u) << "producer " << p;
    }
    EXPECT_EQ(GetBufferCount(), 0);
}

// Reads through an unload and exits 0 when every read came out intact.
[[noreturn]] void readThroughUnload() {
    constexpr std::uint32_t kProducers = 3;
    const sim::Shape shape{2, 0, 9};
    sim::SourceOptions options;
    options.producers = kProducers;
    options.shape = shape;
    options.packetsPerProducer = 4000;
    options.timeCallbacks = false;
    const int asks[] = {1, 64, 300};
    std::vector<sim::Reader> readers;
    for (int ask : asks) readers.emplace_back(shape, kProducers, ask);
    std::atomic<int> started{0};
    {
        sim::Source source(&StreamDataCallback, options);
        std::vector<std::thread> threads;
        for (std::size_t r = 0; r < readers.size(); ++r) {
            threads.emplace_back([&, r] {
                for (int i = 0; i < 400; ++i) {
                    readers[r].readOnce(&ReadStreamingData, asks[r]);
                    if (i == 3) ++started;
                }
            });
        }
        while (started.load() < 3) std::this_thread::yield();
        releaseAtUnload();
        for (auto& t : threads) t.join();
    }
    sim::RecordChecker all(shape, kProducers);
    bool intact = true;
    for (const sim::Reader& reader : readers) {
        intact = intact && reader.badStatuses == 0 && reader.checker.tally().wrong == 0 &&
                 reader.checker.tally().outOfOrder == 0 &&
                 reader.samplesWritten == reader.samplesCarried;
        all.merge(reader.checker);
    }
    intact = intact && all.tally().duplicated == 0;
    std::fprintf(stderr, "records read %llu\n",
                 static_cast<unsigned long long>(all.tally().records));
    std::_Exit(intact ? 0 : 3);
}

// Unload while reads are under way, with records still queued and data
// sources still calling: each read finishes with the records it took, whole
// and in order, and no record is touched after the close freed it. In a
// child process, since the process's queue stays closed for good.
TEST(ReadAtUnloadDeathTest, ReadsUnderWayWhenTheQueueClosesFinishIntact) {
    EXPECT_EXIT(readThroughUnload(), testing::ExitedWithCode(0), "records read");
}

}  // namespace
}  // namespace qss
