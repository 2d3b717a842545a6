// The copy a data callback stages on its own stack and then moves into the
// record: every pointer of the record the queue holds points into that
// record, never into the stack it was made on, whatever the packet's shape
// and on either side of the largest staged size; and a source that changes
// its packet while it is staged gets a copy that stays within what it read.
#include <gtest/gtest.h>
#include <pthread.h>
#include <quorlan/streaming_server.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "intake/data_callback.h"
#include "intake/packet_copy.h"
#include "packet_tree.h"
#include "platform/platform.h"
#include "queue_fixture.h"
#include "spares/slabs.h"
#include "spares/spare_pool.h"

namespace qss {
namespace {

using test::BlockSpec;
using test::PacketTree;

// Overwrites the stack below the caller with a pattern no copy holds, so
// that a record pointing into the stack the callback staged it on reads the
// pattern rather than the samples that happened to stay there.
[[gnu::noinline]] void scribbleStack() {
    volatile unsigned char filler[4 * PacketCopy::kStagedBytes];
    for (std::size_t i = 0; i < sizeof filler; ++i) filler[i] = 0xA7;
}

struct Bounds {
    const unsigned char* begin;
    const unsigned char* end;
    bool holds(const void* from, std::size_t bytes) const {
        const auto* at = static_cast<const unsigned char*>(from);
        return at >= begin && at <= end && bytes <= static_cast<std::size_t>(end - at);
    }
};

// Checks the record against the blocks it was made from: every part inside
// the record, in the layout's order, and the values the source held.
// Returns where the samples start in the record, or 0 when it has none.
std::size_t checkRecord(const QueueEntry& record, const std::vector<BlockSpec>& specs) {
    EXPECT_NE(record.sizeClass, kNoSizeClass);
    const auto* begin = reinterpret_cast<const unsigned char*>(&record);
    const Bounds inside{begin, begin + sizeClassBytes(record.sizeClass)};
    const StreamPacket* copy = record.packet();
    EXPECT_EQ(copy->blockCount, specs.size());
    if (specs.empty()) {
        EXPECT_EQ(copy->blocks, nullptr);
        return 0;
    }
    if (!inside.holds(copy->blocks, specs.size() * sizeof(StreamBlock*))) {
        ADD_FAILURE() << "the pointer array is outside the record";
        return 0;
    }
    std::size_t samplesAt = 0;
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < specs.size(); ++b) {
        const StreamBlock* block = copy->blocks[b];
        if (specs[b].nullBlock) {
            EXPECT_EQ(block, nullptr) << "block " << b;
            continue;
        }
        if (!inside.holds(block, sizeof *block)) {
            ADD_FAILURE() << "block " << b << " is outside the record";
            return 0;
        }
        EXPECT_EQ(block->headerA, specs[b].headerA);
        EXPECT_EQ(block->headerB, specs[b].headerB);
        EXPECT_EQ(block->clearedOnCopy[0] | block->clearedOnCopy[1], 0u);
        const std::size_t wanted = specs[b].nullSamples ? 0 : specs[b].samples.size();
        EXPECT_EQ(block->sampleCount, wanted) << "block " << b;
        if (wanted == 0) {
            EXPECT_EQ(block->samples, nullptr) << "block " << b;
            continue;
        }
        if (!inside.holds(block->samples, wanted * sizeof(float))) {
            ADD_FAILURE() << "block " << b << "'s samples are outside the record";
            return 0;
        }
        if (samplesAt == 0)
            samplesAt = static_cast<std::size_t>(
                reinterpret_cast<const unsigned char*>(block->samples) - begin);
        EXPECT_EQ(std::memcmp(block->samples, specs[b].samples.data(), wanted * sizeof(float)),
                  0)
            << "block " << b;
        total += wanted;
    }
    EXPECT_EQ(record.sampleCount, total);
    return samplesAt;
}

// Shapes a driver sends, each with `n` samples in its one full block: null
// entries, blocks with no samples, a missing sample array around it.
std::vector<BlockSpec> shape(int kind, std::size_t n) {
    switch (kind) {
        case 0:
            return {{3, 4, test::ramp(n, 0.5f)}};
        case 1:
            return {{0, 0, {}, true}, {3, 4, test::ramp(n, 0.5f)}, {5, 6, {}}};
        case 2:
            return {{7, 8, test::ramp(5, 9.0f), false, true},
                    {3, 4, test::ramp(n, 0.5f)},
                    {0, 0, {}, true}};
        default:
            return {};
    }
}

class StagedCopy : public test::QueueTest {};

// Through the callback itself, sizes from well below the largest staged
// copy to past it, one sample at a time: the record the queue holds is whole
// and all its own once the stack it was staged on has been written over.
TEST_F(StagedCopy, EveryPointerOfAQueuedRecordPointsIntoItAroundTheLargestStagedSize) {
    const std::size_t around = PacketCopy::kStagedBytes / sizeof(float);
    for (int kind = 0; kind < 3; ++kind) {
        for (std::size_t n = around - 48; n <= around + 8; ++n) {
            const std::vector<BlockSpec> specs = shape(kind, n);
            PacketTree tree(specs);
            // The drops counted before the copy, carried through the stage.
            const auto drops = static_cast<std::uint32_t>(GetDroppedCount());
            ASSERT_EQ(StreamDataCallback(static_cast<int>(n), tree.get()), 0);
            scribbleStack();
            const test::TakenRecord record = test::takeFront();
            ASSERT_TRUE(record) << "shape " << kind << ", " << n << " samples";
            EXPECT_EQ(record->tag, static_cast<int>(n));
            EXPECT_EQ(record->dropsSeen(), drops);
            checkRecord(*record.get(), specs);
            if (testing::Test::HasFailure()) FAIL() << "shape " << kind << ", " << n << " samples";
        }
    }
    // The packet of no blocks, and the one whose block array is missing.
    for (StreamPacket packet : {StreamPacket{0, nullptr, {}}, StreamPacket{5, nullptr, {}}}) {
        ASSERT_EQ(StreamDataCallback(1, &packet), 0);
        scribbleStack();
        const test::TakenRecord record = test::takeFront();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->packet()->blockCount, 0u);
        EXPECT_EQ(record->packet()->blocks, nullptr);
        EXPECT_EQ(record->sampleCount, 0u);
    }
}

// A driver's thread of a small stack (64 KiB, as some real-time threads
// are made) sends packets up to past the largest staged size: the stage
// fits in it with the rest of the callback, and every record arrives whole.
void* sendAroundTheStagedSize(void* sent) {
    const std::size_t around = PacketCopy::kStagedBytes / sizeof(float);
    for (std::size_t n = around - 8; n <= around + 8; ++n) {
        test::PacketTree tree({{3, 4, test::ramp(n, 0.5f)}});
        if (StreamDataCallback(static_cast<int>(n), tree.get()) == 0) ++*static_cast<int*>(sent);
    }
    return nullptr;
}

TEST_F(StagedCopy, ACallbackOnASixtyFourKiBStackStagesItsCopy) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, std::size_t{64} << 10), 0);
    int sent = 0;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, &sendAroundTheStagedSize, &sent), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(sent, 17);
    EXPECT_EQ(GetBufferCount(), 17);
}

// The callback's steps, with the staging buffer the test's: a copy whose
// bytes are up to kStagedBytes is staged, a larger one is not; the staged
// record keeps the entry's fields and the drops word written into the
// stage; nothing of it points into the stage.
TEST(StagedCopySteps, CopiesUpToTheLargestStagedSizeAreStagedAndKeepNothingOfTheStage) {
    const std::size_t around = PacketCopy::kStagedBytes / sizeof(float);
    bool staged = false;
    bool inPlace = false;
    for (int kind = 0; kind < 3; ++kind) {
        for (std::size_t n = around - 48; n <= around + 8; ++n) {
            const std::vector<BlockSpec> specs = shape(kind, n);
            PacketTree tree(specs);
            PacketCopy copy;
            ASSERT_EQ(copy.prepare(tree.get(), 77, nullptr, nullptr), 0);
            alignas(kCacheLine) unsigned char stage[PacketCopy::kStagedBytes];
            QueueEntry* record = nullptr;
            const bool wasStaged = copy.stage(stage, sizeof stage) != nullptr;
            if (wasStaged) {
                reinterpret_cast<QueueEntry*>(stage)->noteDropsSeen(4242);
                record = copy.placeStaged();
                std::memset(stage, 0xA7, sizeof stage);
            } else {
                record = copy.fill();
                record->noteDropsSeen(4242);
            }
            EXPECT_EQ(record->tag, 77);
            EXPECT_EQ(record->dropsSeen(), 4242u);
            const Bounds onStage{stage, stage + sizeof stage};
            EXPECT_FALSE(onStage.holds(record, 1));
            const std::size_t samplesAt = checkRecord(*record, specs);
            // Staged exactly when the whole copy fits the stage.
            const std::size_t bytes =
                samplesAt + static_cast<std::size_t>(record->sampleCount) * sizeof(float);
            EXPECT_EQ(wasStaged, bytes <= PacketCopy::kStagedBytes) << bytes << " bytes";
            staged = staged || wasStaged;
            inPlace = inPlace || !wasStaged;
            releaseEntry(record);
            if (testing::Test::HasFailure()) FAIL() << "shape " << kind << ", " << n << " samples";
        }
    }
    EXPECT_TRUE(staged && inPlace) << "the sizes did not reach both sides of the largest";
}

// A source that changes its packet while the callback stages it: the
// record it gets is one of the shapes the packet went through, its parts
// inside the record, never on the stage. One block's sample array goes
// missing and comes back, another block's pointer does, and counts shrink
// and grow, each within the arrays that hold them.
TEST(StagedCopySteps, ASourceChangingItsPacketGetsARecordWithinWhatItRead) {
    constexpr std::uint32_t kWide = 300;
    constexpr std::uint32_t kNarrow = 20;
    PacketTree tree({{0, 10, test::ramp(kWide, 0.0f)},
                     {1, 11, test::ramp(kWide, 1000.0f)},
                     {2, 12, test::ramp(kWide, 2000.0f)}});
    StreamBlock** pointers = tree.get()->blocks;
    float* samples0 = tree.block(0).samples;
    std::atomic<bool> stop{false};
    std::atomic<long> flips{0};
    struct Joined {
        std::atomic<bool>& stop;
        std::thread thread;
        ~Joined() {
            stop = true;
            thread.join();
        }
    };
    Joined flipper{stop, std::thread([&] {
        for (bool away = true; !stop.load(std::memory_order_relaxed); away = !away) {
            __atomic_store_n(&tree.block(0).samples, away ? nullptr : samples0, __ATOMIC_RELAXED);
            __atomic_store_n(&pointers[1], away ? nullptr : &tree.block(1), __ATOMIC_RELAXED);
            __atomic_store_n(&tree.block(2).sampleCount, away ? kNarrow : kWide, __ATOMIC_RELAXED);
            flips.fetch_add(1, std::memory_order_relaxed);
        }
    })};
    while (flips.load() == 0) std::this_thread::yield();
    int shapes = 0;
    std::uint32_t lastCount = ~0u;
    for (int n = 0; n < 100000 || (shapes < 2 && n < 2000000); ++n) {
        PacketCopy copy;
        ASSERT_EQ(copy.prepare(tree.get(), n, nullptr, nullptr), 0);
        alignas(kCacheLine) unsigned char stage[PacketCopy::kStagedBytes];
        ASSERT_NE(copy.stage(stage, sizeof stage), nullptr) << "a copy this small is staged";
        QueueEntry* record = copy.placeStaged();
        std::memset(stage, 0xA7, sizeof stage);
        const auto* begin = reinterpret_cast<const unsigned char*>(record);
        const Bounds inside{begin, begin + sizeClassBytes(record->sizeClass)};
        const StreamPacket* packet = record->packet();
        ASSERT_EQ(packet->blockCount, 3u);
        ASSERT_TRUE(inside.holds(packet->blocks, 3 * sizeof(StreamBlock*))) << "copy " << n;
        std::uint64_t total = 0;
        for (std::uint32_t b = 0; b < 3; ++b) {
            const StreamBlock* block = packet->blocks[b];
            // Null when the source's was, or when a block the plan found
            // missing came back and took its place in the record.
            if (block == nullptr) continue;
            ASSERT_TRUE(inside.holds(block, sizeof *block)) << "copy " << n << " block " << b;
            ASSERT_EQ(block->headerA, b);
            ASSERT_LE(block->sampleCount, kWide);
            if (block->sampleCount == 0) {
                ASSERT_EQ(block->samples, nullptr);
                continue;
            }
            ASSERT_TRUE(inside.holds(block->samples, block->sampleCount * sizeof(float)))
                << "copy " << n << " block " << b;
            for (std::uint32_t i = 0; i < block->sampleCount; ++i)
                ASSERT_EQ(block->samples[i], static_cast<float>(1000 * b + i))
                    << "copy " << n << " block " << b << " sample " << i;
            total += block->sampleCount;
        }
        ASSERT_EQ(record->sampleCount, total);
        const std::uint32_t count =
            packet->blocks[2] != nullptr ? packet->blocks[2]->sampleCount : 1u;
        if (count != lastCount) ++shapes;
        lastCount = count;
        releaseEntry(record);
    }
    EXPECT_GE(shapes, 2) << "no copy met the source in its second state";
}

// Mappings of the process of a quarter of the slabs' range or more: the range,
// while it stays reserved. The sanitizers' own shadow mappings are larger
// still, so there none is counted.
int rangesMapped() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 0;
#else
    int ranges = 0;
    if (std::FILE* maps = std::fopen("/proc/self/maps", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, maps) != nullptr) {
            unsigned long long begin = 0;
            unsigned long long end = 0;
            if (std::sscanf(line, "%llx-%llx", &begin, &end) == 2 &&
                end - begin >= SlabArena::kRangeBytes / 4)
                ++ranges;
        }
        std::fclose(maps);
    }
    return ranges;
#endif
}

// In a process of its own, the unload lands while a data source has staged
// its copy in a piece of a slab and not yet claimed its place, as when its
// thread stops inside the staging read: the claim is refused and the copy
// abandoned. No piece is held then, so the slab goes back and the range is
// released, as at any other unload: a module loaded and unloaded with
// copies in flight must not use up a 32-bit process's address space.
[[noreturn]] void unloadWithACopyStagedInASlab() {
    const int rangesBefore = rangesMapped();
    test::PacketTree packet({{1, 2, test::ramp(1024)}});
    PacketCopy copy;
    if (copy.prepare(packet.get(), 99, &recordQueue().limit(), nullptr) != 0) std::_Exit(20);
    alignas(kCacheLine) unsigned char stage[PacketCopy::kStagedBytes];
    if (copy.stage(stage, sizeof stage) == nullptr) std::_Exit(21);
    if (slabArena().slabsInUse() != 1) std::_Exit(22);  // the copy's memory is a slab's
    releaseAtUnload();
    if (recordQueue().appendMade([&copy]() noexcept { return copy.placeStaged(); }))
        std::_Exit(23);
    copy.abandon();
    std::fprintf(stderr, "after unload: %u slabs in use, %d ranges reserved\n",
                 slabArena().slabsInUse(), rangesMapped() - rangesBefore);
    std::_Exit(0);
}

TEST(UnloadWithACopyStaged, GivesItsSlabAndTheRangeBackOnceAbandoned) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(unloadWithACopyStagedInASlab(), testing::ExitedWithCode(0),
                "after unload: 0 slabs in use, 0 ranges reserved");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace qss
