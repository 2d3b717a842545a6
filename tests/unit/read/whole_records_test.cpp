/*
 * Queues packets through StreamDataCallback and checks what readStreamingRecords writes back:
 * record tags, block headers, samples, drop counts and the three counters. The queue belongs to
 * the whole process, so a record left unread is met by the next read, and many tests end by
 * checking that GetBufferCount is 0. Each call writes into arrays filled beforehand with a marker,
 * which shows both what was written and what was left alone. Waiting is tested on scripted clocks,
 * with records queued from inside the wait. A last test checks the number GetServerVersion
 * returns.
 */
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

#include "intake/data_callback.h"
#include "packet_tree.h"
#include "queue/record_queue.h"
#include "queue_fixture.h"
#include "read/whole_records.h"
#include "wait_clocks.h"

namespace qss {
namespace {

using test::BlockSpec;
using test::PacketTree;
using WholeRecords = test::QueueTest;

// The headers queued here are unsigned and no sample queued is -7, so this value can't be mistaken
// for data. The int arrays and counters use -7 in the same way.
constexpr double kUntouched = -7.0;

// One call's arrays, pre-filled so that untouched elements show.
struct Arrays {
    // blockCounts and droppedBefore copy tags, and headerB copies headerA. Members are initialized
    // in the order they are declared, so tags and headerA must stay declared ahead of their
    // copies.
    Arrays(int records, int blocks, int sampleSlots)
        : tags(static_cast<std::size_t>(records), -7),
          blockCounts(tags),
          droppedBefore(tags),
          headerA(static_cast<std::size_t>(blocks), kUntouched),
          headerB(headerA),
          sampleCounts(static_cast<std::size_t>(blocks), -7),
          samples(static_cast<std::size_t>(sampleSlots), kUntouched) {}
    std::vector<int> tags, blockCounts, droppedBefore;
    std::vector<double> headerA, headerB;
    std::vector<int> sampleCounts;
    std::vector<double> samples;
    // The counters start at -7 rather than 0, so a call that returns without setting them differs
    // from one that reports nothing read.
    int recordsRead = -7;
    int blocksWritten = -7;
    int samplesWritten = -7;
};

// A capacity of -1 stands for the array's real size, while 0 is passed on as a true capacity of
// nothing. A smaller capacity than the real one lets a test see writes past it without overrunning
// memory. recordCount isn't checked against the arrays, so callers keep it within the size they
// built.
int read(Arrays& a, int recordCount, int timeoutMs = 0, WaitClock* clock = nullptr,
         int blockCapacity = -1, int sampleCapacity = -1) {
    test::LeapingWaitClock leaping;
    WaitClock& use = clock != nullptr ? *clock : leaping;
    return readStreamingRecords(
        recordCount, a.tags.data(), a.blockCounts.data(), a.droppedBefore.data(), &a.recordsRead,
        blockCapacity >= 0 ? blockCapacity : static_cast<int>(a.headerA.size()), a.headerA.data(),
        a.headerB.data(), a.sampleCounts.data(), &a.blocksWritten,
        sampleCapacity >= 0 ? sampleCapacity : static_cast<int>(a.samples.size()),
        a.samples.data(), &a.samplesWritten, timeoutMs, use);
}

// The PacketTree dies on return, so a later read can only give what the callback copied. The
// callback's result is ignored, which lets dropOne use this for a packet that is refused.
void queue(int tag, const std::vector<BlockSpec>& blocks) {
    PacketTree packet(blocks);
    StreamDataCallback(tag, packet.get());
}

// A packet the buffer limit turns away: dropped, and counted.
void dropOne() {
    // set returns the limit it replaces, which is put back below so that later packets aren't
    // turned away too.
    const int before = recordQueue().limit().set(1);
    // 300,000 floats are 1,200,000 bytes, more than the 1,048,576 of a 1 MiB limit.
    queue(-1, {{0, 0, std::vector<float>(300000)}});
    recordQueue().limit().set(before);
}

TEST_F(WholeRecords, GiveEveryBlocksHeadersAndWhereEachRecordAndBlockBegins) {
    queue(11, {{7, 6, test::ramp(2, 10)}, {9, 8, test::ramp(3, 20)}});
    // A null block keeps its place with headers of 0 and a sample count of -1. The large headers
    // must come back as positive doubles, 4294967295 and 2147483648, which a pass through a signed
    // int would turn negative.
    queue(12, {{1, 1, {}, /*nullBlock=*/true}, {0xFFFFFFFFu, 0x80000000u, test::ramp(1, 30)}});
    queue(13, {});
    // A block with null samples and one with no samples both give a count of 0 and keep their
    // headers, unlike the null block's -1.
    queue(14, {{5, 4, {}, false, /*nullSamples=*/true}, {3, 2, {}}});

    Arrays a(8, 8, 8);
    ASSERT_EQ(read(a, 8), 0);
    EXPECT_EQ(a.recordsRead, 4);
    EXPECT_EQ(a.blocksWritten, 6);
    EXPECT_EQ(a.samplesWritten, 6);
    EXPECT_EQ(a.tags, (std::vector<int>{11, 12, 13, 14, -7, -7, -7, -7}));
    EXPECT_EQ(a.blockCounts, (std::vector<int>{2, 2, 0, 2, -7, -7, -7, -7}));
    EXPECT_EQ(a.headerA, (std::vector<double>{7, 9, 0, 4294967295.0, 5, 3, kUntouched, kUntouched}));
    EXPECT_EQ(a.headerB, (std::vector<double>{6, 8, 0, 2147483648.0, 4, 2, kUntouched, kUntouched}));
    EXPECT_EQ(a.sampleCounts, (std::vector<int>{2, 3, -1, 1, 0, 0, -7, -7}));
    // Blocks are packed without gaps, so a start is the sum of the counts before it, with -1
    // adding nothing: 30 stands at 2 + 3 = 5.
    EXPECT_EQ(a.samples, (std::vector<double>{10, 11, 20, 21, 22, 30, kUntouched, kUntouched}));
    EXPECT_EQ(GetBufferCount(), 0);
}

TEST_F(WholeRecords, StopAtTheFirstRecordThatDoesNotFitAndLeaveItForTheNextCall) {
    struct Case {
        const char* name;
        int records, blocks, samples;
        int read;  // of records of {2 blocks, 4 samples}, {1, 3}, {2, 5}
    };
    // The three records need 5 blocks and 12 samples together. With room for 10 samples, the first
    // two take 4 + 3 = 7 and the 3 left can't hold the third's 5. With 2 blocks, the first record
    // uses both.
    const Case cases[] = {
        {"every array large enough", 3, 5, 12, 3},
        {"samples run out at the third", 3, 5, 10, 2},
        {"blocks run out at the third", 3, 4, 12, 2},
        {"records run out", 1, 5, 12, 1},
        {"the second needs a block more than is left", 3, 2, 12, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queue(1, {{1, 0, test::ramp(2, 0)}, {2, 0, test::ramp(2, 2)}});
        queue(2, {{3, 0, test::ramp(3, 100)}});
        queue(3, {{4, 0, test::ramp(1, 200)}, {5, 0, test::ramp(4, 201)}});
        const int blocksOf[] = {2, 1, 2};
        const int samplesOf[] = {4, 3, 5};

        Arrays a(c.records, c.blocks, c.samples);
        ASSERT_EQ(read(a, c.records), 0);
        ASSERT_EQ(a.recordsRead, c.read);
        int blocks = 0;
        int samples = 0;
        for (int i = 0; i < c.read; ++i) {
            blocks += blocksOf[i];
            samples += samplesOf[i];
        }
        EXPECT_EQ(a.blocksWritten, blocks);
        EXPECT_EQ(a.samplesWritten, samples);
        // Nothing of a record left behind is written.
        for (std::size_t s = static_cast<std::size_t>(samples); s < a.samples.size(); ++s) {
            EXPECT_EQ(a.samples[s], kUntouched);
        }
        // The rest comes whole, in order, to the next call.
        Arrays rest(3, 5, 12);
        ASSERT_EQ(read(rest, 3), 0);
        ASSERT_EQ(rest.recordsRead, 3 - c.read);
        for (int i = 0; i < rest.recordsRead; ++i) EXPECT_EQ(rest.tags[i], c.read + i + 1);
        // When the first call took everything, this one finds the queue empty and must still
        // report 12 - 12 = 0 samples.
        EXPECT_EQ(rest.samplesWritten, 12 - samples);
        EXPECT_EQ(GetBufferCount(), 0);
    }
}

// With ERR_RECORD_TOO_LARGE the counters change meaning: blocksWritten and samplesWritten give the
// full needs of the first waiting record, here 3 and 6, even when only one array is too small. The
// record stays queued, so each case meets the same one.
TEST_F(WholeRecords, ARecordLargerThanTheArraysStaysAndSaysWhatItNeeds) {
    struct Case {
        const char* name;
        int blockCapacity, sampleCapacity;
    };
    const Case cases[] = {{"too many samples", 4, 5}, {"too many blocks", 2, 100},
                          {"no room at all", 0, 0}};
    queue(5, {{1, 0, test::ramp(2)}, {2, 0, test::ramp(2)}, {3, 0, test::ramp(2)}});
    queue(6, {{4, 0, test::ramp(1)}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arrays a(4, 8, 100);
        EXPECT_EQ(read(a, 4, 0, nullptr, c.blockCapacity, c.sampleCapacity), ERR_RECORD_TOO_LARGE);
        EXPECT_EQ(a.recordsRead, 0);
        EXPECT_EQ(a.blocksWritten, 3);
        EXPECT_EQ(a.samplesWritten, 6);
        EXPECT_EQ(a.tags[0], -7);
        EXPECT_EQ(a.samples[0], kUntouched);
        EXPECT_EQ(GetBufferCount(), 2);
    }
    // Once the host has grown its arrays, both come.
    Arrays a(4, 3, 6);
    // Arrays of exactly the reported sizes are enough. Record 6 would need a fourth block, so it
    // waits for the next call.
    EXPECT_EQ(read(a, 4), 0);
    EXPECT_EQ(a.recordsRead, 1);
    Arrays b(4, 3, 6);
    EXPECT_EQ(read(b, 4), 0);
    EXPECT_EQ(b.tags[0], 6);
}

TEST_F(WholeRecords, NullPointersWriteNothingAndNoRecordsAskedForTouchNothing) {
    queue(1, {{1, 2, test::ramp(3)}});
    for (int nulled = 0; nulled < 10; ++nulled) {
        SCOPED_TRACE(nulled);
        Arrays a(2, 2, 8);
        // The pointers stand in parameter order, so the index in a failure's trace tells which
        // argument was null. The call is made directly because the read helper can't pass a null.
        void* p[10] = {a.tags.data(),          a.blockCounts.data(), a.droppedBefore.data(),
                       &a.recordsRead,         a.headerA.data(),     a.headerB.data(),
                       a.sampleCounts.data(),  &a.blocksWritten,     a.samples.data(),
                       &a.samplesWritten};
        p[nulled] = nullptr;
        test::LeapingWaitClock clock;
        EXPECT_EQ(readStreamingRecords(2, static_cast<int*>(p[0]), static_cast<int*>(p[1]),
                                       static_cast<int*>(p[2]), static_cast<int*>(p[3]), 2,
                                       static_cast<double*>(p[4]), static_cast<double*>(p[5]),
                                       static_cast<int*>(p[6]), static_cast<int*>(p[7]), 8,
                                       static_cast<double*>(p[8]), static_cast<int*>(p[9]), 0,
                                       clock),
                  ERR_NULL_ARGUMENT);
        // Even the counters whose pointers are valid stay unwritten, and the record stays queued.
        EXPECT_EQ(a.recordsRead, -7);
        EXPECT_EQ(a.blocksWritten, -7);
        EXPECT_EQ(a.samplesWritten, -7);
        EXPECT_EQ(GetBufferCount(), 1);
    }
    // Asking for no records, or a negative number, is no error: the counters are set to 0 and
    // nothing is taken.
    for (int recordCount : {0, -1, INT_MIN}) {
        Arrays a(2, 2, 8);
        EXPECT_EQ(read(a, recordCount), 0);
        EXPECT_EQ(a.recordsRead, 0);
        EXPECT_EQ(a.blocksWritten, 0);
        EXPECT_EQ(a.samplesWritten, 0);
        EXPECT_EQ(a.tags[0], -7);
        EXPECT_EQ(GetBufferCount(), 1);
    }
}

TEST_F(WholeRecords, GiveEachDropOnceToTheFirstRecordQueuedAfterIt) {
    // Drops of earlier tests, not yet followed by a record, go to this one.
    queue(0, {{0, 0, {}}});
    // One sample slot is given although the block is empty, because data() of an empty vector may
    // be null and a null pointer is refused.
    Arrays first(1, 1, 1);
    ASSERT_EQ(read(first, 1), 0);
    const int droppedAtStart = GetDroppedCount();

    queue(1, {{0, 0, {}}});
    dropOne();
    dropOne();
    queue(2, {{0, 0, {}}});
    queue(3, {{0, 0, {}}});
    dropOne();
    Arrays a(4, 4, 1);
    ASSERT_EQ(read(a, 4), 0);
    ASSERT_EQ(a.recordsRead, 3);
    // Both drops between records 1 and 2 go to record 2. The one after record 3 has no record
    // behind it yet.
    EXPECT_EQ(a.droppedBefore, (std::vector<int>{0, 2, 0, -7}));
    // The last drop waits for a record behind it; the old read passes it on
    // to nobody, but does not give it twice.
    queue(4, {{0, 0, {}}});
    dropOne();
    queue(5, {{0, 0, {}}});
    std::vector<double> ha(1), hb(1), samples(1);
    std::vector<int> tags(1);
    int records = 0;
    int written = 0;
    ASSERT_EQ(ReadStreamingData(1, ha.data(), hb.data(), tags.data(), &records, 1, samples.data(),
                                &written, 0),
              0);
    ASSERT_EQ(tags[0], 4);
    Arrays b(2, 2, 1);
    ASSERT_EQ(read(b, 2), 0);
    ASSERT_EQ(b.recordsRead, 1);
    EXPECT_EQ(b.tags[0], 5);
    // The drop pending since record 3 went with record 4, so record 5 gets 1, not 2.
    EXPECT_EQ(b.droppedBefore[0], 1);
    EXPECT_EQ(GetDroppedCount() - droppedAtStart, 4);
}

TEST_F(WholeRecords, WaitForTheFirstRecordOnlyWhenNoneWaitsAndNoLongerThanTheTimeout) {
    {
        SCOPED_TRACE("nothing comes: counters of 0, and never before the time is up");
        test::ScriptedClock clock(1000000);
        Arrays a(2, 2, 8);
        EXPECT_EQ(read(a, 2, 5, &clock), 0);
        EXPECT_EQ(a.recordsRead, 0);
        EXPECT_EQ(a.samplesWritten, 0);
        // The clock counts microseconds and the timeout milliseconds, so 5 becomes 5000. The wait
        // may overshoot by at most one millisecond.
        EXPECT_GE(clock.now(), 1000000 + 5000);
        EXPECT_LE(clock.now(), 1000000 + 5000 + 1000);
    }
    {
        SCOPED_TRACE("a record comes during the wait: taken with those behind it");
        test::ScriptedClock clock(1000000);
        // Both records are queued in one step of the clock, so the read that wakes for the first
        // must find the second as well.
        clock.at(1000000 + 2000, [] {
            queue(1, {{1, 0, test::ramp(2)}});
            queue(2, {{2, 0, test::ramp(2)}});
        });
        Arrays a(4, 4, 8);
        EXPECT_EQ(read(a, 4, 100, &clock), 0);
        EXPECT_EQ(a.recordsRead, 2);
        EXPECT_LT(clock.now(), 1000000 + 3000);
    }
    {
        SCOPED_TRACE("records wait, or no timeout: no sleep at all");
        // With a record waiting, even the endless timeout of -1 must not sleep. Each read empties
        // the queue for the next round.
        for (int timeout : {0, 100, -1}) {
            queue(3, {{3, 0, test::ramp(2)}});
            test::ScriptedClock clock;
            Arrays a(4, 4, 8);
            EXPECT_EQ(read(a, 4, timeout, &clock), 0);
            EXPECT_EQ(a.recordsRead, 1);
            EXPECT_EQ(clock.sleeps(), 0);
        }
        test::ScriptedClock clock;
        Arrays a(4, 4, 8);
        EXPECT_EQ(read(a, 4, 0, &clock), 0);
        EXPECT_EQ(a.recordsRead, 0);
        EXPECT_EQ(clock.sleeps(), 0);
    }
    {
        SCOPED_TRACE("no limit: waits for as long as it takes");
        test::ScriptedClock clock(0);
        // An hour in microseconds is 3,600,000,000, too large for a 32-bit int, hence the LL.
        clock.at(3600LL * 1000000, [] { queue(4, {{4, 0, test::ramp(1)}}); });
        Arrays a(1, 1, 1);
        EXPECT_EQ(read(a, 1, -1, &clock), 0);
        EXPECT_EQ(a.recordsRead, 1);
        EXPECT_EQ(a.tags[0], 4);
    }
}

// Records far larger than a batch's samples, which a read writes with the
// lock let go, keep their place among the small ones.
TEST_F(WholeRecords, LargeRecordsKeepTheirPlaceAndEverySample) {
    const std::uint32_t sizes[] = {3, 70000, 5, 40000, 40000, 1, 200000};
    int tag = 0;
    for (std::uint32_t size : sizes) {
        // Each record's ramp starts at its own thousand, and the short block of -1 and 0 marks its
        // end, so a lost, repeated or shifted sample shows. The highest value, 206,999, is still
        // exact in a float.
        queue(tag, {{size, 1, test::ramp(size, static_cast<float>(tag + 1) * 1000)},
                    {size + 1, 2, test::ramp(2, -1)}});
        ++tag;
    }
    Arrays a(8, 16, 400000);
    ASSERT_EQ(read(a, 8), 0);
    ASSERT_EQ(a.recordsRead, 7);
    std::size_t at = 0;
    for (int r = 0; r < 7; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(a.tags[r], r);
        EXPECT_EQ(a.sampleCounts[2 * r], static_cast<int>(sizes[r]));
        EXPECT_EQ(a.headerA[2 * r + 1], sizes[r] + 1);
        for (std::uint32_t i = 0; i < sizes[r]; ++i) {
            // Stops at a record's first wrong sample, so one shift doesn't report up to 200,000
            // failures.
            if (a.samples[at + i] != (r + 1) * 1000 + static_cast<double>(i)) {
                ADD_FAILURE() << "sample " << i;
                break;
            }
        }
        at += sizes[r];
        EXPECT_EQ(a.samples[at], -1);
        EXPECT_EQ(a.samples[at + 1], 0);
        at += 2;
    }
    EXPECT_EQ(a.samplesWritten, static_cast<int>(at));
}

// Two digits each go to minor and patch, so 1.2.3 would be 10203. The lower bound of 300, which is
// 0.3.0, doesn't depend on the build's macros.
TEST(ServerVersion, IsTheProjectsVersionAsOneNumber) {
    EXPECT_EQ(GetServerVersion(),
              QSS_TEST_VERSION_MAJOR * 10000 + QSS_TEST_VERSION_MINOR * 100 + QSS_TEST_VERSION_PATCH);
    EXPECT_GE(GetServerVersion(), 300);
}

}  // namespace
}  // namespace qss
