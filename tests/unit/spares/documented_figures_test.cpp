// Figures docs/api.md gives a host to size by, as the library measures them:
// what a record counts against SetBufferLimit, and the packet layout's sizes
// in a process of each width.
#include <gtest/gtest.h>
#include <quorlan/streaming_server.h>

#include <cstddef>
#include <cstdint>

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
