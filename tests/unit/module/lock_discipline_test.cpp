// The promises behind "the data source never waits for a reader": a data-
// source thread takes no lock at all, and no thread allocates or frees while
// it holds one of the readers' locks. The unit tests check their locks: a
// hook sees each lock a thread takes, and the test heap counts every
// allocation and free made under one.
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "case_name.h"
#include "intake/data_callback.h"
#include "intake/packet_copy.h"
#include "platform/platform.h"
#include "probes.h"
#include "queue_fixture.h"
#include "read_arrays.h"
#include "sim_source.h"
#include "test_heap.h"

namespace qss {
namespace {

using LockDiscipline = test::QueueTest;

TEST_F(LockDiscipline, NothingIsAllocatedOrFreedWhileALockIsHeld) {
    test::TestHeap probe;
    const std::uint64_t segmentCallsUnderLock = test::RecordQueueProbe::segmentCallsUnderLock();
    // Small packets and ones too large for any spare, which the heap serves.
    const std::uint32_t large = kLargestSpareBytes / sizeof(float) + 1;
    const sim::Shape shapes[] = {{1, 0, 16}, {1, large, large}};
    constexpr std::uint32_t kPackets[] = {3000, 40};

    std::atomic<int> producing{2};
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < 2; ++p) {
        threads.emplace_back([&, p] {
            sim::Packet packet(shapes[p]);
            for (std::uint32_t s = 0; s < kPackets[p]; ++s) {
                packet.fill(p, s);
                StreamDataCallback(packet.tag(), packet.get());
            }
            --producing;
        });
    }
    std::atomic<std::uint64_t> read{0};
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            // Samples beyond the array are dropped: the records are what counts.
            test::ReadArrays arrays(32, 4096);
            while (producing > 0 || GetBufferCount() > 0) {
                arrays.read(32, &monotonicMilliseconds, 5);
                read += static_cast<std::uint64_t>(arrays.records);
                GetBufferSampleCount();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(read.load(), kPackets[0] + kPackets[1]);

    // Unload's release, on a queue of its own, with segments from the heap.
    RecordQueue queue;
    sim::Packet packet(shapes[0]);
    for (std::int32_t i = 0; i < 3000; ++i) {
        QueueEntry* record = nullptr;
        ASSERT_EQ(CopyStreamPacket(packet.get(), i, record), 0);
        ASSERT_TRUE(queue.append(record));
    }
    queue.close(&monotonicMilliseconds);
    test::dropSpares();

    EXPECT_GT(probe.allocations(), 0);
    EXPECT_EQ(probe.liveBlocks(), 0);
    EXPECT_EQ(probe.callsUnderLock(), 0);
    // The queue's segments, made and freed by appends, reads and the close.
    EXPECT_EQ(test::RecordQueueProbe::segmentCallsUnderLock(), segmentCallsUnderLock);
}

// The data source never waits for a reader: its call takes no lock at all,
// whether it copies into a spare or into new memory, small or large, while a
// reader keeps taking records and handing them back.
TEST_F(LockDiscipline, TheDataSourceTakesNoLock) {
    const std::uint32_t large = kLargestSpareBytes / sizeof(float) + 1;
    const sim::Shape shapes[] = {{1, 0, 16}, {1, large, large}};
    constexpr std::uint32_t kPackets = 20000;
    std::atomic<bool> producing{true};
    static std::atomic<std::thread::id> sourceThread;
    static std::atomic<long> locksTaken;
    locksTaken = 0;
    lockcheck::setLockHook([] {
        if (std::this_thread::get_id() == sourceThread.load()) ++locksTaken;
    });
    std::thread source([&] {
        sourceThread = std::this_thread::get_id();
        sim::Packet small(shapes[0]);
        sim::Packet big(shapes[1]);
        for (std::uint32_t s = 0; s < kPackets; ++s) {
            sim::Packet& packet = (s % 1024) == 1023 ? big : small;
            packet.fill(0, s);
            StreamDataCallback(packet.tag(), packet.get());
        }
        producing = false;
    });
    test::ReadArrays arrays(64, 4096);
    std::uint64_t read = 0;
    while (producing || GetBufferCount() > 0) {
        arrays.readAll();
        read += static_cast<std::uint64_t>(arrays.records);
    }
    source.join();
    lockcheck::setLockHook(nullptr);
    EXPECT_EQ(read, kPackets);
    EXPECT_EQ(locksTaken.load(), 0);
}

// Every read ends by handing its list of read records back to the spares:
// a host that polls an empty queue must not take the spares' lock for it.
TEST_F(LockDiscipline, HandingBackNoRecordsTakesNoLock) {
    Retired none;
    const std::uint32_t turns = detail::lockTurns[PoolLock.slot()].load();
    sparePool().recycle(none);
    EXPECT_EQ(detail::lockTurns[PoolLock.slot()].load(), turns);
}

// The checks the tests above lean on stop a thread that breaks the locks'
// rules.
struct Misuse {
    const char* name;
    void (*run)();
    const char* message;
};

class LockCheckingDeathTest : public testing::TestWithParam<Misuse> {};

TEST_P(LockCheckingDeathTest, StopsAThreadThatBreaksTheRules) {
    // Without its check a thread that takes a lock it holds waits for good:
    // the alarm ends it, and the test fails instead of hanging.
    EXPECT_DEATH(
        {
            alarm(10);
            GetParam().run();
        },
        GetParam().message);
}

const Misuse kMisuses[] = {
    {"needing a lock another thread holds",
     [] {
         LockGuard reading(ReadLock);
         std::thread([] { QSS_ASSERT_HELD(ReadLock); }).join();
     },
     "ReadLock not held"},
    {"taking a lock held",
     [] {
         LockGuard reading(ReadLock);
         LockGuard again(ReadLock);
     },
     "a lock taken by the thread that holds it"},
    {"taking ReadLock under PoolLock",
     [] {
         LockGuard pooling(PoolLock);
         LockGuard reading(ReadLock);
     },
     "locks taken out of order"},
    {"letting go of a lock another thread took",
     [] {
         auto* reading = new LockGuard(ReadLock);
         std::thread([reading] { delete reading; }).join();
     },
     "a lock let go by another thread"},
};
INSTANTIATE_TEST_SUITE_P(Misuses, LockCheckingDeathTest, testing::ValuesIn(kMisuses),
                         test::CaseName());

TEST(LockChecking, KnowsWhoHoldsEachLock) {
    EXPECT_EQ(lockcheck::locksHeldByThisThread(), 0);
    {
        LockGuard reading(ReadLock);
        LockGuard pooling(PoolLock);
        QSS_ASSERT_HELD(ReadLock);
        QSS_ASSERT_HELD(PoolLock);
        EXPECT_EQ(lockcheck::locksHeldByThisThread(), 2);
        int heldElsewhere = -1;
        std::thread([&] { heldElsewhere = lockcheck::locksHeldByThisThread(); }).join();
        EXPECT_EQ(heldElsewhere, 0);
    }
    EXPECT_EQ(lockcheck::locksHeldByThisThread(), 0);
}

}  // namespace
}  // namespace qss
