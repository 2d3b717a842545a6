#include "sim_source.h"

namespace qss::sim {
namespace {

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

}  // namespace

std::int32_t tagOf(std::uint32_t producer, std::uint32_t sequence) {
    return static_cast<std::int32_t>(((producer & 0x7Fu) << 24) | (sequence & 0xFFFFFFu));
}

std::uint32_t producerOfTag(std::int32_t tag) { return static_cast<std::uint32_t>(tag) >> 24; }

std::uint32_t headerAOf(std::uint32_t, std::uint32_t sequence) { return sequence; }

// Spans all 32 bits, so that values of 2^31 and above turn up.
std::uint32_t headerBOf(std::uint32_t producer, std::uint32_t sequence) {
    return mix(sequence ^ (producer * 0x9E3779B9u));
}

std::uint32_t samplesInBlock(const Shape& shape, std::uint32_t producer, std::uint32_t sequence,
                             std::uint32_t block) {
    const std::uint32_t span = shape.maxSamples - shape.minSamples;
    if (span == 0) return shape.minSamples;
    return shape.minSamples + mix(sequence * 0x27d4eb2du + block + producer * 131u) % (span + 1u);
}

std::uint64_t samplesInPacket(const Shape& shape, std::uint32_t producer, std::uint32_t sequence) {
    std::uint64_t total = 0;
    for (std::uint32_t b = 0; b < shape.blocks; ++b) {
        total += samplesInBlock(shape, producer, sequence, b);
    }
    return total;
}

Packet::Packet(const Shape& shape)
    : shape_(shape),
      samples_(std::size_t{shape.blocks} * shape.maxSamples),
      blocks_(shape.blocks),
      pointers_(shape.blocks) {
    for (std::uint32_t b = 0; b < shape.blocks; ++b) {
        blocks_[b].samples = samples_.data() + std::size_t{b} * shape.maxSamples;
        // Words the library must never carry over into its copies.
        blocks_[b].clearedOnCopy[0] = 0xDEADBEEFu;
        blocks_[b].clearedOnCopy[1] = 0xFEEDFACEu;
        pointers_[b] = &blocks_[b];
    }
    packet_.blockCount = shape.blocks;
    packet_.blocks = pointers_.data();
}

void Packet::fill(std::uint32_t producer, std::uint32_t sequence) {
    tag_ = tagOf(producer, sequence);
    for (std::uint32_t b = 0; b < shape_.blocks; ++b) {
        StreamBlock& block = blocks_[b];
        block.headerA = headerAOf(producer, sequence);
        block.headerB = headerBOf(producer, sequence);
        block.sampleCount = samplesInBlock(shape_, producer, sequence, b);
        for (std::uint32_t i = 0; i < block.sampleCount; ++i) {
            block.samples[i] = sampleValue(producer, sequence, b, i);
        }
    }
}

}  // namespace qss::sim
