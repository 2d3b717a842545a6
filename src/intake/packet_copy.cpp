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
struct Layout {
    std::uint32_t blockCount = 0;     // entries in the pointer array
    std::uint32_t presentBlocks = 0;  // non-null ones, each copied into the record
    std::uint64_t samples = 0;
    bool inlineSamples = true;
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
    layout.inlineSamples = sampleBytes <= kInlineSampleBytes;

    layout.headerAt = alignUp(sizeof(QueueEntry), alignof(StreamPacket));
    layout.pointersAt = alignUp(layout.headerAt + sizeof(StreamPacket), alignof(StreamBlock*));
    std::size_t bytes = layout.pointersAt;
    if (!heap::addBytes(bytes, pointerBytes)) return false;
    layout.blocksAt = bytes = alignUp(bytes, alignof(StreamBlock));
    if (!heap::addBytes(bytes, blockBytes)) return false;
    layout.samplesAt = bytes = alignUp(bytes, alignof(float));
    if (layout.inlineSamples && !heap::addBytes(bytes, sampleBytes)) return false;
    layout.bytes = bytes;
    return true;
}

}  // namespace

int CopyStreamPacket(const StreamPacket* source, std::int32_t tag, QueueEntry*& record) noexcept {
    record = nullptr;
    Layout layout;
    if (!plan(*source, layout)) return kCopyFailed;
    auto* region = static_cast<unsigned char*>(heap::allocate(layout.bytes));
    if (region == nullptr) return kCopyFailed;

    auto* entry = reinterpret_cast<QueueEntry*>(region);
    auto* header = reinterpret_cast<StreamPacket*>(region + layout.headerAt);
    auto* pointers = reinterpret_cast<StreamBlock**>(region + layout.pointersAt);
    auto* blocks = reinterpret_cast<StreamBlock*>(region + layout.blocksAt);
    auto* inlineSamples = reinterpret_cast<float*>(region + layout.samplesAt);
    entry->next = nullptr;
    entry->packet = header;
    entry->tag = tag;
    entry->separateSamples = layout.inlineSamples ? 0u : 1u;
    entry->sampleCount = 0;
    header->blockCount = 0;
    header->blocks = layout.blockCount != 0 ? pointers : nullptr;

    // The budgets from the plan bound every write below, even if the source
    // were to change under us.
    std::uint32_t blocksLeft = layout.presentBlocks;
    std::uint64_t samplesLeft = layout.samples;
    for (std::uint32_t i = 0; i < layout.blockCount; ++i) {
        const StreamBlock* from = source->blocks[i];
        if (from == nullptr || blocksLeft == 0) {
            pointers[i] = nullptr;
            header->blockCount = i + 1;
            continue;
        }
        StreamBlock* block = &blocks[layout.presentBlocks - blocksLeft--];
        const std::uint32_t wanted = samplesOf(*from);
        const auto count = static_cast<std::uint32_t>(wanted < samplesLeft ? wanted : samplesLeft);
        samplesLeft -= count;
        float* samples = nullptr;
        if (count != 0) {
            samples = layout.inlineSamples
                          ? inlineSamples + (layout.samples - samplesLeft - count)
                          : static_cast<float*>(heap::allocate(std::size_t{count} * sizeof(float)));
            if (samples == nullptr) {
                releaseEntry(entry);  // frees the sample arrays of blocks [0, i)
                return kCopyFailed;
            }
            std::memcpy(samples, from->samples, std::size_t{count} * sizeof(float));
        }
        block->headerA = from->headerA;
        block->headerB = from->headerB;
        block->sampleCount = count;
        block->samples = samples;
        block->clearedOnCopy[0] = 0;
        block->clearedOnCopy[1] = 0;
        pointers[i] = block;
        header->blockCount = i + 1;
        entry->sampleCount += count;
    }
    record = entry;
    return 0;
}

int FreeStreamPacket(QueueEntry* record) noexcept {
    releaseEntry(record);
    return 0;
}

}  // namespace qss
