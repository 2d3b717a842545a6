// A simulated instrument driver: builds packets in the data source's layout
// with content that a host can verify bit for bit, derived only from the
// producer's number and the packet's sequence number.
#pragma once

#include <cstdint>
#include <vector>

#include <quorlan/stream_packet.h>

namespace qss::sim {

// Blocks per packet, and samples per block drawn from [minSamples, maxSamples]
// (fixed when the two are equal).
struct Shape {
    std::uint32_t blocks = 1;
    std::uint32_t minSamples = 16;
    std::uint32_t maxSamples = 16;
};

// What a record from (producer, sequence) holds. Producers are 0..127; the
// tag carries the producer and the low 24 bits of the sequence, headerA the
// whole sequence.
std::int32_t tagOf(std::uint32_t producer, std::uint32_t sequence);
std::uint32_t producerOfTag(std::int32_t tag);
std::uint32_t headerAOf(std::uint32_t producer, std::uint32_t sequence);
std::uint32_t headerBOf(std::uint32_t producer, std::uint32_t sequence);
std::uint32_t samplesInBlock(const Shape& shape, std::uint32_t producer, std::uint32_t sequence,
                             std::uint32_t block);
std::uint64_t samplesInPacket(const Shape& shape, std::uint32_t producer, std::uint32_t sequence);
// Small integers, exact in float and double, different for neighbouring
// samples, blocks, packets and producers.
inline float sampleValue(std::uint32_t producer, std::uint32_t sequence, std::uint32_t block,
                         std::uint32_t index) {
    const std::uint32_t mixed = sequence * 31u + block * 7919u + index + producer * 1000003u;
    return static_cast<float>(static_cast<std::int32_t>(mixed & 0xFFFFFFu) - 0x800000);
}

// A packet in memory the data source owns, refilled in place for each
// sequence number so that producing costs no allocation.
class Packet {
public:
    explicit Packet(const Shape& shape);
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    Packet(Packet&&) = default;
    Packet& operator=(Packet&&) = default;

    void fill(std::uint32_t producer, std::uint32_t sequence);
    const StreamPacket* get() const { return &packet_; }
    StreamPacket* get() { return &packet_; }
    // Tag to pass with the packet last filled.
    std::int32_t tag() const { return tag_; }

private:
    Shape shape_;
    std::vector<float> samples_;
    std::vector<StreamBlock> blocks_;
    std::vector<StreamBlock*> pointers_;
    StreamPacket packet_{};
    std::int32_t tag_ = 0;
};

}  // namespace qss::sim
