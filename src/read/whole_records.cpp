#include "read/whole_records.h"

#include <quorlan/streaming_server.h>

#include <climits>
#include <cstdint>

#include "platform/platform.h"
#include "queue/record_queue.h"
#include "read/batch_read.h"
#include "read/widen.h"

namespace qss {
namespace {

int clampToInt(std::uint64_t value) noexcept {
    return value > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

std::uint64_t room(int capacity) noexcept {
    return capacity > 0 ? static_cast<std::uint64_t>(capacity) : 0;
}

// The host's arrays, and how far one read has filled them: records whole,
// for as long as the next one fits in full.
struct RecordArrays {
    int* tags;
    int* blockCounts;
    int* droppedBefore;
    int* recordsRead;
    double* headerAValues;
    double* headerBValues;
    int* sampleCounts;
    int* blocksWritten;
    double* samples;
    int* samplesWritten;
    // What the arrays have room for, less what the records admitted need.
    std::uint64_t blocksLeft;
    std::uint64_t samplesLeft;
    bool full = false;
    // What the first record refused needs.
    std::uint64_t blocksNeeded = 0;
    std::uint64_t samplesNeeded = 0;
    // Written so far.
    int count = 0;
    int blocks = 0;
    int sampleTotal = 0;

    bool admit(const QueueEntry& record) noexcept {
        const std::uint64_t needsBlocks = record.packet()->blockCount;
        if (needsBlocks > blocksLeft || record.sampleCount > samplesLeft) {
            full = true;
            blocksNeeded = needsBlocks;
            samplesNeeded = record.sampleCount;
            return false;
        }
        blocksLeft -= needsBlocks;
        samplesLeft -= record.sampleCount;
        return true;
    }
    bool stopped() const noexcept { return full; }
    bool filled() const noexcept { return full; }

    // A batch at a time, in two passes: each record's own values, then its
    // blocks. One loop that did both kept more pointers and counts live than
    // there are registers, and spilled them around every block: a small
    // record read 6% slower than with ReadStreamingData. The host's counters
    // are stored once a batch, after its records: no host can look at them
    // during the call without racing with it, and a store per counter per
    // record decided whether small records read as fast. Admitted, the
    // records fit: every count below is within the arrays and an int.
    void write(const read::Taken* taken, int records) noexcept {
        writeRecords(taken, records);
        writeBlocks(taken, records);
        count += records;
        *recordsRead = count;
        *blocksWritten = blocks;
        *samplesWritten = sampleTotal;
    }
    // Tags, block counts and drops: three stores a record, from the entry
    // and the copy's header, which the walk has just brought in.
    void writeRecords(const read::Taken* taken, int records) noexcept {
        int* const tagsAt = tags + count;
        int* const blockCountsAt = blockCounts + count;
        int* const droppedAt = droppedBefore + count;
        for (int r = 0; r < records; ++r) {
            const QueueEntry& record = *taken[r].record;
            tagsAt[r] = record.tag;
            blockCountsAt[r] = static_cast<int>(record.packet()->blockCount);
            droppedAt[r] = taken[r].droppedBefore;
        }
    }
    // Headers, sample counts and samples, block after block. Where they go
    // is a pointer per array that moves on a record at a time, rather than
    // the members' counts: a store to the host's int arrays might change a
    // member for all the compiler knows, and a count would be widened into
    // an index for every block.
    void writeBlocks(const read::Taken* taken, int records) noexcept {
        double* headerA = headerAValues + blocks;
        double* headerB = headerBValues + blocks;
        int* counts = sampleCounts + blocks;
        double* to = samples + sampleTotal;
        int* const firstCount = counts;
        double* const firstSample = to;
        for (int r = 0; r < records; ++r) {
            const StreamPacket& copy = *taken[r].record->packet();
            // Read once: the stores below might overwrite them for all the
            // compiler knows.
            const std::uint32_t blockCount = copy.blockCount;
            StreamBlock* const* const blocksOf = copy.blocks;
            for (std::uint32_t i = 0; i < blockCount; ++i) {
                const StreamBlock* block = blocksOf[i];
                if (block == nullptr) {
                    headerA[i] = 0.0;
                    headerB[i] = 0.0;
                    counts[i] = -1;
                    continue;
                }
                const std::uint32_t blockSamples = block->sampleCount;
                headerA[i] = static_cast<double>(block->headerA);
                headerB[i] = static_cast<double>(block->headerB);
                counts[i] = static_cast<int>(blockSamples);
                read::widen(block->samples, to, blockSamples);
                to += blockSamples;
            }
            headerA += blockCount;
            headerB += blockCount;
            counts += blockCount;
        }
        blocks += static_cast<int>(counts - firstCount);
        sampleTotal += static_cast<int>(to - firstSample);
    }
    void write(const QueueEntry& record, int dropped) noexcept {
        const read::Taken one{&record, dropped};
        write(&one, 1);
    }
};

// One pass over what waits, without waiting.
int readWhatFits(int recordCount, RecordArrays& out) noexcept {
    read::readRecords(recordCount, out, monotonicMilliseconds());
    if (out.count == 0 && out.full) {
        // The oldest record alone needs more than the arrays hold: it stays,
        // and the host learns how much room to make for it.
        *out.blocksWritten = clampToInt(out.blocksNeeded);
        *out.samplesWritten = clampToInt(out.samplesNeeded);
        return ERR_RECORD_TOO_LARGE;
    }
    return 0;
}

}  // namespace

int readStreamingRecords(int recordCount, int* tags, int* blockCounts, int* droppedBefore,
                         int* recordsRead, int blockCapacity, double* headerAValues,
                         double* headerBValues, int* sampleCounts, int* blocksWritten,
                         int sampleCapacity, double* samples, int* samplesWritten,
                         int timeoutMilliseconds, WaitClock& clock) noexcept {
    if (tags == nullptr || blockCounts == nullptr || droppedBefore == nullptr ||
        recordsRead == nullptr || headerAValues == nullptr || headerBValues == nullptr ||
        sampleCounts == nullptr || blocksWritten == nullptr || samples == nullptr ||
        samplesWritten == nullptr) {
        return ERR_NULL_ARGUMENT;
    }
    *recordsRead = 0;
    *blocksWritten = 0;
    *samplesWritten = 0;
    if (recordCount <= 0) return 0;

    const std::int64_t started = timeoutMilliseconds > 0 ? clock.now() : 0;
    for (;;) {
        RecordArrays out{tags,          blockCounts,    droppedBefore,       recordsRead,
                         headerAValues, headerBValues,  sampleCounts,        blocksWritten,
                         samples,       samplesWritten, room(blockCapacity), room(sampleCapacity)};
        const int status = readWhatFits(recordCount, out);
        if (status != 0 || out.count != 0 || timeoutMilliseconds == 0) return status;
        // Nothing waited, or another reader took it first: wait for a record
        // with what is left of the time, then take what is there.
        int left = timeoutMilliseconds;
        if (timeoutMilliseconds > 0) {
            const std::int64_t spent = (clock.now() - started) / 1000;
            if (spent >= timeoutMilliseconds) return 0;
            left = timeoutMilliseconds - static_cast<int>(spent);
        }
        if (waitForRecords(recordQueue(), 1, left, clock) == 0) return 0;
    }
}

}  // namespace qss
