#include "intake/packet_copy.h"

#include <climits>
#include <cstring>
#include <new>

#include "spares/heap.h"
#include "spares/spare_pool.h"

namespace qss {
namespace {

std::size_t alignUp(std::size_t offset, std::size_t alignment) noexcept {
    return (offset + alignment - 1) / alignment * alignment;
}

// The data source owns the packet and may, against its contract, change it
// while we copy it. A field loaded twice could then give two values: non-null
// when tested, null when followed. So wherever a field of the source is used,
// it is loaded once into a local, and only that local is tested and used.
// Relaxed atomic rather than plain: one untorn load that the compiler may
// neither repeat nor fold into another, and a plain move on every target.
template <typename T>
T readOnce(const T& field) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    return *static_cast<const volatile T*>(&field);
#else
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
#endif
}

// A PacketLayout's sizes are all checked against size_t before anything is
// allocated or read beyond the block headers. The whole copy is one
// allocation: one spare to claim, one region to read, one to hand back.

// A block's sample array and its count, each loaded once: no samples when the
// array is missing.
std::uint32_t samplesOf(const StreamBlock& block, const float*& samples) noexcept {
    samples = readOnce(block.samples);
    return samples != nullptr ? readOnce(block.sampleCount) : 0;
}

bool layOut(const StreamPacket& source, PacketLayout& layout) noexcept {
    layout.source = readOnce(source.blocks);
    layout.blockCount = layout.source != nullptr ? readOnce(source.blockCount) : 0;
    // A host's arrays are counted in ints: a record of more blocks or
    // samples than an int counts could never be read whole, and would stop
    // every whole-record read at it for good. It goes as a packet of sizes
    // this process cannot hold does.
    if (layout.blockCount > static_cast<std::uint32_t>(INT_MAX)) return false;
    std::size_t pointerBytes = 0;
    if (!heap::byteCount(layout.blockCount, sizeof(StreamBlock*), pointerBytes)) return false;
    for (std::uint32_t i = 0; i < layout.blockCount; ++i) {
        if (const StreamBlock* block = readOnce(layout.source[i])) {
            const float* samples = nullptr;
            ++layout.presentBlocks;
            layout.samples += samplesOf(*block, samples);
        }
    }
    if (layout.samples > static_cast<std::uint64_t>(INT_MAX)) return false;
    std::size_t blockBytes = 0;
    if (layout.samples > static_cast<std::size_t>(-1) / sizeof(float) ||
        !heap::byteCount(layout.presentBlocks, sizeof(StreamBlock), blockBytes)) {
        return false;
    }
    const std::size_t sampleBytes = static_cast<std::size_t>(layout.samples) * sizeof(float);

    layout.headerAt = kPacketOffset;
    layout.pointersAt = alignUp(layout.headerAt + sizeof(StreamPacket), alignof(StreamBlock*));
    std::size_t bytes = layout.pointersAt;
    if (!heap::addBytes(bytes, pointerBytes)) return false;
    layout.blocksAt = bytes = alignUp(bytes, alignof(StreamBlock));
    if (!heap::addBytes(bytes, blockBytes)) return false;
    layout.samplesAt = bytes = alignUp(bytes, alignof(float));
    if (!heap::addBytes(bytes, sampleBytes)) return false;
    layout.bytes = bytes;
    return true;
}

// Lays the copy out in the record's memory, behind the entry, and copies
// the source into it.
//
// The plan was sized from one reading of the blocks; the copy reads each
// block again, since keeping the first reading of every block would take
// memory that only the record itself could give, and the record's size
// comes from that reading. The pointer array and its length are the plan's,
// never read again. A source that changes its packet in between gets a copy
// that need not match its packet at any one moment, but never a callback
// that faults: the plan's counts bound every write, a pointer is followed
// only through the very load that found it non-null, and a block's samples
// are read through the array found with its count, never past that count.
// The copy is written at `out`, with its pointers set for it to lie at
// `at` (the same place, or where a staged copy will be moved).
void fillCopy(const PacketLayout& layout, QueueEntry& entry, unsigned char* at) noexcept {
    auto* out = reinterpret_cast<unsigned char*>(&entry);
    auto* header = reinterpret_cast<StreamPacket*>(out + layout.headerAt);
    auto* pointers = reinterpret_cast<StreamBlock**>(out + layout.pointersAt);
    auto* blocks = reinterpret_cast<StreamBlock*>(out + layout.blocksAt);
    auto* samples = reinterpret_cast<float*>(out + layout.samplesAt);
    // Where the same parts will lie: in the record, written only as such.
    // By each part's offset in the copy, so that no arithmetic crosses from
    // one object to the other: `out` and `at` may be different ones.
    auto placed = [out, at](auto* part) {
        return reinterpret_cast<decltype(part)>(at +
                                                (reinterpret_cast<unsigned char*>(part) - out));
    };
    header->blockCount = layout.blockCount;
    header->blocks = layout.blockCount != 0 ? placed(pointers) : nullptr;

    std::uint32_t blocksLeft = layout.presentBlocks;
    std::uint64_t samplesLeft = layout.samples;
    for (std::uint32_t i = 0; i < layout.blockCount; ++i) {
        const StreamBlock* from = readOnce(layout.source[i]);
        StreamBlock* block = nullptr;
        if (from != nullptr && blocksLeft != 0) {
            const float* fromSamples = nullptr;
            const std::uint32_t wanted = samplesOf(*from, fromSamples);
            const auto count =
                static_cast<std::uint32_t>(wanted < samplesLeft ? wanted : samplesLeft);
            block = &blocks[layout.presentBlocks - blocksLeft];
            block->samples = count != 0 ? placed(samples) : nullptr;
            if (count != 0) std::memcpy(samples, fromSamples, std::size_t{count} * sizeof(float));
            samples += count;
            --blocksLeft;
            samplesLeft -= count;
            block->headerA = readOnce(from->headerA);
            block->headerB = readOnce(from->headerB);
            block->sampleCount = count;
            block->clearedOnCopy[0] = 0;
            block->clearedOnCopy[1] = 0;
            entry.sampleCount += count;
        }
        pointers[i] = block != nullptr ? placed(block) : nullptr;
    }
}

}  // namespace

int PacketCopy::prepare(const StreamPacket* source, std::int32_t tag, BufferLimit* limit,
                        NextSpare* next) noexcept {
    memory_ = nullptr;
    if (!layOut(*source, layout_)) return kCopyFailed;
    sizeClass_ = sizeClassOf(layout_.bytes);
    const std::size_t capacity =
        sizeClass_ != kNoSizeClass ? sizeClassBytes(sizeClass_) : layout_.bytes;
    charged_ = 0;
    if (limit != nullptr && !limit->charge(capacity, charged_)) return kCopyFailed;
    NextSpare unused;
    memory_ =
        sparePool().obtain(sizeClass_, capacity, next != nullptr ? *next : unused, layout_.bytes);
    if (memory_ == nullptr) {
        if (limit != nullptr) limit->discharge(charged_);
        return kCopyFailed;
    }
    tag_ = tag;
    return 0;
}

QueueEntry* PacketCopy::fillAt(void* out) noexcept {
    QueueEntry* entry = new (out) QueueEntry{};
    entry->charged = charged_;
    entry->tag = tag_;
    entry->sizeClass = sizeClass_;
    fillCopy(layout_, *entry, static_cast<unsigned char*>(memory_));
    // The data callback notes what it saw; a record made any other way saw
    // no drops.
    entry->noteDropsSeen(0);
    return entry;
}

QueueEntry* PacketCopy::fill() noexcept {
    return fillAt(memory_);
}

QueueEntry* PacketCopy::stage(void* buffer, std::size_t bytes) noexcept {
    if (layout_.bytes > bytes) return nullptr;
    staged_ = fillAt(buffer);
    return staged_;
}

QueueEntry* PacketCopy::placeStaged() noexcept {
    // The entry by its copy constructor, the packet's tree, whose pointers
    // already point here, byte for byte.
    QueueEntry* entry = new (memory_) QueueEntry(*staged_);
    std::memcpy(static_cast<unsigned char*>(memory_) + kPacketOffset,
                reinterpret_cast<const unsigned char*>(staged_) + kPacketOffset,
                layout_.bytes - kPacketOffset);
    return entry;
}

void PacketCopy::abandon() noexcept {
    QueueEntry* entry = new (memory_) QueueEntry{};
    entry->charged = charged_;
    entry->sizeClass = sizeClass_;
    releaseEntry(entry);
}

int CopyStreamPacket(const StreamPacket* source, std::int32_t tag, QueueEntry*& record,
                     BufferLimit* limit, NextSpare* next) noexcept {
    PacketCopy copy;
    record = nullptr;
    if (copy.prepare(source, tag, limit, next) != 0) return kCopyFailed;
    record = copy.fill();
    return 0;
}

}  // namespace qss
