// A record's memory goes back to the spares by way of a reader's list of
// retired records. These tests follow each record from its append to that
// list: it must get there exactly once, as it is taken and after its one
// read, beside its own size class; and none may be left behind once the
// queue is read empty.
#include <gtest/gtest.h>
#include <pthread.h>
#include <quorlan/streaming_server.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "intake/data_callback.h"
#include "intake/packet_copy.h"
#include "one_core.h"
#include "packet_tree.h"
#include "probes.h"
#include "queue_fixture.h"
#include "read_arrays.h"
#include "sim_source.h"
#include "test_heap.h"

namespace qss {
namespace {

constexpr int kListCapacity = Retired::kCapacity;

struct ModelCase {
    const char* name;
    // Appends stopped between their claim and their store at any one time.
    std::size_t heldAtMost;
    // Room left in the reader's list when a take begins, and the records it
    // asks for: one of each, drawn afresh for every take.
    std::vector<int> rooms;
    std::vector<int> asks;
    // One take in this many refuses a record, as a read whose deadline
    // passes does (0: none does).
    int refuseOneIn;
    std::uint64_t maxSamples;
};

// A queue of records the test owns, driven through appends, held appends
// released in any order, and takes of every size into lists with any room
// left. After each step the records' fates are checked against what the
// test knows: which are stored, which are read, which appends are held.
class RetiredModel : public testing::TestWithParam<ModelCase> {};
using RetiredReadSizes = test::QueueTest;

TEST_P(RetiredModel, EveryRecordIsRetiredOnceAndOnlyWhenNothingCanTouchIt) {
    const ModelCase& c = GetParam();
    constexpr int kRecords = 4000;
    // One more than the stream: appended after the queue is read empty.
    auto records = std::make_unique<QueueEntry[]>(kRecords + 1);
    for (int i = 0; i <= kRecords; ++i) {
        // Runs of three of a class, so that runs go on across takes.
        records[i].sizeClass = 100000u + static_cast<std::uint32_t>(i / 3);
        records[i].sampleCount = 1 + static_cast<std::uint64_t>(i % 5) * 7;
    }
    auto indexOf = [&](const QueueEntry* entry) -> int {
        if (entry < &records[0] || entry > &records[kRecords]) return -1;
        return static_cast<int>(entry - &records[0]);
    };
    QueueEntry filler;  // what the list already held before a take
    filler.sizeClass = 7;

    RecordQueue queue;
    std::vector<char> retired(kRecords + 1, 0), stored(kRecords + 1, 0);
    std::vector<int> reads(kRecords + 1, 0);
    struct Held {
        test::RecordQueueProbe::Claim slot;
        int index;
    };
    std::vector<Held> held;
    int claimed = 0;   // positions claimed, in index order
    int nextRead = 0;  // the oldest record not yet read
    std::mt19937 random(20261214);
    auto pick = [&](const std::vector<int>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };

    auto claimNext = [&]() -> Held {
        const int index = claimed++;
        test::RecordQueueProbe::Claim slot = test::RecordQueueProbe::claim(queue);
        EXPECT_NE(slot, nullptr);
        return Held{slot, index};
    };
    auto storeHeld = [&](const Held& h) {
        test::RecordQueueProbe::publish(h.slot, &records[h.index]);
        stored[h.index] = 1;
    };

    auto takeOnce = [&](int room, int ask, int refuseAt) {
        auto list = std::make_unique<Retired>();
        const int before = kListCapacity - room;
        for (int j = 0; j < before; ++j) list->add(&filler);
        // What the take may reach: the run of stored records from the oldest
        // unread, and of those the ones up to the sample limit.
        int visible = 0;
        while (nextRead + visible < claimed && stored[nextRead + visible]) ++visible;
        int withinSamples = 0;
        for (std::uint64_t samples = 0; withinSamples < visible && samples < c.maxSamples;) {
            samples += records[nextRead + withinSamples++].sampleCount;
        }
        int admitted = 0;
        RecordQueue::Batch batch;
        {
            LockGuard reading(ReadLock);
            batch = queue.take(
                ask, c.maxSamples,
                [&](const QueueEntry& record) {
                    if (admitted == refuseAt) return false;
                    const int index = indexOf(&record);
                    // Read in order, once, and never after it was handed back.
                    EXPECT_EQ(index, nextRead + admitted);
                    if (index >= 0) {
                        EXPECT_FALSE(retired[index]) << index;
                        ++reads[index];
                    }
                    ++admitted;
                    return true;
                },
                *list);
        }
        EXPECT_EQ(batch.count, admitted);
        // Never past what is stored or asked for; never short of it while
        // the list has room for the records.
        const int most = std::min({ask, withinSamples, refuseAt});
        EXPECT_LE(batch.count, most);
        EXPECT_GE(batch.count, std::max(0, std::min(most, room)))
            << "room " << room << ", ask " << ask << ", visible " << visible;
        if (batch.count > 0) {
            EXPECT_EQ(batch.first, &records[nextRead]);
        }

        EXPECT_LE(list->count, kListCapacity);
        EXPECT_LE(list->count - before, room);
        EXPECT_EQ(list->count - before, batch.count) << "a record taken and not listed";
        for (int j = 0; j < std::min(before, kListCapacity); ++j) {
            ASSERT_EQ(list->records[j], &filler) << "an entry the list held was overwritten";
        }
        for (int j = before; j < std::min(list->count, kListCapacity); ++j) {
            const int index = indexOf(list->records[j]);
            ASSERT_GE(index, 0) << "retired something that is no record of the queue's";
            EXPECT_FALSE(retired[index]) << "record " << index << " retired twice";
            retired[index] = 1;
            EXPECT_EQ(test::classOf(*list, j), records[index].sizeClass) << index;
            EXPECT_EQ(reads[index], 1) << "record " << index << " retired unread";
            EXPECT_EQ(index, nextRead + j - before) << "retired out of order";
        }
        nextRead += batch.count;
        // Everything read has left the queue.
        for (int i = 0; i < nextRead; ++i) {
            if (!retired[i]) {
                ADD_FAILURE() << "record " << i << " left behind, " << nextRead << " read";
                break;
            }
        }
    };

    while (claimed < kRecords) {
        const int op = std::uniform_int_distribution<int>(0, 9)(random);
        if (op < 5) {
            storeHeld(claimNext());
        } else if (op == 5 && held.size() < c.heldAtMost) {
            held.push_back(claimNext());
        } else if (op == 6 && !held.empty()) {
            // Held appends store in any order, not only the oldest first.
            const auto at = std::uniform_int_distribution<std::size_t>(0, held.size() - 1)(random);
            storeHeld(held[at]);
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            int refuseAt = INT_MAX;
            if (c.refuseOneIn != 0 &&
                std::uniform_int_distribution<int>(1, c.refuseOneIn)(random) == 1) {
                refuseAt = std::uniform_int_distribution<int>(0, 3)(random);
            }
            takeOnce(pick(c.rooms), pick(c.asks), refuseAt);
        }
        if (HasFatalFailure()) return;
    }
    for (const Held& h : held) storeHeld(h);
    held.clear();
    for (int guard = 0; nextRead < claimed && guard < kRecords; ++guard) {
        takeOnce(kListCapacity, 64, INT_MAX);
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(nextRead, claimed);
    int unretired = 0;
    for (int i = 0; i < claimed; ++i) {
        EXPECT_EQ(reads[i], 1) << i;
        unretired += !retired[i];
    }
    EXPECT_EQ(unretired, 0) << "records read and never handed back";
    // The queue read empty takes appends as before.
    storeHeld(claimNext());
    Retired last;
    EXPECT_EQ(test::takeOne(queue, last).first, &records[kRecords]);
    test::RecordQueueProbe::releaseSegmentsLeft(queue);
}

const ModelCase kModelCases[] = {
    {"roomy list, one record at a time", 0, {kListCapacity}, {1}, 0, ~std::uint64_t{0}},
    {"held appends, reads of every size",
     3,
     {kListCapacity},
     {1, 2, 5, 64, 1000},
     0,
     ~std::uint64_t{0}},
    {"lists nearly full", 2, {0, 1, 2, 3, 4, 65}, {1, 3, 64, 1000}, 0, ~std::uint64_t{0}},
    {"deadlines passing mid-batch", 2, {kListCapacity, 2, 66}, {1, 4, 64}, 3, ~std::uint64_t{0}},
    {"batches ended by samples", 2, {kListCapacity, 3}, {64, 1000}, 4, 20},
    {"no sample limit reached, every mix",
     4,
     {1, 2, 30, 65, kListCapacity},
     {1, 2, 7, 64, 500},
     5,
     100},
};

INSTANTIATE_TEST_SUITE_P(Cases, RetiredModel, testing::ValuesIn(kModelCases), test::CaseName());

// A read asked for exactly what is waiting gets all of it in one call,
// however the records fall into batches and however full its list of
// retired records gets on the way: a read that stopped early would tell the
// host it had caught up while records wait.
TEST_F(RetiredReadSizes, AReadForEverythingWaitingGetsItAll) {
    struct Case {
        int records;
        // Samples in every seventh record; the rest have two. A record with
        // enough samples ends its batch, so batches come in every length.
        std::uint32_t everySeventh;
    };
    const Case cases[] = {{1, 2},   {63, 2},   {64, 2},     {65, 2},     {255, 2},
                          {256, 2}, {257, 2},  {319, 2},    {320, 2},    {321, 2},
                          {640, 2}, {5000, 2}, {70, 70000}, {400, 9000}, {1000, 40000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.records << " records");
        std::uint64_t samples = 0;
        for (int i = 0; i < c.records; ++i) {
            const std::uint32_t n = i % 7 == 6 ? c.everySeventh : 2;
            test::PacketTree packet({{static_cast<std::uint32_t>(i), 0, test::ramp(n)}});
            ASSERT_EQ(StreamDataCallback(i, packet.get()), 0);
            samples += n;
        }
        ASSERT_EQ(GetBufferCount(), c.records);
        test::ReadArrays arrays(static_cast<std::size_t>(c.records),
                                static_cast<std::size_t>(samples));
        ASSERT_EQ(arrays.readAll(), 0);
        EXPECT_EQ(arrays.records, c.records);
        EXPECT_EQ(static_cast<std::uint64_t>(arrays.written), samples);
        const std::vector<int> tags = arrays.tagsRead();
        for (std::size_t i = 0; i < tags.size(); ++i) {
            if (tags[i] != static_cast<int>(i)) {
                ADD_FAILURE() << "record " << i << " read as " << tags[i];
                break;
            }
        }
        EXPECT_EQ(GetBufferCount(), 0);
    }
}

// The whole path under load: data sources outnumbering the cores copy into
// spares that overlapping readers hand back, with reads of one record, of
// more than a list holds, and of records so large that samples end every
// batch. Every record arrives once, intact and in order, which a spare
// reused while still queued would break; and once the queue is read empty
// and the spares dropped, no allocation is left.
struct StressCase {
    const char* name;
    sim::Shape shape;
    std::uint64_t packetsPerProducer;
    // One reader for each, asking for this many records each time.
    std::vector<int> asks;
    // Everyone on one core, the first reader at real-time priority.
    bool oneCore;
};

class RetiredUnderLoad : public test::QueueTest, public testing::WithParamInterface<StressCase> {};

TEST_P(RetiredUnderLoad, EveryRecordArrivesOnceAndNoMemoryIsLeft) {
    const StressCase& c = GetParam();
    constexpr std::uint32_t kProducers = 5;
    std::unique_ptr<test::OnOneCore> core;
    if (c.oneCore) {
        core = std::make_unique<test::OnOneCore>();
        ASSERT_TRUE(core->pinned());
    }
    // The queue starts afresh, in its own first segment, so that no block
    // made before the probe is freed under it.
    test::drainQueue();
    test::TestHeap probe;
    std::vector<sim::Reader> readers;
    for (int ask : c.asks) readers.emplace_back(c.shape, kProducers, ask);
    std::atomic<int> priority{-1};
    {
        sim::SourceOptions options;
        options.producers = kProducers;
        options.shape = c.shape;
        options.packetsPerProducer = c.packetsPerProducer;
        options.timeCallbacks = false;
        sim::Source source(&StreamDataCallback, options);
        std::vector<std::thread> threads;
        for (std::size_t r = 0; r < readers.size(); ++r) {
            threads.emplace_back([&, r] {
                const bool realTime = c.oneCore && r == 0;
                if (realTime) priority = test::runAtRealTimePriority(10);
                const int ask = c.asks[r];
                while (!source.finished() || GetBufferCount() > 0) {
                    // At real-time priority a reader waits for records rather
                    // than take the core from the sources that bring them.
                    if (realTime && WaitForBufferCount(1, 10) == 0) continue;
                    readers[r].readOnce(&ReadStreamingData, ask);
                    if (!realTime) std::this_thread::yield();
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    if (core) core->restore();

    sim::RecordChecker all(c.shape, kProducers);
    for (const sim::Reader& reader : readers) {
        EXPECT_EQ(reader.badStatuses, 0u);
        EXPECT_EQ(reader.checker.tally().wrong, 0u);
        EXPECT_EQ(reader.checker.tally().outOfOrder, 0u);
        all.merge(reader.checker);
    }
    EXPECT_EQ(all.tally().duplicated, 0u);
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        EXPECT_EQ(all.lost(p, c.packetsPerProducer), 0u) << "producer " << p;
    }
    EXPECT_EQ(recordQueue().count(), 0);
    EXPECT_EQ(probe.callsUnderLock(), 0);
    test::drainQueue();
    EXPECT_EQ(probe.liveBlocks(), 0) << "records neither read back into the spares nor freed";
    if (c.oneCore && priority != 0) {
        std::printf("(the first reader ran without real-time priority: %s)\n",
                    std::strerror(priority.load()));
    }
}

const StressCase kStressCases[] = {
    {"small records, reads of every size", {1, 0, 6}, 20000, {1, 5, 64, 321, 1000}, false},
    {"records that fill a batch's samples", {2, 1, 40000}, 150, {1, 3, 9}, false},
    {"mixed sizes on one core", {1, 0, 3000}, 3000, {1, 64, 400}, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RetiredUnderLoad, testing::ValuesIn(kStressCases),
                         test::CaseName());

// Unload in the middle of a read: readers between a take and handing its
// records back, or inside a take, when the queue closes. The close frees
// what is still queued and the readers hand back what they took; no record
// is freed by both or by neither.
TEST(RetiredAtClose, CloseAndReadsFreeEachRecordOnce) {
    test::TestHeap probe;
    test::PacketTree packet({{1, 2, test::ramp(5)}});
    for (int round = 0; round < 300; ++round) {
        auto queue = std::make_unique<RecordQueue>();
        // The sources have finished: the close waits for no store.
        const int records = 50 + round % 7 * 40;
        for (int i = 0; i < records; ++i) {
            QueueEntry* entry = nullptr;
            ASSERT_EQ(CopyStreamPacket(packet.get(), i, entry), 0);
            ASSERT_TRUE(queue->append(entry));
        }
        std::atomic<int> started{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 2; ++r) {
            readers.emplace_back([&, r] {
                auto list = std::make_unique<Retired>();
                ++started;
                for (;;) {
                    RecordQueue::Batch batch;
                    {
                        LockGuard reading(ReadLock);
                        batch = queue->take(
                            1 + r * 40, ~std::uint64_t{0},
                            [](const QueueEntry& record) {
                                // A record freed under the reader reads wrong here.
                                return record.packet()->blocks[0]->sampleCount == 5u;
                            },
                            *list);
                    }
                    if (list->room() <= 65) sparePool().recycle(*list);
                    if (batch.count == 0) break;
                }
                sparePool().recycle(*list);
            });
        }
        while (started.load() < 2) std::this_thread::yield();
        for (int spin = 0; spin < round % 40; ++spin) std::this_thread::yield();
        queue->close(&monotonicMilliseconds);
        for (auto& t : readers) t.join();
        test::dropSpares();
        ASSERT_EQ(probe.liveBlocks(), 0) << "round " << round;
    }
}

}  // namespace
}  // namespace qss
