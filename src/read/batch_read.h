// How every read takes records: batch by batch under ReadLock, each
// record's copy converted into the host's arrays, the records read handed
// back to the spares outside any lock. The reads differ only in their
// Output: what it admits, and how it writes a record.
//
// An Output has
//   int count;                               records written so far
//   bool admit(const QueueEntry&) noexcept;  under ReadLock, in queue
//       order, before the record is taken: false leaves it and every
//       record behind it in the queue, and ends the read
//   bool stopped() const noexcept;           whether admit has said false
//   bool filled() const noexcept;            whether it said so for want of
//       room in the host's arrays (rather than for time)
//   void write(const QueueEntry&, int droppedBefore) noexcept;
//       writes the record at `count` and counts it; under ReadLock, or
//       with it let go for a large record
// and may have
//   void write(const Taken* records, int count) noexcept;
//       writes a batch, as that many calls of the one above would; each
//       batch is then written with one call, so that the counts can stay in
//       registers from record to record
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/platform.h"
#include "queue/record_queue.h"
#include "read/drops_before.h"
#include "spares/spare_pool.h"

namespace qss::read {

// Records written in one hold of the readers' lock. Larger batches make
// overlapping reads, and counts asked for during a read, wait longer for
// their turn.
inline constexpr int kBatch = 64;
// Read records are handed back once the list has room for a batch or less:
// a list that held no more would cut every take short.
static_assert(Retired::kCapacity > kBatch, "a retired list holds more than a batch");

// Samples written at most before a batch ends: large records are recycled
// in small groups, soon after they were read.
inline constexpr std::uint64_t kBatchSamples = 65536;

// A batch's last record of this many samples or more is written after
// ReadLock is let go: a record of millions of samples takes milliseconds to
// convert, and counts and other reads would wait for it. Taken, it is the
// reader's alone. The records before it hold fewer than kBatchSamples
// together, so the lock is held for less than the conversion of about
// 100,000 samples.
inline constexpr std::uint64_t kWriteOutsideSamples = kBatchSamples / 2;

struct Taken {
    const QueueEntry* record;
    int droppedBefore;
};

template <class Output, class = void>
struct WritesBatches : std::false_type {};
template <class Output>
struct WritesBatches<
    Output, std::void_t<decltype(std::declval<Output&>().write(std::declval<const Taken*>(), 0))>>
    : std::true_type {};

// Takes a batch of up to `wanted` records under ReadLock and writes it, but
// for a large last record, which it leaves in `outside` for the caller to
// write with the lock let go. Sets `caughtUp` when the reader has caught up
// with the stream.
template <class Output>
RecordQueue::Batch takeBatch(RecordQueue& queue, int wanted, int recordCount, Output& out,
                             Retired& retired, Taken& outside, bool& caughtUp) noexcept {
    // Overlapping reads take turns batch by batch, so each record is taken
    // exactly once, and given its drops once. No data source takes it.
    LockGuard reading(ReadLock);
    // The batch is walked first and written after, still under the lock:
    // one loop that did both kept more values than there are registers, and
    // spilled them around every record.
    Taken taken[kBatch];
    int takenCount = 0;
    const RecordQueue::Batch batch = queue.take(
        wanted, kBatchSamples,
        [&](const QueueEntry& record) {
            if (!out.admit(record)) return false;
            taken[takenCount++] = {&record, dropsBefore(record)};
            return true;
        },
        retired);
    if (takenCount != 0 && taken[takenCount - 1].record->sampleCount >= kWriteOutsideSamples) {
        outside = taken[--takenCount];
    }
    if constexpr (WritesBatches<Output>::value) {
        out.write(taken, takenCount);
    } else {
        for (int i = 0; i < takenCount; ++i) out.write(*taken[i].record, taken[i].droppedBefore);
    }
    // Caught up: the walk found nothing more, or the read got all it asked
    // for and less than a batch waits behind it. A host that reads exactly
    // what it counted, or what a wait returned, always gets all it asks for;
    // while it keeps up, only the records that arrived during its read wait
    // behind it.
    // A read whose arrays filled got all it had room for, as one that got
    // all it asked for.
    if (batch.count < wanted && !out.filled()) {
        caughtUp = !out.stopped();
    } else if (out.filled() || out.count + (outside.record != nullptr) == recordCount) {
        caughtUp = queue.fewerWaitingThan(kBatch, kBatchSamples);
    }
    return batch;
}

// Reads batch after batch until `recordCount` records are written, the
// queue has no more, or the output stops admitting; returns whether the
// reader caught up with the stream. Records read go back as spares for the
// next copies while they are still warm, outside any lock, a few batches at
// a time; so do the queue's segments that the takes passed and had no use
// for, and the spare segments they wanted are made once at the end.
template <class Output>
bool readInBatches(int recordCount, Output& out) noexcept {
    RecordQueue& queue = recordQueue();
    SparePool& spares = sparePool();
    Retired retired;
    std::uint64_t retiredSamples = 0;
    bool caughtUp = false;
    int segmentsWanted = 0;
    for (bool first = true; !out.stopped() && out.count < recordCount; first = false) {
        // A count or a read waiting for the lock goes before the next batch.
        if (!first) giveTurn(ReadLock);
        const int wanted = recordCount - out.count < kBatch ? recordCount - out.count : kBatch;
        Taken outside{};
        const RecordQueue::Batch batch =
            takeBatch(queue, wanted, recordCount, out, retired, outside, caughtUp);
        // Out of the queue, the record is this read's until it is handed back
        // below: no other read and no close reaches it.
        if (outside.record != nullptr) out.write(*outside.record, outside.droppedBefore);
        if (batch.surplus) queue.freeSurplus();
        if (batch.segmentsWanted > segmentsWanted) segmentsWanted = batch.segmentsWanted;
        if (batch.count == 0) break;
        retiredSamples += batch.samples;
        // Before the list could run out of room for another batch.
        if (retired.room() <= kBatch || retiredSamples >= kBatchSamples) {
            spares.recycle(retired, true);
            retiredSamples = 0;
        }
    }
    spares.recycle(retired, !caughtUp);
    if (segmentsWanted != 0) queue.makeSegments(segmentsWanted);
    return caughtUp;
}

// A read from first to last: the spares' plan first; new spares, and memory
// back to the system, only once the reader has caught up with the stream.
// A reader that is behind has better things to do than fault in memory or
// free pages, and would only fall further behind; after a burst, the read
// that drains the backlog gives what it freed back, and each read after it
// a slice of the backlog's slabs.
template <class Output>
void readRecords(int recordCount, Output& out, std::int64_t nowMilliseconds) noexcept {
    SparePool& spares = sparePool();
    spares.plan(nowMilliseconds);
    if (readInBatches(recordCount, out)) {
        spares.topUp();
        spares.giveBackFreed();
        spares.trimSlabs();
    }
}

}  // namespace qss::read
