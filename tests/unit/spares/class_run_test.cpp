// A read hands its records back to the spares with the runs of their size
// classes. Whatever the mix of classes in a stream, and however a reader's
// list of retired records is carried across its batches, every record must
// go back once, under its own class: a spare kept under a larger class than
// its memory is overrun by the next copy of that class, and one kept twice
// holds two queued copies at once.
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "case_name.h"
#include "intake/data_callback.h"
#include "packet_tree.h"
#include "platform/platform.h"
#include "probes.h"
#include "spares/heap.h"
#include "queue/record_queue.h"
#include "spares/spare_pool.h"
#include "queue_fixture.h"
#include "test_heap.h"

namespace qss {
namespace {

// Packets of three kinds, each a class of its own: 16 samples in one block,
// 8 blocks of 1024, and one block too large for any class.
enum Kind : char { kSmall = 's', kLarge = 'L', kHuge = 'H' };

std::vector<test::BlockSpec> specFor(Kind kind, int tag) {
    const float first = static_cast<float>(tag);
    switch (kind) {
        case kSmall:
            return {{static_cast<std::uint32_t>(tag), 1, test::ramp(16, first)}};
        case kLarge: {
            std::vector<test::BlockSpec> blocks;
            for (std::uint32_t b = 0; b < 8; ++b) {
                blocks.push_back({static_cast<std::uint32_t>(tag), 8, test::ramp(1024, first)});
            }
            return blocks;
        }
        case kHuge:
            return {{static_cast<std::uint32_t>(tag), 9,
                     test::ramp(kLargestSpareBytes / sizeof(float) + 1024, first)}};
    }
    return {};
}

// The kinds of a stream, from a pattern repeated: runs of a kind written
// as the kind's letter after a count, e.g. "1s8L" for one small packet,
// then eight large ones.
std::vector<Kind> streamOf(const std::string& pattern, std::size_t packets) {
    std::vector<Kind> once;
    int n = 0;
    for (char ch : pattern) {
        if (ch >= '0' && ch <= '9') {
            n = n * 10 + (ch - '0');
        } else {
            for (int i = 0; i < (n == 0 ? 1 : n); ++i) once.push_back(static_cast<Kind>(ch));
            n = 0;
        }
    }
    std::vector<Kind> kinds;
    while (kinds.size() < packets) kinds.push_back(once[kinds.size() % once.size()]);
    return kinds;
}

// What a list of retired records must be after any take: runs that begin
// at its first record, each further on than the last and before the end,
// each of another class than the one before (a class is written once per
// run, not per record), and the class of every record as the record itself
// has it.
void expectWellFormed(const Retired& list) {
    ASSERT_GE(list.count, 0);
    ASSERT_LE(list.count, Retired::kCapacity);
    ASSERT_EQ(list.runCount == 0, list.count == 0) << list.runCount << " runs, " << list.count;
    ASSERT_LE(list.runCount, list.count);
    for (int r = 0; r < list.runCount; ++r) {
        const std::uint32_t start = list.runs[r].start;
        ASSERT_LT(start, static_cast<std::uint32_t>(list.count)) << "run " << r;
        if (r == 0) {
            ASSERT_EQ(start, 0u);
        } else {
            ASSERT_GT(start, list.runs[r - 1].start) << "run " << r;
            ASSERT_NE(list.runs[r].sizeClass, list.runs[r - 1].sizeClass) << "run " << r;
        }
    }
    for (int j = 0; j < list.count; ++j) {
        ASSERT_EQ(test::classOf(list, j), list.records[j]->sizeClass)
            << "record " << j << " of " << list.count;
    }
}

struct ReadCase {
    const char* name;
    std::string pattern;
    std::size_t packets;
    // Appended before each round of reading: one of these, drawn each time.
    std::vector<int> appendsPerRound;
    // Records asked of each take: one of these, drawn each time.
    std::vector<int> asks;
    // Takes between hand-backs; 0 to hand back only when the list has no
    // room for another take.
    int recycleEvery;
    std::uint64_t maxSamples;
};

using ClassRuns = test::QueueTest;
class ClassRunReads : public test::QueueTest, public testing::WithParamInterface<ReadCase> {};

// Takes as a reader takes, from the process's queue fed by the data
// callback, into one list carried across many takes. Each record read must
// sit in memory at least as large as its class, with its own samples; and
// once the queue is read empty and the list handed back, every block the
// library holds is a spare, kept once, in a class it is large enough for.
TEST_P(ClassRunReads, EveryRecordGoesBackOnceUnderItsOwnClass) {
    const ReadCase& c = GetParam();
    test::TestHeap sized(test::TestHeap::kSizes);
    const std::vector<Kind> kinds = streamOf(c.pattern, c.packets);
    std::mt19937 random(14122026);
    auto pick = [&](const std::vector<int>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    std::int64_t now = 1000000;
    auto list = std::make_unique<Retired>();
    int takesSinceRecycle = 0;
    std::size_t appended = 0;
    std::size_t read = 0;
    int wrongMemory = 0;
    int wrongContents = 0;
    // Allocations a record was read from, and reads from one read before.
    std::unordered_set<std::size_t> readFrom;
    std::size_t reused = 0;

    auto readSome = [&](std::size_t upTo) {
        while (read < upTo) {
            sparePool().plan(now += 2);
            RecordQueue::Batch batch;
            {
                LockGuard reading(ReadLock);
                batch = recordQueue().take(
                    pick(c.asks), c.maxSamples,
                    [&](const QueueEntry& record) {
                        const std::size_t bytes = sized.sizeOf(&record);
                        if (record.sizeClass != kNoSizeClass &&
                            bytes < sizeClassBytes(record.sizeClass)) {
                            ++wrongMemory;
                        }
                        reused += !readFrom.insert(sized.serialOf(&record)).second;
                        const StreamPacket& copy = *record.packet();
                        const auto tag = static_cast<int>(read);
                        const StreamBlock* last =
                            copy.blockCount != 0 ? copy.blocks[copy.blockCount - 1] : nullptr;
                        if (record.tag != tag || last == nullptr ||
                            last->headerA != static_cast<std::uint32_t>(tag) ||
                            last->sampleCount == 0 || last->samples[0] != static_cast<float>(tag) ||
                            last->samples[last->sampleCount - 1] !=
                                static_cast<float>(tag) +
                                    static_cast<float>(last->sampleCount - 1)) {
                            ++wrongContents;
                        }
                        ++read;
                        return true;
                    },
                    *list);
            }
            expectWellFormed(*list);
            if (testing::Test::HasFatalFailure()) return;
            ++takesSinceRecycle;
            const bool full = list->room() <= 1;
            if ((c.recycleEvery != 0 && takesSinceRecycle >= c.recycleEvery) || full) {
                sparePool().recycle(*list);
                ASSERT_EQ(list->count, 0);
                ASSERT_EQ(list->runCount, 0) << "runs left over after a hand-back";
                takesSinceRecycle = 0;
                if (now % 3 == 0) sparePool().topUp();
            }
            if (batch.count == 0 && !full) {
                ADD_FAILURE() << "a take found nothing with " << upTo - read << " waiting";
                return;
            }
        }
    };

    while (appended < kinds.size()) {
        const std::size_t round =
            std::min(kinds.size() - appended, static_cast<std::size_t>(pick(c.appendsPerRound)));
        for (std::size_t i = 0; i < round; ++i, ++appended) {
            const int tag = static_cast<int>(appended);
            test::PacketTree packet(specFor(kinds[appended], tag));
            ASSERT_EQ(StreamDataCallback(tag, packet.get()), 0) << tag;
        }
        readSome(appended);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(wrongMemory, 0) << "records copied into memory smaller than their class";
    EXPECT_EQ(wrongContents, 0) << "records read with another record's contents";
    EXPECT_EQ(read, kinds.size());
    // Otherwise no copy went into a spare, and the classes were never put
    // to the test.
    EXPECT_GT(reused, kinds.size() / 10);
    EXPECT_EQ(recordQueue().count(), 0);
    sparePool().recycle(*list);
    EXPECT_EQ(sized.freedTwice(), 0) << "blocks freed twice";

    // The queue read empty holds no record: all that is live is spares.
    std::unordered_set<void*> spares;
    std::size_t small = 0;
    // Those in the rings and those the callback's thread holds in its cache.
    test::SparePoolProbe::takeEach(sparePool(), [&](std::uint32_t cls, void* spare) {
        EXPECT_TRUE(spares.insert(spare).second) << "a spare kept twice, class " << cls;
        if (sized.sizeOf(spare) < sizeClassBytes(cls)) ++small;
    });
    EXPECT_EQ(small, 0u) << "spares kept under a class larger than their memory";
    EXPECT_EQ(sized.liveBlocks(), static_cast<std::int64_t>(spares.size()))
        << "records neither kept nor freed";
    for (void* spare : spares) heap::release(spare);
    EXPECT_EQ(sized.freedTwice(), 0);
}

const ReadCase kReadCases[] = {
    // Every record a run of its own, a list carried across many batches.
    {"alternating one by one, reader's batches", "1s1L", 3000, {1, 7, 64, 500}, {64}, 0, 65536},
    {"alternating, one record a take", "1s1L", 1500, {1, 3, 40}, {1}, 9, ~std::uint64_t{0}},
    {"one small then eight large", "1s8L", 3000, {5, 64, 700}, {1, 63, 64, 65, 319}, 0, 65536},
    // Long runs across batch and list boundaries.
    {"runs longer than a batch", "100s70L", 3000, {64, 321, 1000}, {64}, 3, 65536},
    {"runs of a list's length",
     "319s1L321s2L",
     4000,
     {320, 1000},
     {1, 64, 319, 320},
     0,
     ~std::uint64_t{0}},
    {"samples end batches mid-run", "3s5L", 2000, {1, 50, 400}, {64, 200}, 2, 9000},
    // Records of no class among those of a class.
    {"records too large for a class", "20s1H5L1H", 300, {1, 5, 30}, {1, 64}, 2, 65536},
    {"a hand-back after every take", "2s1L1s3L", 2000, {1, 2, 100}, {1, 2, 64}, 1, 65536},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClassRunReads, testing::ValuesIn(kReadCases), test::CaseName());

// Records of the list's own making: a take that takes nothing, a take into
// a list with no room, and a take that puts the queue's stub back and adds
// its last record after the walk. The runs stay those of the records.
TEST(ClassRunList, RunsFollowTheRecordsThroughEmptyAndLastTakes) {
    constexpr int kRecords = 40;
    auto records = std::make_unique<QueueEntry[]>(kRecords);
    // Classes a, b, b, a, a, a, b, ... : changes at every step and runs of three.
    for (int i = 0; i < kRecords; ++i) {
        records[i].sizeClass = (i % 7 == 0 || i % 7 >= 3) && i % 7 != 6 ? 11u : 12u;
        records[i].sampleCount = 1;
    }
    RecordQueue queue;
    auto list = std::make_unique<Retired>();
    auto take = [&](int ask) {
        LockGuard reading(ReadLock);
        return queue.take(
            ask, ~std::uint64_t{0}, [](const QueueEntry&) { return true; }, *list);
    };
    int appended = 0;
    int taken = 0;
    for (int step = 0; appended < kRecords; ++step) {
        // Nothing to take: the list is as it was.
        const int before = list->count;
        const int runsBefore = list->runCount;
        EXPECT_EQ(take(5).count, 0);
        EXPECT_EQ(list->count, before);
        EXPECT_EQ(list->runCount, runsBefore);
        const int n = std::min(1 + step % 4, kRecords - appended);
        for (int i = 0; i < n; ++i) ASSERT_TRUE(queue.append(&records[appended++]));
        // Everything visible: the last record goes to the list once the
        // stub is back, by another way than the walk.
        taken += take(64).count;
        ASSERT_EQ(taken, appended);
        expectWellFormed(*list);
        ASSERT_EQ(list->count, appended) << "the last record read is retired too";
        if (HasFatalFailure()) return;
        for (int j = 0; j < list->count; ++j) ASSERT_EQ(list->records[j], &records[j]);
    }
    // A list with no room takes nothing and keeps its runs.
    while (list->room() > 0) list->add(&records[list->count % kRecords]);
    ASSERT_TRUE(queue.append(&records[0]));
    const int runs = list->runCount;
    EXPECT_EQ(take(64).count, 0);
    EXPECT_EQ(list->runCount, runs);
    expectWellFormed(*list);
}

}  // namespace
}  // namespace qss
