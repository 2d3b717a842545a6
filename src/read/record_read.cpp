#include "read/record_read.h"

#include <quorlan/streaming_server.h>

#include <cstddef>

#include "platform/platform.h"
#include "queue/record_queue.h"
#include "queue/spare_pool.h"

namespace qss {
namespace {

// Records converted in one hold of the readers' lock. Larger batches make
// overlapping reads, and counts asked for during a read, wait longer for
// their turn.
constexpr int kBatch = 64;
// Read records are handed back once the list has room for a batch or less:
// a list that held no more would cut every take short.
static_assert(Retired::kCapacity > kBatch, "a retired list holds more than a batch");

// Samples converted at most before a batch ends: large records are recycled
// in small groups, soon after they were read.
constexpr std::uint64_t kBatchSamples = 65536;

// A batch's last record of this many samples or more is converted after
// ReadLock is let go, pinned as the queue's head meanwhile: a record of
// millions of samples takes milliseconds to convert, and counts and other
// reads would wait for it. The records before it hold fewer than
// kBatchSamples together, so the lock is held for less than the conversion
// of about 100,000 samples.
constexpr std::uint64_t kConvertOutsideSamples = kBatchSamples / 2;

// A read given a timeout stops taking records this long after the timeout
// itself has passed: the exported contract.
constexpr std::int64_t kDeadlineGraceSeconds = 30;

// The hot loop of a read. Written eight at a time so that compilers turn it
// into vector conversions even at the optimisation levels that leave plain
// loops of unknown length alone.
void widen(const float* __restrict from, double* __restrict to, std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        to[i + 0] = static_cast<double>(from[i + 0]);
        to[i + 1] = static_cast<double>(from[i + 1]);
        to[i + 2] = static_cast<double>(from[i + 2]);
        to[i + 3] = static_cast<double>(from[i + 3]);
        to[i + 4] = static_cast<double>(from[i + 4]);
        to[i + 5] = static_cast<double>(from[i + 5]);
        to[i + 6] = static_cast<double>(from[i + 6]);
        to[i + 7] = static_cast<double>(from[i + 7]);
    }
    for (; i < count; ++i) to[i] = static_cast<double>(from[i]);
}

// Where the samples of the records taken so far go, and how many have gone.
struct SampleSink {
    double* samples;
    int capacity;
    int* written;
    int count;

    // Stores what fits of the block and drops the rest for good. The counter
    // is published once per block.
    void store(const StreamBlock& block) noexcept {
        if (count >= capacity || block.sampleCount == 0) return;
        const auto room = static_cast<std::uint32_t>(capacity - count);
        const std::uint32_t taken = block.sampleCount < room ? block.sampleCount : room;
        widen(block.samples, samples + count, taken);
        count += static_cast<int>(taken);
        *written = count;
    }
};

// A record without a first block has no headers to give; it reads as zeros.
double firstBlockHeader(const StreamPacket& copy, std::uint32_t StreamBlock::*header) noexcept {
    const StreamBlock* first = copy.blockCount != 0 ? copy.blocks[0] : nullptr;
    return first != nullptr ? static_cast<double>(first->*header) : 0.0;
}

// Writes one record's values and tag at `index` and its samples to the sink.
void convert(const QueueEntry& record, int index, double* headerAValues, double* headerBValues,
             int* tags, SampleSink& sink) noexcept {
    const StreamPacket& copy = *record.packet();
    headerAValues[index] = firstBlockHeader(copy, &StreamBlock::headerA);
    headerBValues[index] = firstBlockHeader(copy, &StreamBlock::headerB);
    tags[index] = record.tag;
    for (std::uint32_t i = 0; i < copy.blockCount; ++i) {
        if (copy.blocks[i] != nullptr) sink.store(*copy.blocks[i]);
    }
}

// The host's arrays, and how far one read has filled them.
struct HostArrays {
    double* headerAValues;
    double* headerBValues;
    int* tags;
    int* recordsRead;
    SampleSink sink;
    int count;

    // Converts records at the end of the arrays. The count is a local while
    // it goes on: `tags` and `recordsRead` might otherwise alias it.
    void convert(const QueueEntry* const* records, int n) noexcept {
        int at = count;
        for (int i = 0; i < n; ++i) {
            qss::convert(*records[i], at, headerAValues, headerBValues, tags, sink);
            *recordsRead = ++at;
        }
        count = at;
    }
};

// A read's deadline, tested before each record, the first included.
struct Deadline {
    MonotonicClock now;
    bool armed;
    std::int64_t at;
    bool passed = false;

    bool passedNow() noexcept { return passed = armed && now() >= at; }
};

// Takes a batch of up to `wanted` records under ReadLock and converts it,
// but for a large last record, which it pins for the caller to convert with
// the lock let go. Sets `caughtUp` when the reader has caught up with the
// stream.
RecordQueue::Batch takeBatch(RecordQueue& queue, int wanted, int recordCount, HostArrays& out,
                             Deadline& deadline, Retired& retired, RecordQueue::HeadPin& pin,
                             bool& caughtUp) noexcept {
    // Overlapping reads take turns batch by batch, so each record is taken
    // exactly once. The data source never takes this lock.
    LockGuard reading(ReadLock);
    // The batch is walked first and converted after, still under the lock:
    // one loop that did both kept more values than there are registers, and
    // spilled them around every record.
    const QueueEntry* taken[kBatch];
    int takenCount = 0;
    const RecordQueue::Batch batch = queue.take(
        wanted, kBatchSamples,
        [&](const QueueEntry& record) {
            if (deadline.passedNow()) return false;
            taken[takenCount++] = &record;
            return true;
        },
        retired);
    if (takenCount != 0 && taken[takenCount - 1]->sampleCount >= kConvertOutsideSamples) {
        --takenCount;
        queue.pinHead(pin, batch.last);
    }
    out.convert(taken, takenCount);
    // Caught up: the walk found nothing more, or the read got all it asked
    // for and less than a batch waits behind it. A host that reads exactly
    // what it counted, or what a wait returned, always gets all it asks for;
    // while it keeps up, only the records that arrived during its read wait
    // behind it.
    if (batch.count < wanted) {
        caughtUp = !deadline.passed;
    } else if (out.count + (pin.record != nullptr) == recordCount) {
        caughtUp = queue.fewerWaitingThan(kBatch, kBatchSamples);
    }
    return batch;
}

// Reads batch after batch until `recordCount` records are read, the queue
// has no more, or the deadline passes; returns whether the reader caught up
// with the stream. Records read go back as spares for the next copies while
// they are still warm, outside any lock, a few batches at a time.
bool readInBatches(int recordCount, HostArrays& out, Deadline& deadline) noexcept {
    RecordQueue& queue = recordQueue();
    SparePool& spares = sparePool();
    Retired retired;
    std::uint64_t retiredSamples = 0;
    bool caughtUp = false;
    for (bool first = true; !deadline.passed && out.count < recordCount; first = false) {
        // A count or a read waiting for the lock goes before the next batch.
        if (!first) giveTurn(ReadLock);
        const int wanted = recordCount - out.count < kBatch ? recordCount - out.count : kBatch;
        RecordQueue::HeadPin pin;
        const RecordQueue::Batch batch =
            takeBatch(queue, wanted, recordCount, out, deadline, retired, pin, caughtUp);
        if (pin.record != nullptr) {
            // Pinned, the record stays whole: no other read hands it back,
            // and the close leaves it to this one.
            out.convert(&pin.record, 1);
            LockGuard reading(ReadLock);
            queue.unpinHead(pin, retired);
        }
        if (batch.count == 0) break;
        retiredSamples += batch.samples;
        // Before the list could run out of room for another batch.
        if (retired.room() <= kBatch || retiredSamples >= kBatchSamples) {
            spares.recycle(retired);
            retiredSamples = 0;
        }
    }
    spares.recycle(retired);
    return caughtUp;
}

}  // namespace

int readStreamingData(int recordCount, double* headerAValues, double* headerBValues, int* tags,
                      int* recordsRead, int sampleCapacity, double* samples, int* samplesWritten,
                      int timeoutSeconds, MonotonicClock now) noexcept {
    if (headerAValues == nullptr || headerBValues == nullptr || tags == nullptr ||
        samples == nullptr || samplesWritten == nullptr || recordsRead == nullptr) {
        return ERR_NULL_ARGUMENT;
    }
    // 64-bit milliseconds: no timeout up to INT_MAX seconds can overflow it.
    const std::int64_t started = now();
    const bool armed = timeoutSeconds > 0;
    Deadline deadline{
        now, armed,
        armed ? started + (std::int64_t{timeoutSeconds} + kDeadlineGraceSeconds) * 1000 : 0};

    *recordsRead = 0;
    *samplesWritten = 0;
    if (recordCount <= 0) return 0;

    HostArrays out{headerAValues,
                   headerBValues,
                   tags,
                   recordsRead,
                   SampleSink{samples, sampleCapacity, samplesWritten, 0},
                   0};
    SparePool& spares = sparePool();
    spares.plan(started);
    // New spares only once the reader has caught up with the stream: a
    // reader that is behind has better things to do than fault in memory,
    // and would only fall further behind. Then what the reads freed goes
    // back to the system, once there is enough of it: after a burst, the
    // read that drains the backlog gives it back.
    if (readInBatches(recordCount, out, deadline)) {
        spares.topUp();
        spares.giveBackFreed();
    }
    return 0;
}

}  // namespace qss
