// A simulated instrument driver: builds packets in the data source's layout
// with content that a host can verify bit for bit, derived only from the
// producer's number and the packet's sequence number.
#pragma once

#include <quorlan/stream_packet.h>
#include <quorlan/streaming_server.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
// block's headerA its low 32 bits. Every block of a packet has headers of
// its own, so that a reader taking them from any block but the first shows.
// Sequences are 64-bit, and the content depends on their low 32 bits only:
// a producer can run flat out for days without its numbering wrapping.
std::int32_t tagOf(std::uint32_t producer, std::uint32_t sequence);
std::uint32_t producerOfTag(std::int32_t tag);
// The whole sequence number of a tag, given the one expected next from its
// producer: the nearest sequence with the tag's low 24 bits.
std::uint64_t sequenceOfTag(std::int32_t tag, std::uint64_t expected);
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

// The arrays one ReadStreamingData call filled, and the counts it reported.
struct Batch {
    int records = 0;
    int written = 0;
    const double* headerA = nullptr;
    const double* headerB = nullptr;
    const int* tags = nullptr;
    const double* samples = nullptr;
};

// The arrays one ReadStreamingRecords call filled, and the counts it
// reported: per record tags, blockCounts and droppedBefore; per block, running
// on across records, headerA, headerB and sampleCounts; then the samples.
struct RecordsBatch {
    int records = 0;
    int blocks = 0;
    int written = 0;
    const int* tags = nullptr;
    const int* blockCounts = nullptr;
    const int* droppedBefore = nullptr;
    const double* headerA = nullptr;
    const double* headerB = nullptr;
    const int* sampleCounts = nullptr;
    const double* samples = nullptr;
};

// Packets dropped just before the record of (producer, sequence) arrived, as
// that record's droppedBefore said.
struct Gap {
    std::uint64_t packets = 0;
    std::uint32_t producer = 0;
    std::uint64_t sequence = 0;
};

// Checks the records a host reads against what the producers sent: each
// record's tag, headers (of the first block, or of every block for a whole-
// record read; 0 for a packet without blocks) and every sample stored for
// it, and per producer that each sequence arrives once and in order. One per
// reading thread; merge() adds up several readers'.
class RecordChecker {
public:
    struct Tally {
        std::uint64_t records = 0;
        std::uint64_t verified = 0;
        std::uint64_t wrong = 0;
        std::uint64_t duplicated = 0;
        std::uint64_t outOfOrder = 0;
        // Whole-record reads whose block or sample counters disagree with
        // the records they carry.
        std::uint64_t miscounted = 0;
        // The records' droppedBefore, added up.
        std::uint64_t dropsReported = 0;
        // Records by which fewer drops had been reported than their
        // producers' sequences were missing before them (a drop not
        // reported, or reported late); with a single producer, whose
        // appends' order the host knows, also more (reported early, or
        // invented).
        std::uint64_t dropsMisplaced = 0;
    };

    // Each producer's numbering starts at `firstSequence`, as the source's does.
    RecordChecker(const Shape& shape, std::uint32_t producers, std::uint64_t firstSequence = 0);

    // Checks the batch's records; returns the samples they carry, of which
    // the read stored the first batch.written (if it stored more, the extra
    // ones are not checked: compare the two).
    std::uint64_t check(const Batch& batch);
    // Checks a whole-record read: every record's tag and block count, every
    // block's headers and sample count, every sample, and that the records'
    // blocks and samples follow one another and add up to the counters. It
    // walks the batch as a host does, by the counts the read reported.
    // Notes each record's droppedBefore as a gap at that record (see
    // gaps()). False when the counters disagree with the records.
    bool checkRecords(const RecordsBatch& batch);
    // Checks a record as the library keeps it, before any read: the copy of
    // the packet, with every block's headers and samples.
    void checkPacket(int tag, const StreamPacket& copy);

    const Tally& tally() const { return tally_; }
    // Sequences from the first to sent - 1 of `producer` that never arrived.
    std::uint64_t lost(std::uint32_t producer, std::uint64_t sent) const;
    // One past the highest sequence of `producer` that arrived.
    std::uint64_t next(std::uint32_t producer) const { return ledgers_[producer].next; }
    // Adds another reader's records: a sequence both took is a duplicate.
    void merge(const RecordChecker& other);

    // The first few gaps whole-record reads reported, in the order they
    // were read, and how many there were in all.
    const std::vector<Gap>& gaps() const { return gaps_; }
    std::uint64_t gapCount() const { return gapCount_; }
    // Sequences missing after each producer's last record that arrived, up
    // to what it sent: the drops that no record can have reported yet.
    std::uint64_t missingAfterLast(std::uint32_t producer, std::uint64_t sent) const;
    // The producer of the last record checked.
    std::uint32_t lastProducer() const { return lastProducer_; }

    // The first few problems in words, and how many there were in all; a
    // host adds its own (a bad status, say) the same way.
    void problem(std::string what);
    const std::vector<std::string>& problems() const { return problems_; }
    std::uint64_t problemCount() const { return problemCount_; }

private:
    // The sequences that arrived, as sorted runs [first, end) with gaps
    // between them: one run for a producer read whole by one reader, however
    // long the stream, and a run per share when several readers split it.
    using Run = std::pair<std::uint64_t, std::uint64_t>;
    struct Ledger {
        std::vector<Run> runs;
        std::uint64_t next = 0;
    };
    // Adds [first, end) to the runs; returns how many of those sequences
    // were there already.
    static std::uint64_t addRun(std::vector<Run>& runs, std::uint64_t first, std::uint64_t end);
    bool checkRecord(const Batch& batch, std::size_t r, std::uint64_t& carried, std::string& why);
    // Where a whole-record read's walk is: the blocks and samples of the
    // records before, by their reported counts.
    struct Walk {
        std::uint64_t block = 0;
        std::uint64_t sample = 0;
        bool overran = false;  // counts that go past the batch's counters
    };
    bool checkWholeRecord(const RecordsBatch& batch, std::size_t r, Walk& walk, std::string& why);
    bool checkBlocks(const RecordsBatch& batch, std::size_t r, std::uint32_t producer,
                     std::uint32_t sequence, Walk& walk, std::string& why) const;
    void noteDrops(const RecordsBatch& batch, std::size_t r, std::uint32_t producer,
                   std::uint64_t sequence);
    bool checkCopy(std::uint32_t producer, std::uint32_t sequence, const StreamPacket& copy,
                   std::string& why) const;
    // The producer and sequence a tag names, noted in the ledger; false (with
    // why) for a tag that names no producer.
    bool identify(int tag, std::uint32_t& producer, std::uint64_t& sequence, std::string& why);
    void tallyRecord(bool good, const std::string& why);
    void note(std::uint32_t producer, std::uint64_t sequence);

    Shape shape_;
    std::vector<Ledger> ledgers_;
    std::uint64_t first_ = 0;
    Tally tally_;
    std::vector<std::string> problems_;
    std::uint64_t problemCount_ = 0;
    // Sequences missing below each producer's next one, all producers
    // together: the drops that must have been reported by now.
    std::uint64_t missingBefore_ = 0;
    std::vector<Gap> gaps_;
    std::uint64_t gapCount_ = 0;
    std::uint32_t lastProducer_ = 0;
};

// A host's reading side, as the tests and the demo drive it: reads through
// the module's exports into arrays that hold `batch` records of the shape's
// largest size, and checks every record.
class Reader {
public:
    Reader(const Shape& shape, std::uint32_t producers, int batch);

    // One read of `ask` records at most.
    void readOnce(QSS_FN_ReadStreamingData read, int ask);
    // Reads what `count` reports waiting, a batch at a time, until `done`
    // held before a count that found nothing.
    void readUntilDone(QSS_FN_GetBufferCount count, QSS_FN_ReadStreamingData read,
                       const std::function<bool()>& done);

    RecordChecker checker;
    std::uint64_t reads = 0;
    std::uint64_t badStatuses = 0;
    std::uint64_t shortReads = 0;  // fewer records than asked for
    std::uint64_t samplesCarried = 0;
    std::uint64_t samplesWritten = 0;

private:
    int batch_;
    std::vector<double> headerA_, headerB_, samples_;
    std::vector<int> tags_;
};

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
    std::uint64_t firstSequence = 0;       // where each producer's numbering starts
    bool timeCallbacks = true;
    // Also time, after each callback, a plain copy of the packet's samples
    // into memory the producer keeps warm: what copying alone costs there.
    bool timeReferenceCopy = false;
    // Producers wait for start() before their first packet, so that a host
    // sets itself up before the stream, and the rate's clock, begin.
    bool held = false;
    // Packets sent and not yet accounted for by the host (accounted()) at
    // most, give or take one per producer: a producer pauses beyond it, so
    // that a reader that falls behind has a bounded backlog to catch up on.
    // 0: no bound.
    std::uint64_t backlogBound = 0;
    // Keep the time each of the last `appendTimes` callbacks returned
    // (appendTime()); 0 keeps none.
    std::size_t appendTimes = 0;
};

// Producer threads that call the callback as a driver would: one packet per
// call, then the packet's memory is refilled for the next one at once.
class Source {
public:
    Source(Callback callback, const SourceOptions& options);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Lets held producers begin (SourceOptions::held).
    void start();
    // Asks the producers to stop and waits for them; a producer waiting for
    // its next packet's time, for start() or for room in the backlog stops
    // waiting at once.
    void stop();
    // The host has read, or seen dropped, this many packets in all: room for
    // as many more under the backlog bound.
    void accounted(std::uint64_t packets);
    // Times a producer found the backlog full and paused.
    std::uint64_t pauses() const { return pauses_.load(); }
    // When the callback of the `index`-th packet (from 0, over all
    // producers, in the order the callbacks returned) returned; false when
    // that time is not stored, yet or any more.
    bool appendTime(std::uint64_t index, std::chrono::steady_clock::time_point& at) const;
    // Waits for producers with a packetsPerProducer to send them all.
    void wait();
    bool finished() const { return running_.load() == 0; }
    // One past the last sequence `producer` sent.
    std::uint64_t sent(std::uint32_t producer) const { return sent_[producer].value.load(); }
    std::uint64_t sentTotal() const;
    // Valid once the producers have stopped.
    LatencyHistogram latency() const;
    // The reference copies' durations (timeReferenceCopy); valid once stopped.
    LatencyHistogram referenceLatency() const;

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
    // One packet's append time, written by its producer alone.
    struct AppendSlot {
        std::atomic<std::uint64_t> index{~std::uint64_t{0}};
        std::atomic<std::int64_t> nanoseconds{0};
    };
    void produce(std::uint32_t producer);
    // False when stop() came before start().
    bool waitForStart();
    bool waitForRoom();
    void noteReturn(std::chrono::steady_clock::time_point at);
    // Waits until `seconds` after `start`; false when stop() came first.
    bool waitUntil(std::chrono::steady_clock::time_point start, double seconds);

    Callback callback_;
    SourceOptions options_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> started_{false};
    std::atomic<std::uint64_t> returned_{0};   // callbacks returned, all producers
    std::atomic<std::uint64_t> accounted_{0};  // see accounted()
    std::atomic<std::uint32_t> paused_{0};
    std::atomic<std::uint64_t> pauses_{0};
    std::vector<AppendSlot> appendSlots_;  // a power of two of them, or none
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::atomic<std::uint32_t> running_{0};
    std::vector<Counter> sent_;
    std::vector<LatencyHistogram> latency_;
    std::vector<LatencyHistogram> reference_;
    std::vector<std::thread> threads_;
};

}  // namespace qss::sim
