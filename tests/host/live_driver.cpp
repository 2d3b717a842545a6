// The instrument driver that the documented host loops run against, and the
// consume() they hand their records to. A loop taken from README.md or
// docs/guide.md is compiled beside this file and run against the module.
//
// The driver is live: several producer threads keep sending while the host
// reads, flat out, so that records arrive between any two of the host's
// calls. They pause only while kBacklog packets wait unread, so that they
// go on sending for as long as the host reads. Packets vary in their number of blocks (none included) and in
// their blocks' sizes; some block pointers and some sample arrays are null;
// and now and then a record holds more samples, or more blocks, than the
// arrays the loops start with, each such record more than the one before,
// so that a loop that grows its arrays meets one again after it grew.
//
// consume() checks every record against what was sent: its tag, its block
// count, every block's headers and sample count, every sample, where each
// record and block begins, and no drops; per producer, every sequence once
// and in order. The old read's form (first-block headers and one flat array
// of samples) is checked too, so that the loops of earlier releases can be
// run against the same driver. A host whose arrays cannot grow hands a
// record larger than them to consume_too_large() with what it kept of it,
// which is checked as exactly what fits. When the host's main returns, the
// verdict: the process exits 1 unless every packet sent arrived, whole or
// reported as taken in part.
//
// Built as C++; with QSS_LIVE_DRIVER_FOR_C the driver's functions have C
// linkage and the names a C host uses.
#include <quorlan/streaming_server.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_source.h"

namespace {

using qss::sim::headerAOf;
using qss::sim::headerBOf;
using qss::sim::sampleValue;

constexpr std::uint32_t kProducers = 3;
constexpr std::uint32_t kPackets = 600;  // per producer
constexpr std::uint64_t kBacklog = 256;
// The arrays the documented loops start with: 1 << 20 samples, and blocks
// for 256 records of 4 blocks.
constexpr std::uint32_t kLoopSamples = 1u << 20;
constexpr std::uint32_t kLoopBlocks = 1024;
// Every kLargeEvery packets, producer 0 sends a record of more samples than
// the loops' arrays hold, and producer 1, halfway between, one of more
// blocks.
constexpr std::uint32_t kLargeEvery = 40;
constexpr std::uint32_t kMostBlocks = 6;
constexpr std::uint32_t kMostSamples = 4096;

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// The nth large record of each kind is larger than every one before it.
bool manySamples(std::uint32_t producer, std::uint32_t sequence) {
    return producer == 0 && sequence % kLargeEvery == kLargeEvery - 1;
}
bool manyBlocks(std::uint32_t producer, std::uint32_t sequence) {
    return producer == 1 && sequence % kLargeEvery == kLargeEvery / 2;
}
std::uint32_t largeIndex(std::uint32_t sequence) {
    return sequence / kLargeEvery + 1;
}

std::uint32_t blocksIn(std::uint32_t producer, std::uint32_t sequence) {
    if (manySamples(producer, sequence)) return 3;
    if (manyBlocks(producer, sequence)) return kLoopBlocks + 64 * largeIndex(sequence);
    return mix(sequence * 0x9E3779B9u + producer) % (kMostBlocks + 1);
}

// What one block of a packet is.
struct Block {
    bool present;         // false: the packet's pointer to it is null
    bool hasSamples;      // false: its samples pointer is null
    std::uint32_t count;  // its sampleCount, whatever the pointer
    // What a read gives for it: -1 for a null block, 0 for null samples.
    int readCount() const {
        return !present ? -1 : hasSamples ? static_cast<int>(count) : 0;
    }
};

Block blockOf(std::uint32_t producer, std::uint32_t sequence, std::uint32_t block) {
    if (manySamples(producer, sequence)) {
        const std::uint32_t total = kLoopSamples + 4096 * largeIndex(sequence);
        return {true, true, total / 3 + (block == 0 ? total % 3 : 0)};
    }
    const std::uint32_t h = mix(mix(sequence * 0x85ebca6bu + producer) + block);
    if (h % 13 == 0) return {false, false, 0};
    if (manyBlocks(producer, sequence)) return {true, true, h % 3};
    if (h % 17 == 1) return {true, false, 1 + (h >> 8) % 500};
    return {true, true, (h >> 4) % (kMostSamples + 1)};
}

class Producers {
public:
    void start(StreamDataCallbackFunction callback) {
        callback_ = callback;
        running_.store(kProducers);
        for (std::uint32_t p = 0; p < kProducers; ++p) threads_.emplace_back([this, p] { produce(p); });
    }
    bool started() const { return !threads_.empty(); }
    bool streaming() const { return running_.load() != 0; }
    // The host has been handed this many more records.
    void consumed(int records) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            consumed_ += static_cast<std::uint64_t>(records);
        }
        room_.notify_all();
    }
    void join() {
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    void produce(std::uint32_t producer) {
        // The packet's memory, the driver's own, reused for every packet.
        const std::uint32_t mostBlocks = kLoopBlocks + 64 * (kPackets / kLargeEvery + 1);
        std::vector<float> samples(kLoopSamples + 4096 * (kPackets / kLargeEvery + 1) + 2);
        std::vector<StreamBlock> blocks(mostBlocks);
        std::vector<StreamBlock*> pointers(mostBlocks);
        for (std::uint32_t s = 0; s < kPackets; ++s) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                room_.wait(lock, [this] { return sent_ - consumed_ < kBacklog; });
                ++sent_;
            }
            const std::uint32_t count = blocksIn(producer, s);
            std::size_t at = 0;
            for (std::uint32_t b = 0; b < count; ++b) {
                const Block plan = blockOf(producer, s, b);
                StreamBlock& block = blocks[b];
                block = StreamBlock{};
                block.headerA = headerAOf(producer, s, b);
                block.headerB = headerBOf(producer, s, b);
                block.sampleCount = plan.count;
                block.samples = plan.hasSamples ? &samples[at] : nullptr;
                if (plan.hasSamples) {
                    for (std::uint32_t i = 0; i < plan.count; ++i) {
                        samples[at++] = sampleValue(producer, s, b, i);
                    }
                }
                pointers[b] = plan.present ? &block : nullptr;
            }
            StreamPacket packet{};
            packet.blockCount = count;
            packet.blocks = pointers.data();
            callback_(qss::sim::tagOf(producer, s), &packet);
        }
        running_.fetch_sub(1);
    }

    StreamDataCallbackFunction callback_ = nullptr;
    std::atomic<std::uint32_t> running_{0};
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::uint64_t sent_ = 0;      // packets begun, all producers
    std::uint64_t consumed_ = 0;  // records handed to consume()
};

class Checker {
public:
    // The record's producer and sequence, when it is the one expected next
    // from its producer; else a problem.
    bool next(int tag, std::uint32_t& producer, std::uint32_t& sequence) {
        producer = qss::sim::producerOfTag(tag);
        if (producer >= kProducers) return problem("a tag of no producer: " + std::to_string(tag));
        const std::uint64_t whole = qss::sim::sequenceOfTag(tag, next_[producer]);
        if (whole != next_[producer]) {
            return problem("producer " + std::to_string(producer) + ": sequence " +
                           std::to_string(whole) + " where " + std::to_string(next_[producer]) +
                           " was next");
        }
        sequence = static_cast<std::uint32_t>(whole);
        ++next_[producer];
        return true;
    }

    // A record of the new read: its blocks from `block`, its samples from
    // `sample`, both moved on past it.
    void record(int tag, int blockCount, int dropped, const double* headerA,
                const double* headerB, const int* sampleCounts, const double* samples,
                std::size_t& block, std::size_t& sample) {
        std::uint32_t p = 0;
        std::uint32_t s = 0;
        if (!next(tag, p, s)) {
            // Where its blocks end is its own word: go on from there.
            for (int b = 0; b < blockCount; ++b, ++block) {
                if (sampleCounts[block] > 0) sample += static_cast<std::size_t>(sampleCounts[block]);
            }
            return;
        }
        const std::string which = "producer " + std::to_string(p) + " sequence " + std::to_string(s);
        const std::uint32_t count = blocksIn(p, s);
        if (dropped != 0) problem(which + ": " + std::to_string(dropped) + " dropped before it");
        if (blockCount != static_cast<int>(count)) {
            problem(which + ": " + std::to_string(blockCount) + " blocks, not " +
                    std::to_string(count));
            return;
        }
        bool good = true;
        for (std::uint32_t b = 0; b < count && good; ++b, ++block) {
            const Block plan = blockOf(p, s, b);
            const int expected = plan.readCount();
            const double a = plan.present ? headerAOf(p, s, b) : 0.0;
            const double h = plan.present ? headerBOf(p, s, b) : 0.0;
            if (sampleCounts[block] != expected || headerA[block] != a || headerB[block] != h) {
                good = problem(which + " block " + std::to_string(b) + ": headers " +
                               std::to_string(headerA[block]) + " " +
                               std::to_string(headerB[block]) + " and " +
                               std::to_string(sampleCounts[block]) + " samples, not " +
                               std::to_string(a) + " " + std::to_string(h) + " and " +
                               std::to_string(expected));
                break;
            }
            for (int i = 0; i < expected; ++i, ++sample) {
                if (samples[sample] != sampleValue(p, s, b, static_cast<std::uint32_t>(i))) {
                    good = problem(which + " block " + std::to_string(b) + ": sample " +
                                   std::to_string(i) + " wrong");
                    sample += static_cast<std::size_t>(expected - i);
                    break;
                }
            }
            samples_ += static_cast<std::uint64_t>(expected > 0 ? expected : 0);
        }
        if (good) ++verified_;
    }

    // A batch of the old read: first-block headers, and every sample of
    // every record one after another, `written` of them stored.
    void batch(const double* headerA, const double* headerB, const int* tags, int records,
               const double* samples, int written) {
        std::uint64_t at = 0;
        for (int r = 0; r < records; ++r) {
            std::uint32_t p = 0;
            std::uint32_t s = 0;
            if (!next(tags[r], p, s)) return;
            const std::string which =
                "producer " + std::to_string(p) + " sequence " + std::to_string(s);
            const std::uint32_t count = blocksIn(p, s);
            const Block first = count > 0 ? blockOf(p, s, 0) : Block{false, false, 0};
            const double a = first.present ? headerAOf(p, s, 0) : 0.0;
            const double h = first.present ? headerBOf(p, s, 0) : 0.0;
            bool good = headerA[r] == a && headerB[r] == h;
            if (!good) problem(which + ": wrong first-block headers");
            for (std::uint32_t b = 0; b < count; ++b) {
                const Block plan = blockOf(p, s, b);
                for (int i = 0; i < plan.readCount(); ++i, ++at) {
                    if (at < static_cast<std::uint64_t>(written) &&
                        samples[at] != sampleValue(p, s, b, static_cast<std::uint32_t>(i)) && good) {
                        good = problem(which + ": sample " + std::to_string(i) + " of block " +
                                       std::to_string(b) + " wrong");
                    }
                }
            }
            if (good) ++verified_;
        }
        samples_ += at < static_cast<std::uint64_t>(written) ? at : static_cast<std::uint64_t>(written);
        if (at != static_cast<std::uint64_t>(written)) {
            problem("a read of " + std::to_string(records) + " records stored " +
                    std::to_string(written) + " samples of the " + std::to_string(at) +
                    " they carried");
        }
    }

    // A record larger than a host's fixed arrays, which it took with the old
    // read into those arrays: what the whole-record read said it needs, its
    // first block's headers and the `kept` samples that fit. The host must
    // say exactly what it missed: a record that fits, needs that are not the
    // record's, or samples kept beyond or short of what fits are problems.
    void tooLarge(int tag, int blocksNeeded, int samplesNeeded, double headerA, double headerB,
                  const double* samples, int kept) {
        std::uint32_t p = 0;
        std::uint32_t s = 0;
        if (!next(tag, p, s)) return;
        const std::string which = "producer " + std::to_string(p) + " sequence " + std::to_string(s);
        const std::uint32_t count = blocksIn(p, s);
        std::uint64_t total = 0;
        for (std::uint32_t b = 0; b < count; ++b) {
            const int n = blockOf(p, s, b).readCount();
            total += static_cast<std::uint64_t>(n > 0 ? n : 0);
        }
        if (blocksNeeded != static_cast<int>(count) ||
            static_cast<std::uint64_t>(samplesNeeded) != total) {
            problem(which + ": said to need " + std::to_string(blocksNeeded) + " blocks and " +
                    std::to_string(samplesNeeded) + " samples, not " + std::to_string(count) +
                    " and " + std::to_string(total));
            return;
        }
        if (count <= kLoopBlocks && total <= kLoopSamples) {
            problem(which + ": taken in part, though it fits the arrays");
            return;
        }
        const std::uint64_t fits = total < kLoopSamples ? total : kLoopSamples;
        const Block first = count > 0 ? blockOf(p, s, 0) : Block{false, false, 0};
        bool good = static_cast<std::uint64_t>(kept) == fits;
        if (!good) {
            problem(which + ": " + std::to_string(kept) + " samples kept, not the " +
                    std::to_string(fits) + " that fit");
        } else if (headerA != (first.present ? headerAOf(p, s, 0) : 0.0) ||
                   headerB != (first.present ? headerBOf(p, s, 0) : 0.0)) {
            good = problem(which + ": wrong first-block headers");
        }
        std::uint64_t at = 0;
        for (std::uint32_t b = 0; b < count && good; ++b) {
            const int n = blockOf(p, s, b).readCount();
            for (int i = 0; i < n && at < fits && good; ++i, ++at) {
                if (samples[at] != sampleValue(p, s, b, static_cast<std::uint32_t>(i))) {
                    good = problem(which + ": kept sample " + std::to_string(i) + " of block " +
                                   std::to_string(b) + " wrong");
                }
            }
        }
        if (!good) return;
        ++partial_;
        samples_ += fits;
        missedSamples_ += total - fits;
        missedHeaders_ += count > 0 ? count - 1 : 0;
    }

    // Packets sent that never arrived.
    std::uint64_t lost() const {
        std::uint64_t missing = 0;
        for (std::uint64_t arrived : next_) missing += kPackets - arrived;
        return missing;
    }
    std::uint64_t verified() const { return verified_; }
    std::uint64_t partial() const { return partial_; }
    std::uint64_t missedSamples() const { return missedSamples_; }
    std::uint64_t missedHeaders() const { return missedHeaders_; }
    std::uint64_t samples() const { return samples_; }
    std::uint64_t problems() const { return problems_; }
    const std::vector<std::string>& firstProblems() const { return first_; }

    bool problem(const std::string& what) {
        if (first_.size() < 8) first_.push_back(what);
        ++problems_;
        return false;
    }

private:
    std::uint64_t next_[kProducers] = {};
    std::uint64_t verified_ = 0;
    std::uint64_t partial_ = 0;  // records too large for a host's arrays, reported
    std::uint64_t missedSamples_ = 0;
    std::uint64_t missedHeaders_ = 0;
    std::uint64_t samples_ = 0;
    std::uint64_t problems_ = 0;
    std::vector<std::string> first_;
};

Producers producers;
Checker checker;

// Runs when the host's main returns.
struct Verdict {
    ~Verdict() {
        if (!producers.started()) {
            std::fprintf(stderr, "live driver: the host never registered the callback\n");
            std::_Exit(1);
        }
        producers.join();
        const std::uint64_t lost = checker.lost();
        std::printf("live driver: %llu records verified (%llu samples), %llu lost, %llu problems\n",
                    static_cast<unsigned long long>(checker.verified()),
                    static_cast<unsigned long long>(checker.samples()),
                    static_cast<unsigned long long>(lost),
                    static_cast<unsigned long long>(checker.problems()));
        if (checker.partial() != 0) {
            std::printf("live driver: %llu records larger than the arrays taken in part and "
                        "reported: %llu samples and %llu blocks' headers missed\n",
                        static_cast<unsigned long long>(checker.partial()),
                        static_cast<unsigned long long>(checker.missedSamples()),
                        static_cast<unsigned long long>(checker.missedHeaders()));
        }
        for (const std::string& what : checker.firstProblems()) std::printf("  %s\n", what.c_str());
        std::fflush(stdout);
        if (lost != 0 || checker.problems() != 0) std::_Exit(1);
    }
} verdict;

void registerCallback(StreamDataCallbackFunction callback) {
    if (producers.started()) {
        checker.problem("the callback was registered twice");
        return;
    }
    producers.start(callback);
}

void consumeRecords(int records, const int* tags, const int* blockCounts,
                    const int* droppedBefore, const double* headerA, const double* headerB,
                    const int* sampleCounts, const double* samples) {
    std::size_t block = 0;
    std::size_t sample = 0;
    for (int r = 0; r < records; ++r) {
        checker.record(tags[r], blockCounts[r], droppedBefore[r], headerA, headerB, sampleCounts,
                       samples, block, sample);
    }
    producers.consumed(records);
}

}  // namespace

#if defined(QSS_LIVE_DRIVER_FOR_C)
extern "C" {
void driver_register_callback(StreamDataCallbackFunction callback) {
    registerCallback(callback);
}
int driver_streaming(void) {
    return producers.streaming() ? 1 : 0;
}
void consume(int records, const int* tags, const int* blockCounts, const int* droppedBefore,
             const double* headerA, const double* headerB, const int* sampleCounts,
             const double* samples) {
    consumeRecords(records, tags, blockCounts, droppedBefore, headerA, headerB, sampleCounts,
                   samples);
}
// A record larger than the host's fixed arrays, taken in part.
void consume_too_large(int tag, int blocks_needed, int samples_needed, double header_a,
                       double header_b, const double* samples, int samples_kept) {
    checker.tooLarge(tag, blocks_needed, samples_needed, header_a, header_b, samples,
                     samples_kept);
    producers.consumed(1);
}
// The old read's batch, as the C hosts of earlier releases handed it on.
void consume_batch(const double* headerA, const double* headerB, const int* tags, int records,
                   const double* samples, int sampleCount) {
    checker.batch(headerA, headerB, tags, records, samples, sampleCount);
    producers.consumed(records);
}
}
#else
void driverRegisterCallback(StreamDataCallbackFunction callback) {
    registerCallback(callback);
}
bool driverStreaming() {
    return producers.streaming();
}
void consume(int records, const int* tags, const int* blockCounts, const int* droppedBefore,
             const double* headerA, const double* headerB, const int* sampleCounts,
             const double* samples) {
    consumeRecords(records, tags, blockCounts, droppedBefore, headerA, headerB, sampleCounts,
                   samples);
}
// A record larger than the host's fixed arrays, taken in part.
void consumeTooLarge(int tag, int blocksNeeded, int samplesNeeded, double headerA, double headerB,
                     const double* samples, int samplesKept) {
    checker.tooLarge(tag, blocksNeeded, samplesNeeded, headerA, headerB, samples, samplesKept);
    producers.consumed(1);
}
// The old read's batch, as the host of earlier releases handed it on.
void consume(const double* headerA, const double* headerB, const int* tags, int records,
             const double* samples, int sampleCount) {
    checker.batch(headerA, headerB, tags, records, samples, sampleCount);
    producers.consumed(records);
}
#endif
