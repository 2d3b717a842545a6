#include "read/record_read.h"

#include <quorlan/streaming_server.h>

#include <cstddef>

#include "queue/process_lock.h"
#include "queue/record_queue.h"

namespace qss {
namespace {

// Records converted in one hold of the readers' lock. Larger batches make
// overlapping reads, and counts asked for during a read, wait longer for
// their turn.
constexpr int kBatch = 64;

// Samples converted at most before a batch ends: large records are recycled
// in small groups, soon after they were read.
constexpr std::uint64_t kBatchSamples = 65536;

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
    void take(const StreamBlock& block) noexcept {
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

// The records one batch has taken, linked in queue order, and what they hold.
struct Taken {
    QueueEntry* first = nullptr;
    QueueEntry* last = nullptr;
    std::size_t count = 0;
    std::size_t bytes = 0;
    unsigned kinds = 0;
};

// Records read go back to the queue as spares for the next copies, each to
// the spares of its layout, the blocks of large ones freed; what the spares'
// budget does not take goes to the heap. Runs without any lock held: it frees.
void recycle(const Taken& taken) noexcept {
    if (taken.first == nullptr) return;
    RecordQueue& queue = recordQueue();
    if (taken.kinds == 1u << RecordQueue::kCompact) {  // the usual case, without a second pass
        releaseChain(queue.keepSpares(RecordQueue::kCompact, taken.first, taken.last, taken.count,
                                      taken.bytes));
        return;
    }
    struct Chain {
        QueueEntry* first = nullptr;
        QueueEntry* last = nullptr;
        std::size_t count = 0;
        std::size_t bytes = 0;
    } chains[RecordQueue::kSpareKinds];
    for (QueueEntry* next = taken.first; next != nullptr;) {
        QueueEntry* entry = next;
        next = entry->next.load(std::memory_order_relaxed);
        const RecordQueue::SpareKind kind = RecordQueue::kindOf(*entry);
        releaseBlocks(entry);
        // In queue order, as the spares are handed out oldest first.
        Chain& chain = chains[kind];
        entry->next.store(nullptr, std::memory_order_relaxed);
        if (chain.last != nullptr) {
            chain.last->next.store(entry, std::memory_order_relaxed);
        } else {
            chain.first = entry;
        }
        chain.last = entry;
        ++chain.count;
        chain.bytes += entry->capacity;
    }
    for (int kind = 0; kind < RecordQueue::kSpareKinds; ++kind) {
        const Chain& chain = chains[kind];
        if (chain.first == nullptr) continue;
        releaseChain(queue.keepSpares(static_cast<RecordQueue::SpareKind>(kind), chain.first,
                                      chain.last, chain.count, chain.bytes));
    }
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
    const bool deadlineArmed = timeoutSeconds > 0;
    const std::int64_t deadline =
        deadlineArmed ? now() + (std::int64_t{timeoutSeconds} + 30) * 1000 : 0;
    auto expired = [&] { return deadlineArmed && now() >= deadline; };

    *recordsRead = 0;
    *samplesWritten = 0;
    if (recordCount <= 0) return 0;

    SampleSink sink{samples, sampleCapacity, samplesWritten, 0};
    RecordQueue& queue = recordQueue();
    int count = 0;
    bool stop = false;
    while (!stop && count < recordCount && !expired()) {
        Taken taken;
        {
            // Overlapping reads take turns batch by batch, so each record is
            // taken exactly once. The data source never takes this lock.
            LockGuard reading(ReadLock);
            // The batch's records stay in place while they are read: only a
            // reader removes records, and the data source only adds behind them.
            const int wanted = recordCount - count < kBatch ? recordCount - count : kBatch;
            QueueEntry* const first = queue.front();
            if (first == nullptr) break;

            QueueEntry* entry = first;
            std::uint64_t batchSamples = 0;
            int converted = 0;
            for (;;) {
                const StreamPacket& copy = *entry->packet;
                headerAValues[count] = firstBlockHeader(copy, &StreamBlock::headerA);
                headerBValues[count] = firstBlockHeader(copy, &StreamBlock::headerB);
                tags[count] = entry->tag;
                for (std::uint32_t i = 0; i < copy.blockCount; ++i) {
                    if (copy.blocks[i] != nullptr) sink.take(*copy.blocks[i]);
                }
                *recordsRead = ++count;
                batchSamples += entry->sampleCount;
                taken.bytes += entry->capacity;
                taken.kinds |= RecordQueue::kindBit(*entry);
                // Large records end a batch early, so that they are recycled
                // while their memory is still warm.
                if (++converted == wanted || batchSamples >= kBatchSamples) break;
                // The deadline is tested before each record, also within a batch.
                if ((stop = expired())) break;
                QueueEntry* next = entry->next.load(std::memory_order_acquire);
                if (next == nullptr) break;
                entry = next;
            }
            queue.removeFront(entry, converted, batchSamples, taken.kinds);
            taken.first = first;
            taken.last = entry;
            taken.count = static_cast<std::size_t>(converted);
        }
        recycle(taken);
    }
    return 0;
}

}  // namespace qss

int QSS_CALL ReadStreamingData(int recordCount, double* headerAValues, double* headerBValues,
                               int* tags, int* recordsRead, int sampleCapacity, double* samples,
                               int* samplesWritten, int timeoutSeconds) {
    return qss::readStreamingData(recordCount, headerAValues, headerBValues, tags, recordsRead,
                                  sampleCapacity, samples, samplesWritten, timeoutSeconds,
                                  &qss::monotonicMilliseconds);
}
