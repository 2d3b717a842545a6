// Real reads against appends stopped between their claim and their store,
// at every place a read can meet them: inside and at the edges of its
// batches, right behind the head when the queue reads empty, at the first
// position, at the edges of segments, and across the reader's hand-backs of
// its list. Records read must be whole and in order, each once; the segment
// an append will still store into must stay the queue's; and memory that
// went back must never be read again.
#include <gtest/gtest.h>
#include <pthread.h>
#include <quorlan/streaming_server.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "case_name.h"
#include "intake/data_callback.h"
#include "intake/packet_copy.h"
#include "one_core.h"
#include "packet_tree.h"
#include "probes.h"
#include "read/batch_read.h"
#include "spares/heap.h"
#include "wait/waiting.h"
#include "queue_fixture.h"
#include "read_arrays.h"
#include "test_heap.h"

namespace qss {
namespace {

// Every record's contents follow from its tag, so that one read whole is
// told from one read in part, from another's, or from poisoned memory.
std::uint32_t samplesOf(int tag, std::uint32_t large) {
    return tag % 9 == 4 ? large : 1 + static_cast<std::uint32_t>(tag % 5);
}

std::unique_ptr<test::PacketTree> packetFor(int tag, std::uint32_t large) {
    return std::make_unique<test::PacketTree>(std::vector<test::BlockSpec>{
        {static_cast<std::uint32_t>(tag), static_cast<std::uint32_t>(tag) * 3u + 1u,
         test::ramp(samplesOf(tag, large), static_cast<float>(tag % 100000))}});
}

// Reads until a read returns nothing, checking every record against its
// tag; returns the tags read, and counts records read wrong in `wrong`.
std::vector<int> readUntilEmpty(int ask, std::uint32_t large, int& wrong) {
    std::vector<int> all;
    const auto n = static_cast<std::size_t>(ask);
    test::ReadArrays read(n, n * (large + 5));
    for (;;) {
        if (read.readAll() != 0) {
            ++wrong;
            return all;
        }
        std::size_t at = 0;
        for (int i = 0; i < read.records; ++i) {
            const auto r = static_cast<std::size_t>(i);
            const int tag = read.tags[r];
            bool whole = read.a[r] == static_cast<double>(tag) &&
                         read.b[r] == static_cast<double>(tag) * 3 + 1;
            const std::uint32_t count = samplesOf(tag, large);
            for (std::uint32_t s = 0; whole && s < count; ++s) {
                whole = at + s < static_cast<std::size_t>(read.written) &&
                        read.samples[at + s] == static_cast<double>(tag % 100000) + s;
            }
            at += count;
            wrong += !whole;
            all.push_back(tag);
        }
        if (static_cast<std::size_t>(read.written) != at) ++wrong;
        if (read.records == 0) return all;
    }
}

struct HeldCase {
    const char* name;
    // Records sent before the reads; the ones at these positions are held
    // between their swap and their link, released last one first.
    int firstRecords;
    std::vector<int> held;
    // Records sent after the first reads, into the spares they handed back.
    int laterRecords;
    // Records each read asks for, one after another.
    std::vector<int> asks;
    // Samples in every ninth record: large ones end batches, and fill the
    // reader's list by samples rather than by records.
    std::uint32_t large;
    // Whether everything before the first hold is read before it is held:
    // the held append then links onto the stub or onto a head that the
    // read left in place.
    bool readBeforeHolding;
    // Holds released newest first, so that each release shows nothing
    // until the oldest; otherwise oldest first, so that each read runs up
    // to the next hold.
    bool newestFirst;
};

class HeldRead : public test::QueueTest, public testing::WithParamInterface<HeldCase> {};

TEST_P(HeldRead, ReadsStopAtTheHoldAndEveryRecordArrivesOnceWhole) {
    const HeldCase& c = GetParam();
    test::TestHeap heap(test::TestHeap::kPoison);
    struct Hold {
        int tag;
        QueueEntry* record;
        test::RecordQueueProbe::Claim slot;
    };
    std::vector<Hold> holds;
    std::vector<int> got;
    int wrong = 0;
    std::size_t nextAsk = 0;
    auto readAll = [&] {
        const int ask = c.asks[nextAsk++ % c.asks.size()];
        const std::vector<int> some = readUntilEmpty(ask, c.large, wrong);
        got.insert(got.end(), some.begin(), some.end());
    };
    auto send = [&](int tag) {
        auto packet = packetFor(tag, c.large);
        if (std::find(c.held.begin(), c.held.end(), tag) == c.held.end()) {
            ASSERT_EQ(StreamDataCallback(tag, packet->get()), 0);
            return;
        }
        if (c.readBeforeHolding && holds.empty()) readAll();
        Hold h{tag, nullptr, nullptr};
        ASSERT_EQ(CopyStreamPacket(packet->get(), tag, h.record), 0);
        h.slot = test::RecordQueueProbe::claim(recordQueue());
        ASSERT_NE(h.slot, nullptr);
        holds.push_back(h);
    };
    // What a read must have got with the holds still in place: everything
    // before the first of them, in order.
    auto expectUpTo = [&](int end) {
        std::vector<int> want(static_cast<std::size_t>(end));
        for (int i = 0; i < end; ++i) want[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(got, want);
    };
    // An append about to store writes into its slot: the segment that
    // holds it must still be the queue's, not recycled or gone back to the
    // heap, where the reads send what the queue no longer needs.
    auto expectHeldOntoLive = [&] {
        test::dropSpares();
        LockGuard reading(ReadLock);
        for (const Hold& h : holds) {
            EXPECT_NE(test::RecordQueueProbe::blockHolding(recordQueue(), h.slot), nullptr)
                << "record " << h.tag << " will store into a segment the queue let go";
        }
    };

    int tag = 0;
    for (; tag < c.firstRecords; ++tag) {
        send(tag);
        if (HasFatalFailure()) return;
    }
    const int firstHeld = holds.empty() ? tag : holds.front().tag;
    for (int round = 0; round < 3; ++round) readAll();
    expectUpTo(firstHeld);
    expectHeldOntoLive();
    // New copies go into the spares the reads handed back, and reads run
    // into the hold again.
    for (int end = tag + c.laterRecords; tag < end; ++tag) {
        send(tag);
        if (HasFatalFailure()) return;
    }
    readAll();
    expectUpTo(holds.empty() ? tag : holds.front().tag);
    expectHeldOntoLive();

    while (!holds.empty()) {
        const Hold h = c.newestFirst ? holds.back() : holds.front();
        holds.erase(c.newestFirst ? holds.end() - 1 : holds.begin());
        test::RecordQueueProbe::publish(h.slot, h.record);
        readAll();
        expectUpTo(holds.empty() ? tag : holds.front().tag);
        expectHeldOntoLive();
    }
    EXPECT_EQ(wrong, 0) << "records read other than as they were sent";
    EXPECT_EQ(GetBufferCount(), 0);
    test::drainQueue();
    EXPECT_EQ(heap.liveBlocks(), 0) << "records neither read back nor freed";
}

// Holds released oldest first sit these many records apart, so that each
// read meets its hold at that distance from where it began: at the edges
// of batches, and of the reader's list where it hands it back.
const HeldCase kHeldCases[] = {
    {"held first, at the first position", 1, {0}, 100, {64}, 10, false, false},
    {"held behind a record read to the end", 2, {1}, 100, {1, 64}, 10, true, false},
    {"held at the edges of segments",
     2200,
     {1023, 1024, 2047},
     1000,
     {64, 1000},
     10,
     false,
     false},
    {"held at a segment's end, read up to it first", 1100, {1024}, 2000, {64}, 10, true, false},
    {"held right behind the head, read in batches", 65, {64}, 200, {64, 1}, 10, true, false},
    {"held inside batches", 300, {37, 37 + 100, 37 + 200}, 200, {64}, 10, false, false},
    {"holds a batch apart and one either side",
     400,
     {63, 63 + 64, 63 + 64 + 65, 63 + 64 + 65 + 63},
     200,
     {64, 1000},
     10,
     false,
     false},
    {"holds where the list is handed back",
     2000,
     {255, 255 + 256, 511 + 319, 830 + 320, 1150 + 321, 1471 + 1},
     500,
     {1000},
     10,
     false,
     false},
    {"holds a list apart, read a batch at a time",
     1400,
     {319, 319 + 320, 639 + 321},
     500,
     {64},
     10,
     false,
     false},
    {"holds at a hand-back, read up to them first", 700, {320, 640}, 500, {1000}, 10, true, false},
    {"holds released newest first",
     1000,
     {1, 2, 63, 64, 65, 127, 128, 300, 640, 999},
     700,
     {1, 7, 63, 64, 65, 256, 319, 320, 321, 5000},
     10,
     false,
     true},
    {"holds where samples end batches",
     600,
     {40, 41, 130, 400},
     600,
     {64, 100},
     40000,
     false,
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, HeldRead, testing::ValuesIn(kHeldCases), test::CaseName());

// Everyone on one core: a reader at real-time priority where the system
// allows it and another at normal priority, more data sources than there
// are cores, and two of them that stop between claim and store until the
// readers have come back at least twice with the hole in front of them.
// The real-time reader takes the core from the other wherever it is, in a
// read's walk, its conversions or its hand-back. Every record arrives once,
// whole, each source's in order at each reader; nothing is left allocated.
TEST_F(HeldRead, ReadersOnTheDataSourcesCoreMeetAppendsHeldThere) {
    constexpr int kSources = 5;
    constexpr int kHolders = 2;
    constexpr int kReaders = 2;
    constexpr int kPerSource = 3000;
    constexpr std::uint32_t kLarge = 300;
    constexpr int kTotal = (kSources + kHolders) * kPerSource;
    test::TestHeap heap(test::TestHeap::kPoison);
    test::OnOneCore core;
    ASSERT_TRUE(core.pinned());

    std::atomic<int> reads{0};
    std::atomic<int> total{0};
    std::atomic<int> priority{-1};
    std::vector<std::vector<int>> got(kReaders);
    std::vector<int> wrong(kReaders, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            if (r == 0) priority = test::runAtRealTimePriority(20);
            const int asks[] = {1, 64, 65, 320, 1000};
            for (int i = r; total.load() < kTotal; ++i) {
                // The real-time reader sleeps while nothing is visible, so
                // that the others get the core.
                if (r == 0) {
                    SystemWaitClock clock;
                    waitForRecords(recordQueue(), 1, 2, clock);
                }
                const std::vector<int> some = readUntilEmpty(asks[i % 5], kLarge, wrong[r]);
                got[r].insert(got[r].end(), some.begin(), some.end());
                total.fetch_add(static_cast<int>(some.size()));
                reads.fetch_add(1, std::memory_order_release);
                if (r != 0) std::this_thread::yield();
            }
        });
    }
    std::vector<std::thread> sources;
    for (int s = 0; s < kSources + kHolders; ++s) {
        sources.emplace_back([&, s] {
            const bool holder = s >= kSources;
            for (int i = 0; i < kPerSource; ++i) {
                const int tag = s * kPerSource + i;
                auto packet = packetFor(tag, kLarge);
                if (!holder || i % 37 != 5) {
                    StreamDataCallback(tag, packet->get());
                    continue;
                }
                QueueEntry* record = nullptr;
                if (CopyStreamPacket(packet->get(), tag, record) != 0) std::abort();
                test::RecordQueueProbe::Claim from = test::RecordQueueProbe::claim(recordQueue());
                // Held until reads have come back with the hole in front of
                // them; other sources go on appending behind it.
                const int seen = reads.load(std::memory_order_acquire);
                while (reads.load(std::memory_order_acquire) < seen + 2) std::this_thread::yield();
                test::RecordQueueProbe::publish(from, record);
            }
        });
    }
    for (auto& source : sources) source.join();
    for (auto& reader : readers) reader.join();
    core.restore();

    std::vector<int> seen(kTotal, 0);
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(wrong[r], 0) << "reader " << r;
        std::vector<int> next(kSources + kHolders, 0);
        int outOfOrder = 0;
        for (int tag : got[r]) {
            if (tag < 0 || tag >= kTotal) {
                ++outOfOrder;
                continue;
            }
            ++seen[static_cast<std::size_t>(tag)];
            const int s = tag / kPerSource;
            outOfOrder += tag % kPerSource < next[s];
            next[s] = tag % kPerSource + 1;
        }
        EXPECT_EQ(outOfOrder, 0) << "reader " << r;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kTotal) << "records lost or read twice";
    EXPECT_EQ(GetBufferCount(), 0);
    test::drainQueue();
    EXPECT_EQ(heap.liveBlocks(), 0);
    if (priority != 0) {
        std::printf("(the first reader ran without real-time priority: %s)\n",
                    std::strerror(priority.load()));
    }
}

// The reader whose clock it is starts a second reader, at real-time
// priority on the same core, from inside its take: the second one then waits
// for the readers' lock and runs the moment the first lets go of it.
std::thread secondReader;
std::atomic<bool> secondWaiting{false};
std::vector<int> secondGot;
int secondWrong = 0;
std::atomic<int> secondPriority{-1};
// Samples in the second reader's large records.
std::uint32_t secondLarge = 10;
thread_local int clockLooks = 0;
std::int64_t clockStartingASecondReader() noexcept {
    if (++clockLooks == 3) {
        secondReader = std::thread([] {
            secondPriority = test::runAtRealTimePriority(20);
            secondWaiting = true;
            secondGot = readUntilEmpty(64, secondLarge, secondWrong);
            // What the read handed back goes back to the heap, poisoned.
            test::dropSpares();
        });
        while (!secondWaiting) std::this_thread::yield();
    }
    return 0;
}

// What the reader whose clock starts the second reader reads: two records,
// into room for `samples` samples.
// Sends three records, tags `first` on, `large` samples in every ninth, and
// reads two of them on one core with the second reader started from inside
// the read; returns once the second reader is done.
void readTwoBeforeASecondReader(int first, std::uint32_t large, test::ReadArrays& read) {
    test::OnOneCore core;
    ASSERT_TRUE(core.pinned());
    for (int tag = first; tag < first + 3; ++tag) {
        auto packet = packetFor(tag, large);
        ASSERT_EQ(StreamDataCallback(tag, packet->get()), 0);
    }
    clockLooks = 0;
    secondWaiting = false;
    secondLarge = large;
    ASSERT_EQ(read.read(2, &clockStartingASecondReader, 1), 0);
    ASSERT_TRUE(secondReader.joinable());
    secondReader.join();
    secondLarge = 10;
}

// The first reader read the first two records whole, the second the third.
void expectEachReaderItsRecords(const test::ReadArrays& read, int first, std::uint32_t large) {
    EXPECT_EQ(secondGot, (std::vector<int>{first + 2}));
    EXPECT_EQ(secondWrong, 0);
    ASSERT_EQ(read.records, 2);
    EXPECT_EQ(read.tags, (std::vector<int>{first, first + 1}));
    EXPECT_EQ(read.a[1], first + 1.0);
    EXPECT_EQ(read.b[1], (first + 1) * 3 + 1.0);
    ASSERT_EQ(read.written,
              static_cast<int>(samplesOf(first, large) + samplesOf(first + 1, large)));
}

// A read lets go of the readers' lock only once it has converted what it
// took: the last record it took stays the queue's head, and the next read
// hands it back. Here that next read runs the moment the lock is let go and
// sends what it handed back to the heap.
TEST_F(HeldRead, ARecordIsConvertedBeforeTheNextReadCanHandItBack) {
    test::TestHeap heap(test::TestHeap::kPoison);
    test::ReadArrays read(2, 64);
    readTwoBeforeASecondReader(0, 10, read);
    if (HasFatalFailure()) return;
    if (secondPriority != 0) GTEST_SKIP() << "no real-time priority here";
    expectEachReaderItsRecords(read, 0, 10);
}

// A batch's last record of many samples is converted after the readers'
// lock is let go, pinned as the queue's head meanwhile. The next read runs
// the moment the lock is let go: it finds the head pinned, reads past it and
// sends what it handed back to the heap, and the pinned record still reads
// whole; then it reaches the heap once, from the first reader's list.
TEST_F(HeldRead, ALargeLastRecordIsConvertedOutsideTheLockAndStaysWhole) {
    constexpr std::uint32_t kLarge = 100000;
    test::TestHeap heap(test::TestHeap::kPoison);
    test::ReadArrays read(2, samplesOf(3, kLarge) + kLarge);
    readTwoBeforeASecondReader(3, kLarge, read);
    if (HasFatalFailure()) return;
    if (secondPriority != 0) GTEST_SKIP() << "no real-time priority here";
    expectEachReaderItsRecords(read, 3, kLarge);
    if (HasFatalFailure()) return;
    int wrongSamples = 0;
    for (std::uint32_t s = 0; s < kLarge; ++s) {
        wrongSamples += read.samples[samplesOf(3, kLarge) + s] != 4.0 + s;
    }
    EXPECT_EQ(wrongSamples, 0);
    EXPECT_EQ(GetBufferCount(), 0);
    test::drainQueue();
    EXPECT_EQ(heap.liveBlocks(), 0);
}

// Where each record of a read is written: a batch's last record of many
// samples with the readers' lock let go, every other under it.
struct LockWatchingOutput {
    int count = 0;
    std::vector<std::uint64_t> samples;
    std::vector<char> underLock;
    bool admit(const QueueEntry&) noexcept { return true; }
    bool stopped() const noexcept { return false; }
    bool filled() const noexcept { return false; }
    void write(const QueueEntry& record, int) noexcept {
        samples[static_cast<std::size_t>(count)] = record.sampleCount;
        underLock[static_cast<std::size_t>(count)] = lockcheck::heldByThisThread(ReadLock);
        ++count;
    }
};

TEST_F(HeldRead, ALargeLastRecordIsWrittenWithTheLockLetGo) {
    const auto large = static_cast<std::uint32_t>(read::kWriteOutsideSamples);
    // Tags 4, 13 and 22 are large; reads of 5, 9 and 10 records end their
    // batches at the first two, and read the third within a batch.
    constexpr int kRecords = 24;
    for (int tag = 0; tag < kRecords; ++tag) {
        auto packet = packetFor(tag, large);
        ASSERT_EQ(StreamDataCallback(tag, packet->get()), 0);
    }
    LockWatchingOutput out;
    out.samples.assign(kRecords, 0);
    out.underLock.assign(kRecords, 0);
    for (int ask : {5, 9, 10}) read::readInBatches(out.count + ask, out);
    ASSERT_EQ(out.count, kRecords);
    for (int i = 0; i < kRecords; ++i) {
        EXPECT_EQ(out.samples[static_cast<std::size_t>(i)], samplesOf(i, large)) << i;
        EXPECT_EQ(out.underLock[static_cast<std::size_t>(i)] != 0, i != 4 && i != 13)
            << "record " << i;
    }
}

}  // namespace
}  // namespace qss
