#include "sim_source.h"

#include <chrono>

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

std::uint32_t producerOfTag(std::int32_t tag) {
    return static_cast<std::uint32_t>(tag) >> 24;
}

std::uint32_t sequenceOfTag(std::int32_t tag, std::uint32_t expected) {
    const std::uint32_t low = static_cast<std::uint32_t>(tag) & 0xFFFFFFu;
    const auto ahead = static_cast<std::int32_t>(((low - expected) & 0xFFFFFFu) << 8) >> 8;
    return expected + static_cast<std::uint32_t>(ahead);
}

std::uint32_t headerAOf(std::uint32_t producer, std::uint32_t sequence, std::uint32_t block) {
    return block == 0 ? sequence : mix(sequence * 0x85ebca6bu + block * 0x27d4eb2du + producer);
}

// Spans all 32 bits, so that values of 2^31 and above turn up.
std::uint32_t headerBOf(std::uint32_t producer, std::uint32_t sequence, std::uint32_t block) {
    return mix(sequence ^ (producer * 0x9E3779B9u) ^ (block * 0xC2B2AE35u));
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
        block.headerA = headerAOf(producer, sequence, b);
        block.headerB = headerBOf(producer, sequence, b);
        block.sampleCount = samplesInBlock(shape_, producer, sequence, b);
        for (std::uint32_t i = 0; i < block.sampleCount; ++i) {
            block.samples[i] = sampleValue(producer, sequence, b, i);
        }
    }
}

int LatencyHistogram::bucketOf(std::uint64_t value) {
    if (value < (1u << kSubBits)) return static_cast<int>(value);
    int top = 63;
    while ((value >> top) == 0) --top;
    const int shift = top - kSubBits;
    const auto sub = static_cast<int>((value >> shift) & ((1u << kSubBits) - 1));
    return ((shift + 1) << kSubBits) + sub;
}

std::uint64_t LatencyHistogram::upperEdge(int bucket) {
    if (bucket < (1 << kSubBits)) return static_cast<std::uint64_t>(bucket);
    const int shift = (bucket >> kSubBits) - 1;
    const auto sub = static_cast<std::uint64_t>(bucket & ((1 << kSubBits) - 1));
    return (((std::uint64_t{1} << kSubBits) + sub + 1) << shift) - 1;
}

void LatencyHistogram::add(std::uint64_t nanoseconds) {
    ++buckets_[static_cast<std::size_t>(bucketOf(nanoseconds))];
    ++count_;
    if (nanoseconds > max_) max_ = nanoseconds;
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    if (other.max_ > max_) max_ = other.max_;
}

std::uint64_t LatencyHistogram::quantile(double fraction) const {
    if (count_ == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(count_));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        seen += buckets_[i];
        if (seen > rank) {
            const std::uint64_t edge = upperEdge(static_cast<int>(i));
            return edge < max_ ? edge : max_;
        }
    }
    return max_;
}

Source::Source(Callback callback, const SourceOptions& options)
    : callback_(callback),
      options_(options),
      running_(options.producers),
      sent_(options.producers),
      latency_(options.producers) {
    for (std::uint32_t p = 0; p < options.producers; ++p) {
        threads_.emplace_back([this, p] { produce(p); });
    }
}

Source::~Source() {
    stop();
}

void Source::stop() {
    {
        const std::lock_guard<std::mutex> lock(wakeMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

std::uint64_t Source::sentTotal() const {
    std::uint64_t total = 0;
    for (const Counter& counter : sent_) total += counter.value.load();
    return total;
}

LatencyHistogram Source::latency() const {
    LatencyHistogram all;
    for (const LatencyHistogram& one : latency_) all.merge(one);
    return all;
}

void Source::produce(std::uint32_t producer) {
    using Clock = std::chrono::steady_clock;
    Packet packet(options_.shape);
    LatencyHistogram& latency = latency_[producer];
    const double perProducer = options_.packetsPerSecond / options_.producers;
    const auto start = Clock::now();
    for (std::uint32_t sequence = 0; !stopping_.load(std::memory_order_relaxed); ++sequence) {
        if (options_.packetsPerProducer != 0 && sequence >= options_.packetsPerProducer) break;
        if (perProducer > 0 && !waitUntil(start, sequence / perProducer)) break;
        packet.fill(producer, sequence);
        if (options_.timeCallbacks) {
            const auto before = Clock::now();
            callback_(packet.tag(), packet.get());
            const auto took = Clock::now() - before;
            latency.add(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
        } else {
            callback_(packet.tag(), packet.get());
        }
        sent_[producer].value.store(sequence + 1u, std::memory_order_release);
    }
    --running_;
}

bool Source::waitUntil(std::chrono::steady_clock::time_point start, double seconds) {
    // Beyond this a packet is never due in any run, and the time would not
    // fit the clock's duration: such a producer waits for stop() alone.
    constexpr double kNever = 1e9;
    std::unique_lock<std::mutex> lock(wakeMutex_);
    const auto stopped = [this] { return stopping_.load(); };
    if (!(seconds < kNever)) {
        wake_.wait(lock, stopped);
        return false;
    }
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    return !wake_.wait_until(lock, due, stopped);
}

}  // namespace qss::sim
