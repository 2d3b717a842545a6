#include "intake/packet_copy.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "packet_tree.h"
#include "probes.h"
#include "spares/heap.h"
#include "spares/spare_pool.h"
#include "test_heap.h"

namespace qss {
namespace {

using test::BlockSpec;
using test::PacketTree;
using test::TestHeap;

float fromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A copy, freed with its record when the pointer goes.
struct RecordDeleter {
    void operator()(QueueEntry* record) const { releaseEntry(record); }
};
using Record = std::unique_ptr<QueueEntry, RecordDeleter>;

Record copyOf(StreamPacket* source, std::int32_t tag = 0) {
    QueueEntry* record = nullptr;
    EXPECT_EQ(CopyStreamPacket(source, tag, record), 0);
    return Record(record);
}

const auto kBigBlock = static_cast<std::size_t>(kLargestSpareBytes / sizeof(float)) + 1;

TEST(PacketCopy, KeepsEverySampleBitAndClearsTheCopiedWords) {
    const std::vector<float> awkward = {
        fromBits(0x7FC00001u),  // quiet NaN with payload
        fromBits(0x7F800001u),  // signalling NaN
        fromBits(0xFFC00000u),  // negative quiet NaN
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        -0.0f,
        std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::max(),
    };
    PacketTree source({{0xFFFFFFFFu, 0x80000000u, awkward}, {7, 8, test::ramp(3)}});

    const Record record = copyOf(source.get());
    const StreamPacket* copy = record->packet();
    ASSERT_EQ(copy->blockCount, 2u);
    const StreamBlock& first = *copy->blocks[0];
    EXPECT_EQ(first.headerA, 0xFFFFFFFFu);
    EXPECT_EQ(first.headerB, 0x80000000u);
    ASSERT_EQ(first.sampleCount, awkward.size());
    for (std::size_t i = 0; i < awkward.size(); ++i) {
        EXPECT_EQ(bitsOf(first.samples[i]), bitsOf(awkward[i])) << "sample " << i;
    }
    for (std::uint32_t b = 0; b < copy->blockCount; ++b) {
        EXPECT_EQ(copy->blocks[b]->clearedOnCopy[0], 0u);
        EXPECT_EQ(copy->blocks[b]->clearedOnCopy[1], 0u);
    }
}

TEST(PacketCopy, IsIndependentOfTheSourceAfterwards) {
    auto source = std::make_unique<PacketTree>(std::vector<BlockSpec>{{1, 2, test::ramp(4)}});
    const Record record = copyOf(source->get());
    const StreamPacket* copy = record->packet();

    EXPECT_NE(copy->blocks, source->get()->blocks);
    EXPECT_NE(copy->blocks[0], source->get()->blocks[0]);
    EXPECT_NE(copy->blocks[0]->samples, source->get()->blocks[0]->samples);

    source->block(0).headerA = 99;
    source->block(0).samples[2] = -5.0f;
    source.reset();  // the data source frees its packet

    EXPECT_EQ(copy->blocks[0]->headerA, 1u);
    EXPECT_EQ(copy->blocks[0]->samples[2], 2.0f);
}

// Shapes a data source may send, broken ones included: what the copy holds.
struct ShapeCase {
    const char* name;
    std::vector<BlockSpec> blocks;
    bool nullBlockArray;
    std::vector<int> expectedSamples;  // per copied block; -1 for a null entry
};

class PacketCopyShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(PacketCopyShapes, CopiesWhatIsThereAndFreesCleanly) {
    const ShapeCase& shape = GetParam();
    TestHeap probe;
    PacketTree source(shape.blocks);
    if (shape.nullBlockArray) source.get()->blocks = nullptr;

    Record record = copyOf(source.get(), 42);
    EXPECT_EQ(record->tag, 42);
    const StreamPacket* copy = record->packet();
    ASSERT_EQ(copy->blockCount, shape.expectedSamples.size());
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < shape.expectedSamples.size(); ++b) {
        if (shape.expectedSamples[b] < 0) {
            EXPECT_EQ(copy->blocks[b], nullptr);
            continue;
        }
        ASSERT_NE(copy->blocks[b], nullptr);
        const StreamBlock& block = *copy->blocks[b];
        ASSERT_EQ(block.sampleCount, static_cast<std::uint32_t>(shape.expectedSamples[b]));
        const std::vector<float>& from = shape.blocks[b].samples;
        for (std::uint32_t i = 0; i < block.sampleCount; ++i) ASSERT_EQ(block.samples[i], from[i]);
        total += block.sampleCount;
    }
    EXPECT_EQ(record->sampleCount, total);
    record.reset();
    EXPECT_EQ(probe.liveBlocks(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PacketCopyShapes,
    testing::Values(
        ShapeCase{"NoBlocks", {}, false, {}}, ShapeCase{"EmptyBlock", {{1, 2, {}}}, false, {0}},
        ShapeCase{"NullBlockArray", {{1, 2, test::ramp(3)}}, true, {}},
        ShapeCase{"NullBlock", {{1, 2, test::ramp(3)}, {0, 0, {}, true}}, false, {3, -1}},
        ShapeCase{"NullSamples", {{1, 2, test::ramp(3), false, true}}, false, {0}},
        // Larger than any spare: the heap serves it.
        ShapeCase{
            "LargeBlocks",
            {{1, 2, test::ramp(kBigBlock)}, {0, 0, {}, true}, {3, 4, {}}, {5, 6, test::ramp(3)}},
            false,
            {static_cast<int>(kBigBlock), -1, 0, 3}},
        ShapeCase{"LargeOneBlock",
                  {{1, 2, test::ramp(kBigBlock)}},
                  false,
                  {static_cast<int>(kBigBlock)}}),
    [](const testing::TestParamInfo<ShapeCase>& named) { return named.param.name; });

TEST(PacketCopy, FreeAcceptsNull) {
    releaseEntry(nullptr);
}

TEST(PacketCopy, FailingAnyAllocationLeavesNothingAllocated) {
    PacketTree source({{1, 2, test::ramp(kBigBlock)},
                       {0, 0, {}, true},
                       {3, 4, test::ramp(kBigBlock)},
                       {5, 6, {}},
                       {7, 8, test::ramp(kBigBlock)}});
    TestHeap probe;
    copyOf(source.get());
    const std::int64_t needed = probe.allocations();
    ASSERT_EQ(needed, 1);  // the record and its whole copy

    for (std::int64_t k = 1; k <= needed; ++k) {
        QueueEntry* record = reinterpret_cast<QueueEntry*>(&probe);
        probe.failAllocation(k);
        EXPECT_EQ(CopyStreamPacket(source.get(), 0, record), kCopyFailed) << "k=" << k;
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(probe.liveBlocks(), 0) << "k=" << k;
    }
}

TEST(PacketCopy, ByteCountsThatWouldWrapAreRefused) {
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t count, size;
        bool fits;
    } cases[] = {{0, 4, true},
                 {max / 4, 4, true},
                 {max / 4 + 1, 4, false},
                 {max, 1, true},
                 {max, 2, false},
                 {0x40000000u, 4, sizeof(std::size_t) > 4},
                 {0xFFFFFFFFu, 4, sizeof(std::size_t) > 4}};
    for (const Case& c : cases) {
        std::size_t bytes = 0;
        EXPECT_EQ(heap::byteCount(c.count, c.size, bytes), c.fits) << c.count << " x " << c.size;
        if (c.fits) {
            EXPECT_EQ(bytes, c.count * c.size);
        }
    }
}

}  // namespace
}  // namespace qss

namespace qss {
namespace {

// Only a 32-bit process can be asked for more bytes than size_t counts; there
// the copy must refuse before it reads a byte of the source.
TEST(PacketCopy, CountsThatWrapThirtyTwoBitSizesAreRefused) {
    if (sizeof(std::size_t) > 4) GTEST_SKIP() << "sizes cannot wrap in this process";
    test::PacketTree samplesWrap({{1, 2, test::ramp(4)}});
    samplesWrap.block(0).sampleCount = 0x40000001u;  // x 4 bytes wraps to 4
    test::PacketTree blocksWrap({{1, 2, test::ramp(4)}});
    blocksWrap.get()->blockCount = 0x40000001u;

    test::TestHeap probe;
    for (StreamPacket* source : {samplesWrap.get(), blocksWrap.get()}) {
        QueueEntry* record = nullptr;
        EXPECT_EQ(CopyStreamPacket(source, 0, record), kCopyFailed);
        EXPECT_EQ(probe.allocations(), 0);
    }
}

// A host counts blocks and samples in ints: a record of more than an int
// counts could never be read whole, and would hold up every whole-record
// read behind it for good. The copy refuses it before it reads a sample
// (here, the sample arrays are a single float), or a block pointer.
TEST(PacketCopy, RecordsTooLargeForAHostsCountsAreRefused) {
    test::PacketTree oneBlock({{1, 2, test::ramp(1)}});
    oneBlock.block(0).sampleCount = 0x80000000u;
    test::PacketTree twoBlocks({{1, 2, test::ramp(1)}, {3, 4, test::ramp(1)}});
    twoBlocks.block(0).sampleCount = 0x40000000u;
    twoBlocks.block(1).sampleCount = 0x40000000u;
    test::PacketTree manyBlocks({{1, 2, test::ramp(1)}});
    manyBlocks.get()->blockCount = 0x80000000u;

    test::TestHeap probe;
    for (StreamPacket* source : {oneBlock.get(), twoBlocks.get(), manyBlocks.get()}) {
        QueueEntry* record = nullptr;
        EXPECT_EQ(CopyStreamPacket(source, 0, record), kCopyFailed);
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(probe.allocations(), 0);
    }
}

}  // namespace
}  // namespace qss

namespace qss {
namespace {

// A data source that changes its packet while the callback copies it breaks
// its own contract, and the copy it gets may not match its packet at any one
// moment. What it must not get is a callback that kills its thread: the copy
// may dereference no pointer it has not found non-null, write past the record
// it allocated, or read past the count it found with a sample array. Each case
// flips part of the packet between two states, on a thread of its own, while
// the copy runs again and again, and checks every copy.
//
// The copy reads each field of the source with one relaxed atomic load; the
// flips are relaxed atomic stores, so that the race the test stages is one of
// values, which ThreadSanitizer has no cause to report. The arrays are exactly
// as long as their counts claim, so that a sanitizer sees a read past one.
constexpr std::uint32_t kWide = 64;
constexpr std::uint32_t kNarrow = 8;

template <typename T>
void flipTo(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// Block i has headerA i and the samples 1000 i, 1000 i + 1, ...: a copied
// block shows which block of the source it came from.
struct RacedSource {
    PacketTree tree{{{0, 10, test::ramp(kWide, 0.0f)},
                     {1, 11, test::ramp(kWide, 1000.0f)},
                     {2, 12, test::ramp(kNarrow, 2000.0f)}}};
    StreamBlock** pointers = tree.get()->blocks;
    float* samples1 = tree.block(1).samples;
    std::uint32_t capacity[3] = {kWide, kWide, kNarrow};
};

struct RaceCase {
    const char* name;
    void (*flip)(RacedSource&, bool away);  // away: to the second state; else back
};

class PacketCopyRace : public testing::TestWithParam<RaceCase> {};

// Runs `flip` back and forth until destroyed; constructed, it has flipped once.
class Flipper {
public:
    Flipper(const RaceCase& race, RacedSource& source)
        : thread_([&race, &source, this] {
              race.flip(source, true);
              started_.store(true, std::memory_order_release);
              for (bool away = false; !stop_.load(std::memory_order_relaxed); away = !away) {
                  race.flip(source, away);
              }
              race.flip(source, false);
          }) {
        while (!started_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Flipper() {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }
    Flipper(const Flipper&) = delete;
    Flipper& operator=(const Flipper&) = delete;

private:
    std::atomic<bool> started_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Checks one copy against every state the source went through, and returns
// its shape: each block's sample count, -1 for a null entry, -2 for none.
std::array<int, 3> checkRacedCopy(const QueueEntry& record, const RacedSource& source) {
    std::array<int, 3> shape{-2, -2, -2};
    const auto* begin = reinterpret_cast<const unsigned char*>(&record);
    const unsigned char* end = begin + sizeClassBytes(record.sizeClass);
    const auto inside = [&](const void* from, std::size_t bytes) {
        const auto* at = static_cast<const unsigned char*>(from);
        return at >= begin && at <= end && bytes <= static_cast<std::size_t>(end - at);
    };
    const StreamPacket* copy = record.packet();
    if (copy->blockCount == 0) {
        EXPECT_EQ(copy->blocks, nullptr);
        EXPECT_EQ(record.sampleCount, 0u);
        return shape;
    }
    EXPECT_EQ(copy->blockCount, 3u);
    if (copy->blockCount != 3u || !inside(copy->blocks, 3 * sizeof(StreamBlock*))) {
        ADD_FAILURE() << "pointer array outside the record";
        return shape;
    }
    const float* next = nullptr;  // where the next block's samples must start
    std::uint64_t total = 0;
    for (std::uint32_t b = 0; b < 3; ++b) {
        const StreamBlock* block = copy->blocks[b];
        shape[b] = -1;
        if (block == nullptr) continue;
        if (!inside(block, sizeof *block)) {
            ADD_FAILURE() << "block " << b << " outside the record";
            return shape;
        }
        shape[b] = static_cast<int>(block->sampleCount);
        EXPECT_EQ(block->headerA, b);
        EXPECT_EQ(block->headerB, 10 + b);
        EXPECT_EQ(block->clearedOnCopy[0] | block->clearedOnCopy[1], 0u);
        if (block->sampleCount == 0) {
            EXPECT_EQ(block->samples, nullptr);
            continue;
        }
        if (block->sampleCount > source.capacity[b] ||
            !inside(block->samples, std::size_t{block->sampleCount} * sizeof(float)) ||
            (next != nullptr && block->samples != next)) {
            ADD_FAILURE() << "block " << b << " claims " << block->sampleCount
                          << " samples outside its place in the record";
            return shape;
        }
        for (std::uint32_t i = 0; i < block->sampleCount; ++i) {
            if (block->samples[i] != static_cast<float>(1000 * b + i)) {
                ADD_FAILURE() << "block " << b << " sample " << i << " is " << block->samples[i];
                return shape;
            }
        }
        next = block->samples + block->sampleCount;
        total += block->sampleCount;
    }
    EXPECT_EQ(record.sampleCount, total);
    return shape;
}

TEST_P(PacketCopyRace, EveryCopyStaysWithinWhatItRead) {
    // Enough copies to meet the flip mid-copy many times over; more only
    // while the flipper has not shown a second shape yet (it may not have
    // been scheduled), and a bound on that.
    constexpr int kCopies = 200000;
    constexpr int kMostCopies = 20 * kCopies;
    RacedSource source;
    std::array<int, 3> firstShape{};
    bool sawTwoShapes = false;
    {
        Flipper flipper(GetParam(), source);
        for (int n = 0; n < kMostCopies && (n < kCopies || !sawTwoShapes); ++n) {
            QueueEntry* record = nullptr;
            ASSERT_EQ(CopyStreamPacket(source.tree.get(), n, record), 0);
            const Record owned(record);
            ASSERT_NE(record->sizeClass, kNoSizeClass) << "a record this small has a class";
            const std::array<int, 3> shape = checkRacedCopy(*record, source);
            if (testing::Test::HasFailure()) FAIL() << "copy " << n;
            if (n == 0) firstShape = shape;
            sawTwoShapes = sawTwoShapes || shape != firstShape;
        }
    }
    EXPECT_TRUE(sawTwoShapes) << "no copy met the source in its second state";
}

INSTANTIATE_TEST_SUITE_P(
    Flips, PacketCopyRace,
    testing::Values(RaceCase{"SampleArrayToNull",
                             [](RacedSource& s, bool away) {
                                 flipTo(s.tree.block(1).samples, away ? nullptr : s.samples1);
                             }},
                    RaceCase{"BlockArrayToNull",
                             [](RacedSource& s, bool away) {
                                 flipTo(s.tree.get()->blocks, away ? nullptr : s.pointers);
                             }},
                    RaceCase{"BlockToNull",
                             [](RacedSource& s, bool away) {
                                 flipTo(s.pointers[1], away ? nullptr : &s.tree.block(1));
                             }},
                    // One block shrinks as the other grows, each within its own array:
                    // counts that a copy planned with must still bound what it writes.
                    RaceCase{"CountsShrinkAndGrow",
                             [](RacedSource& s, bool away) {
                                 flipTo(s.tree.block(0).sampleCount, away ? kNarrow : kWide);
                                 flipTo(s.tree.block(1).sampleCount, away ? kWide : kNarrow);
                             }}),
    [](const testing::TestParamInfo<RaceCase>& named) { return named.param.name; });

}  // namespace
}  // namespace qss
