// Packets of any shape, including the broken ones a data source might send:
// null block pointers, null sample arrays, counts that claim more than there is.
#pragma once

#include <quorlan/stream_packet.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace qss::test {

struct BlockSpec {
    std::uint32_t headerA = 0;
    std::uint32_t headerB = 0;
    std::vector<float> samples;
    bool nullBlock = false;    // the pointer array holds null for this block
    bool nullSamples = false;  // samples is null while sampleCount is not 0
};

class PacketTree {
public:
    explicit PacketTree(const std::vector<BlockSpec>& specs) {
        for (const BlockSpec& wanted : specs) {
            StreamBlock& block = blocks_.emplace_back();
            std::memset(&block, 0xA5, sizeof block);
            block.headerA = wanted.headerA;
            block.headerB = wanted.headerB;
            samples_.push_back(wanted.samples);
            block.sampleCount = static_cast<std::uint32_t>(wanted.samples.size());
            block.samples = wanted.nullSamples ? nullptr : samples_.back().data();
            if (wanted.nullSamples && block.sampleCount == 0) block.sampleCount = 7;
            pointers_.push_back(wanted.nullBlock ? nullptr : &block);
        }
        packet_.blockCount = static_cast<std::uint32_t>(specs.size());
        packet_.blocks = pointers_.data();
    }
    PacketTree(const PacketTree&) = delete;
    PacketTree& operator=(const PacketTree&) = delete;

    StreamPacket* get() { return &packet_; }
    StreamBlock& block(std::size_t i) { return blocks_[i]; }

private:
    std::deque<StreamBlock> blocks_;  // deque: blocks never move as it grows
    std::deque<std::vector<float>> samples_;
    std::vector<StreamBlock*> pointers_;
    StreamPacket packet_{};
};

// Samples 0, 1, 2, ... offset by `first`.
inline std::vector<float> ramp(std::size_t count, float first = 0.0f) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = first + static_cast<float>(i);
    return values;
}

}  // namespace qss::test
