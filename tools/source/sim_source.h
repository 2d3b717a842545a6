// A simulated instrument driver: builds packets in the data source's layout
// with content that a host can verify bit for bit, derived only from the
// producer's number and the packet's sequence number.
#pragma once

#include <quorlan/stream_packet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qss::sim {

// Blocks per packet, and samples per block drawn from [minSamples, maxSamples]
// (fixed when the two are equal).
struct Shape {
    std::uint32_t blocks = 1;
    std::uint32_t minSamples = 16;
    std::uint32_t maxSamples = 16;
};

// What a record from (producer, sequence) holds. Producers are 0..127; the
// tag carries the producer and the low 24 bits of the sequence, the first
// block's headerA the whole sequence. Every block of a packet has headers of
// its own, so that a reader taking them from any block but the first shows.
std::int32_t tagOf(std::uint32_t producer, std::uint32_t sequence);
std::uint32_t producerOfTag(std::int32_t tag);
// The whole sequence number of a tag, given the one expected next from its
// producer: the nearest sequence with the tag's low 24 bits.
std::uint32_t sequenceOfTag(std::int32_t tag, std::uint32_t expected);
std::uint32_t headerAOf(std::uint32_t producer, std::uint32_t sequence, std::uint32_t block = 0);
std::uint32_t headerBOf(std::uint32_t producer, std::uint32_t sequence, std::uint32_t block = 0);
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

// Callback durations, in nanoseconds, in buckets about 3% wide.
class LatencyHistogram {
public:
    void add(std::uint64_t nanoseconds);
    void merge(const LatencyHistogram& other);
    std::uint64_t count() const { return count_; }
    std::uint64_t max() const { return max_; }
    // The smallest value that `fraction` of the samples do not exceed (upper
    // edge of its bucket).
    std::uint64_t quantile(double fraction) const;

private:
    static constexpr int kSubBits = 5;
    static constexpr int kBuckets = 64 << kSubBits;
    static int bucketOf(std::uint64_t value);
    static std::uint64_t upperEdge(int bucket);
    std::vector<std::uint64_t> buckets_ = std::vector<std::uint64_t>(kBuckets, 0);
    std::uint64_t count_ = 0;
    std::uint64_t max_ = 0;
};

using Callback = int (*)(int, const StreamPacket*);

struct SourceOptions {
    std::uint32_t producers = 2;
    Shape shape{};
    double packetsPerSecond = 0;           // all producers together; 0 for flat out
    std::uint64_t packetsPerProducer = 0;  // 0 until stopped
    bool timeCallbacks = true;
};

// Producer threads that call the callback as a driver would: one packet per
// call, then the packet's memory is refilled for the next one at once.
class Source {
public:
    Source(Callback callback, const SourceOptions& options);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Asks the producers to stop and waits for them; a producer waiting for
    // its next packet's time stops waiting at once.
    void stop();
    bool finished() const { return running_.load() == 0; }
    std::uint64_t sent(std::uint32_t producer) const { return sent_[producer].value.load(); }
    std::uint64_t sentTotal() const;
    // Valid once the producers have stopped.
    LatencyHistogram latency() const;

private:
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4324)  // padded to its alignment: that is the point
#endif
    // One cache line per producer, so that counting never shares a line.
    struct alignas(64) Counter {
        std::atomic<std::uint64_t> value{0};
    };
#if defined(_MSC_VER)
#pragma warning(pop)
#endif
    void produce(std::uint32_t producer);
    // Waits until `seconds` after `start`; false when stop() came first.
    bool waitUntil(std::chrono::steady_clock::time_point start, double seconds);

    Callback callback_;
    SourceOptions options_;
    std::atomic<bool> stopping_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::atomic<std::uint32_t> running_{0};
    std::vector<Counter> sent_;
    std::vector<LatencyHistogram> latency_;
    std::vector<std::thread> threads_;
};

}  // namespace qss::sim
