#include "intake/packet_copy.h"

#include <cstring>

#include "queue/heap.h"

namespace qss {
namespace {

std::size_t alignUp(std::size_t offset, std::size_t alignment) noexcept {
    return (offset + alignment - 1) / alignment * alignment;
}

// Where each part of a record goes in its allocation, and what it holds. All
// sizes are checked against size_t before anything is allocated or read
// beyond the block headers.
//
// Small packets are compact: blocks and samples live in the record's own
// allocation. Larger ones keep the data source's shape, each block and its
// samples an allocation of their own, which the C runtime serves from its
// bins without merging freed sample arrays into memory it then hands back to
// the system and faults in again.
struct Layout {
    std::uint32_t blockCount = 0;     // entries in the pointer array
    std::uint32_t presentBlocks = 0;  // non-null ones, each copied
    std::uint64_t samples = 0;
    bool compact = true;
    std::size_t headerAt = 0;
    std::size_t pointersAt = 0;
    std::size_t blocksAt = 0;
    std::size_t samplesAt = 0;
    std::size_t bytes = 0;
};

std::uint32_t samplesOf(const StreamBlock& block) noexcept {
    return block.samples != nullptr ? block.sampleCount : 0;
}

bool plan(const StreamPacket& source, Layout& layout) noexcept {
    layout.blockCount = source.blocks != nullptr ? source.blockCount : 0;
    std::size_t pointerBytes = 0;
    if (!heap::byteCount(layout.blockCount, sizeof(StreamBlock*), pointerBytes)) return false;
    for (std::uint32_t i = 0; i < layout.blockCount; ++i) {
        if (const StreamBlock* block = source.blocks[i]) {
            ++layout.presentBlocks;
            layout.samples += samplesOf(*block);
        }
    }
    std::size_t blockBytes = 0;
    if (layout.samples > static_cast<std::size_t>(-1) / sizeof(float) ||
        !heap::byteCount(layout.presentBlocks, sizeof(StreamBlock), blockBytes)) {
        return false;
    }
    const std::size_t sampleBytes = static_cast<std::size_t>(layout.samples) * sizeof(float);
    layout.compact = sampleBytes <= kCompactSampleBytes;

    layout.headerAt = alignUp(sizeof(QueueEntry), alignof(StreamPacket));
    layout.pointersAt = alignUp(layout.headerAt + sizeof(StreamPacket), alignof(StreamBlock*));
    std::size_t bytes = layout.pointersAt;
    if (!heap::addBytes(bytes, pointerBytes)) return false;
    if (layout.compact) {
        layout.blocksAt = bytes = alignUp(bytes, alignof(StreamBlock));
        if (!heap::addBytes(bytes, blockBytes)) return false;
        layout.samplesAt = bytes = alignUp(bytes, alignof(float));
        if (!heap::addBytes(bytes, sampleBytes)) return false;
    }
    layout.bytes = bytes;
    return true;
}

// A block of a large packet, in allocations of its own. Null when memory ran out.
StreamBlock* allocateBlock(std::uint32_t samples) noexcept {
    auto* block = static_cast<StreamBlock*>(heap::allocate(sizeof(StreamBlock)));
    if (block == nullptr || samples == 0) return block;
    block->samples = static_cast<float*>(heap::allocate(std::size_t{samples} * sizeof(float)));
    if (block->samples == nullptr) {
        heap::release(block);
        return nullptr;
    }
    return block;
}

// Memory for a record of `bytes`: a spare of its layout from a record already
// read if one fits, else a new allocation. A spare that does not fit (the
// packets' size has changed) is freed, so that the spares follow the stream.
// Spares of the other layout are left alone: freeing them here, thousands at
// once, would hold up the data source, and a stream that mixes both layouts
// would free and make them again and again. The reader frees them once the
// stream has stopped using them.
QueueEntry* obtainEntry(std::size_t bytes, bool compact) noexcept {
    RecordQueue& queue = recordQueue();
    const auto kind = compact ? RecordQueue::kCompact : RecordQueue::kLarge;
    if (QueueEntry* spare = queue.takeSpare(kind)) {
        if (spare->capacity >= bytes && spare->capacity / 2 <= bytes) return spare;
        heap::release(spare);
    }
    const std::size_t capacity = entryCapacity(bytes);
    auto* entry = static_cast<QueueEntry*>(heap::allocate(capacity));
    if (entry != nullptr) entry->capacity = capacity;
    return entry;
}

}  // namespace

int CopyStreamPacket(const StreamPacket* source, std::int32_t tag, QueueEntry*& record) noexcept {
    record = nullptr;
    Layout layout;
    if (!plan(*source, layout)) return kCopyFailed;
    QueueEntry* entry = obtainEntry(layout.bytes, layout.compact);
    if (entry == nullptr) return kCopyFailed;

    auto* region = reinterpret_cast<unsigned char*>(entry);
    auto* header = reinterpret_cast<StreamPacket*>(region + layout.headerAt);
    auto* pointers = reinterpret_cast<StreamBlock**>(region + layout.pointersAt);
    auto* blocks = reinterpret_cast<StreamBlock*>(region + layout.blocksAt);
    auto* samples = reinterpret_cast<float*>(region + layout.samplesAt);
    entry->next.store(nullptr, std::memory_order_relaxed);
    entry->packet = header;
    entry->tag = tag;
    entry->separateBlocks = layout.compact ? 0u : 1u;
    entry->sampleCount = 0;
    header->blockCount = 0;
    header->blocks = layout.blockCount != 0 ? pointers : nullptr;

    // The counts from the plan bound every write below, even if the source
    // were to change under us.
    std::uint32_t blocksLeft = layout.presentBlocks;
    std::uint64_t samplesLeft = layout.samples;
    for (std::uint32_t i = 0; i < layout.blockCount; ++i) {
        const StreamBlock* from = source->blocks[i];
        StreamBlock* block = nullptr;
        if (from != nullptr && blocksLeft != 0) {
            const std::uint32_t wanted = samplesOf(*from);
            const auto count =
                static_cast<std::uint32_t>(wanted < samplesLeft ? wanted : samplesLeft);
            if (layout.compact) {
                block = &blocks[layout.presentBlocks - blocksLeft];
                block->samples = count != 0 ? samples : nullptr;
                samples += count;
            } else if ((block = allocateBlock(count)) == nullptr) {
                releaseEntry(entry);  // with the blocks [0, i) copied so far
                return kCopyFailed;
            } else if (count == 0) {
                block->samples = nullptr;
            }
            --blocksLeft;
            samplesLeft -= count;
            if (count != 0) {
                std::memcpy(block->samples, from->samples, std::size_t{count} * sizeof(float));
            }
            block->headerA = from->headerA;
            block->headerB = from->headerB;
            block->sampleCount = count;
            block->clearedOnCopy[0] = 0;
            block->clearedOnCopy[1] = 0;
            entry->sampleCount += count;
        }
        pointers[i] = block;
        header->blockCount = i + 1;
    }
    record = entry;
    return 0;
}

int FreeStreamPacket(QueueEntry* record) noexcept {
    releaseEntry(record);
    return 0;
}

}  // namespace qss
