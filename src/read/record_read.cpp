#include "read/record_read.h"

#include <quorlan/streaming_server.h>

#include <cstddef>

#include "platform/platform.h"
#include "read/batch_read.h"
#include "read/widen.h"

namespace qss {
namespace {

// A read given a timeout stops taking records this long after the timeout
// itself has passed: the exported contract.
constexpr std::int64_t kDeadlineGraceSeconds = 30;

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
        read::widen(block.samples, samples + count, taken);
        count += static_cast<int>(taken);
        *written = count;
    }
};

// A record without a first block has no headers to give; it reads as zeros.
double firstBlockHeader(const StreamPacket& copy, std::uint32_t StreamBlock::*header) noexcept {
    const StreamBlock* first = copy.blockCount != 0 ? copy.blocks[0] : nullptr;
    return first != nullptr ? static_cast<double>(first->*header) : 0.0;
}

// A read's deadline, tested before each record, the first included.
struct Deadline {
    MonotonicClock now;
    bool armed;
    std::int64_t at;
    bool passed = false;

    bool passedNow() noexcept { return passed = armed && now() >= at; }
};

// The host's arrays, and how far one read has filled them: every record
// until the deadline, its samples as far as they fit.
struct FlatArrays {
    double* headerAValues;
    double* headerBValues;
    int* tags;
    int* recordsRead;
    SampleSink sink;
    Deadline deadline;
    int count = 0;

    bool admit(const QueueEntry&) noexcept { return !deadline.passedNow(); }
    bool stopped() const noexcept { return deadline.passed; }
    bool filled() const noexcept { return false; }

    // The count is a local while it goes on: `tags` and `recordsRead` might
    // otherwise alias it.
    void write(const QueueEntry& record, int) noexcept {
        const int at = count;
        const StreamPacket& copy = *record.packet();
        headerAValues[at] = firstBlockHeader(copy, &StreamBlock::headerA);
        headerBValues[at] = firstBlockHeader(copy, &StreamBlock::headerB);
        tags[at] = record.tag;
        for (std::uint32_t i = 0; i < copy.blockCount; ++i) {
            if (copy.blocks[i] != nullptr) sink.store(*copy.blocks[i]);
        }
        count = at + 1;
        *recordsRead = count;
    }
};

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
    const Deadline deadline{
        now, armed,
        armed ? started + (std::int64_t{timeoutSeconds} + kDeadlineGraceSeconds) * 1000 : 0};

    *recordsRead = 0;
    *samplesWritten = 0;
    if (recordCount <= 0) return 0;

    FlatArrays out{headerAValues,
                   headerBValues,
                   tags,
                   recordsRead,
                   SampleSink{samples, sampleCapacity, samplesWritten, 0},
                   deadline};
    read::readRecords(recordCount, out, started);
    return 0;
}

}  // namespace qss
