// Figures docs/api.md gives a host to size by, as the library measures them:
// what a record counts against SetBufferLimit, the memory the spares keep
// idle, how long a reader holds the readers' lock, and the packet layout's
// sizes in a process of each width.
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>

#include <cstddef>
#include <cstdint>

#include "fake_clock.h"
#include "intake/data_callback.h"
#include "queue_fixture.h"
#include "sim_source.h"

namespace qss {
namespace {

using DocumentedFigures = test::QueueTest;

// "A packet of 50,000 samples copies into about 200,100 bytes and counts
// 224 KiB, so four of them fit in a limit of 1 MiB, not five."
TEST_F(DocumentedFigures, FourPacketsOfFiftyThousandSamplesFitALimitOfOneMiB) {
    RecordQueue& queue = recordQueue();
    queue.limit().set(1);
    sim::Packet packet({1, 50000, 50000});
    const int dropped = GetDroppedCount();
    for (std::uint32_t s = 0; s < 5; ++s) {
        packet.fill(0, s);
        ASSERT_EQ(StreamDataCallback(packet.tag(), packet.get()), 0);
    }
    EXPECT_EQ(GetBufferCount(), 4);
    EXPECT_EQ(GetDroppedCount() - dropped, 1);
    while (const test::TakenRecord record = test::takeFront()) {
        EXPECT_EQ(sizeClassBytes(record->sizeClass), std::size_t{224} << 10);
        EXPECT_EQ(record->charged, std::size_t{224} << 10);
    }
    queue.limit().set(0);
}

// "At most 128 MiB is kept idle (32 MiB in a 32-bit process)": a stream
// that takes the figure's worth of records between two reads plans spares
// beyond it, and the spares reach about the figure and no more.
TEST_F(DocumentedFigures, AStreamThatAsksForMoreKeepsTheStatedMemoryIdleAtMost) {
    const std::size_t stated = std::size_t{sizeof(void*) >= 8 ? 128 : 32} << 20;
    sim::Packet packet({1, 250000, 250000});  // 1 MB records
    const auto perRead = static_cast<std::uint32_t>(stated / 1000000);
    test::FakeClock clock(monotonicMilliseconds() + 10000);
    test::ReadArrays arrays(perRead);
    std::size_t idle = 0;
    for (std::uint32_t round = 0; round < 6; ++round) {
        for (std::uint32_t s = 0; s < perRead; ++s) {
            packet.fill(0, round * perRead + s);
            ASSERT_EQ(StreamDataCallback(packet.tag(), packet.get()), 0);
        }
        clock.advance(10);
        ASSERT_EQ(arrays.readAll(&test::FakeClock::now), 0);
        ASSERT_EQ(arrays.records, static_cast<int>(perRead));
        idle = test::SparePoolProbe::idleBytes(sparePool());
        ASSERT_LE(idle, stated) << "round " << round;
    }
    EXPECT_GT(idle, stated / 10 * 9) << "the spares should reach about the figure";
}

// "A call waits behind another reader for one batch (64 records ...) or one
// step of a count (1,024 records) at most": each hold of the readers' lock
// takes 64 records at most and counts 1,024 at most, counted by the lock's
// turns. (A read ends with a look that finds the queue empty.)
TEST_F(DocumentedFigures, AReadHoldsTheLockForSixtyFourRecordsAndACountForAThousand) {
    struct Case {
        int records;
        unsigned countHolds;
        unsigned readHolds;
    };
    const Case cases[] = {{64, 1, 1 + 1}, {65, 1, 2 + 1}, {640, 1, 10 + 1}, {3000, 3, 47 + 1}};
    sim::Packet packet({1, 4, 4});
    test::ReadArrays arrays(4096, 4 * 4096);
    for (const Case& c : cases) {
        for (int s = 0; s < c.records; ++s) {
            packet.fill(0, static_cast<std::uint32_t>(s));
            ASSERT_EQ(StreamDataCallback(packet.tag(), packet.get()), 0);
        }
        const unsigned before = detail::lockTurns[ReadLock.slot()].load();
        EXPECT_EQ(GetBufferCount(), c.records);
        const unsigned counted = detail::lockTurns[ReadLock.slot()].load();
        ASSERT_EQ(arrays.readAll(), 0);
        ASSERT_EQ(arrays.records, c.records);
        const unsigned read = detail::lockTurns[ReadLock.slot()].load();
        EXPECT_EQ(counted - before, c.countHolds) << c.records << " records counted";
        EXPECT_EQ(read - counted, c.readHolds) << c.records << " records read";
    }
}

// "sizeof(StreamPacket) and sizeof(StreamBlock) are 20 and 44 bytes in a
// 32-bit process, 32 and 56 in a 64-bit one."
TEST(DocumentedLayout, PacketAndBlockSizesAreTheOnesTheDocsGive) {
    const std::size_t packet = sizeof(void*) == 4 ? 20 : 32;
    const std::size_t block = sizeof(void*) == 4 ? 44 : 56;
    EXPECT_EQ(sizeof(StreamPacket), packet);
    EXPECT_EQ(sizeof(StreamBlock), block);
}

}  // namespace
}  // namespace qss
