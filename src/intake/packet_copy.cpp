#include "intake/packet_copy.h"

#include <cstdint>
#include <cstring>

#include "intake/heap.h"

namespace qss {
namespace {

void releaseBlocks(StreamBlock** blocks, std::uint32_t count) noexcept {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (StreamBlock* block = blocks[i]) {
            heap::release(block->samples);
            heap::release(block);
        }
    }
    heap::release(blocks);
}

// An empty array is a null pointer: nothing ever reads it, and it saves an
// allocation per empty block or packet.
bool allocateArray(std::size_t count, std::size_t size, void*& array) noexcept {
    std::size_t bytes = 0;
    if (!heap::byteCount(count, size, bytes)) return false;
    array = bytes == 0 ? nullptr : heap::allocate(bytes);
    return bytes == 0 || array != nullptr;
}

StreamBlock* copyBlock(const StreamBlock& source) noexcept {
    auto* block = static_cast<StreamBlock*>(heap::allocate(sizeof(StreamBlock)));
    if (block == nullptr) return nullptr;

    const std::uint32_t count = source.samples != nullptr ? source.sampleCount : 0;
    void* samples = nullptr;
    if (!allocateArray(count, sizeof(float), samples)) {
        heap::release(block);
        return nullptr;
    }
    if (count != 0) std::memcpy(samples, source.samples, std::size_t{count} * sizeof(float));

    block->headerA = source.headerA;
    block->headerB = source.headerB;
    block->sampleCount = count;
    block->samples = static_cast<float*>(samples);
    block->clearedOnCopy[0] = 0;
    block->clearedOnCopy[1] = 0;
    return block;
}

}  // namespace

int CopyStreamPacket(const StreamPacket* source, StreamPacket* destination) noexcept {
    destination->blockCount = 0;
    destination->blocks = nullptr;

    const std::uint32_t count = source->blocks != nullptr ? source->blockCount : 0;
    void* array = nullptr;
    if (!allocateArray(count, sizeof(StreamBlock*), array)) return kCopyFailed;
    auto** blocks = static_cast<StreamBlock**>(array);

    for (std::uint32_t i = 0; i < count; ++i) {
        const StreamBlock* block = source->blocks[i];
        blocks[i] = block != nullptr ? copyBlock(*block) : nullptr;
        if (block != nullptr && blocks[i] == nullptr) {
            releaseBlocks(blocks, i);
            return kCopyFailed;
        }
    }
    destination->blockCount = count;
    destination->blocks = blocks;
    return 0;
}

int FreeStreamPacket(StreamPacket* copy) noexcept {
    if (copy == nullptr) return 0;
    releaseBlocks(copy->blocks, copy->blockCount);
    heap::release(copy);
    return 0;
}

}  // namespace qss
