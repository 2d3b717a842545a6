// Owned deep copies of the data source's packets. A copy has the packet
// layout, so anything that reads a packet reads a copy, and lives in a queue
// record: one allocation holds the record and the whole copy, taken from the
// spares when one of its size waits.
#pragma once

#include <quorlan/stream_packet.h>

#include <cstddef>
#include <cstdint>

#include "queue/record_queue.h"
#include "spares/spare_pool.h"

namespace qss {

inline constexpr int kCopyFailed = -1;

// Copies `source` into a new record tagged `tag` that never points into the
// data source's memory, and sets `record` to it. Returns 0, or kCopyFailed
// when memory ran out or a size does not fit this process; then nothing is
// left allocated and `record` is null. A missing block is copied as a null
// entry, and a block whose sample array is missing as a block of no samples.
// With a `limit`, the record's bytes are first charged against it, and
// kCopyFailed is also the answer when they would take it over. A copy is
// freed with releaseEntry.
// With `next`, sets it to the spare this thread's next copy of the class
// will likely take, for SparePool::prepareNext.
int CopyStreamPacket(const StreamPacket* source, std::int32_t tag, QueueEntry*& record,
                     BufferLimit* limit = nullptr, NextSpare* next = nullptr) noexcept;

// Where each part of a copy goes in its record's memory, and what it holds,
// from one reading of the source's pointer array and blocks.
struct PacketLayout {
    const StreamBlock* const* source = nullptr;  // the source's pointer array, as read
    std::uint32_t blockCount = 0;                // entries in the pointer array
    std::uint32_t presentBlocks = 0;             // non-null ones, each copied
    std::uint64_t samples = 0;
    std::size_t headerAt = 0;
    std::size_t pointersAt = 0;
    std::size_t blocksAt = 0;
    std::size_t samplesAt = 0;
    std::size_t bytes = 0;
};

// CopyStreamPacket in steps, so that the data callback can claim the
// record's place in the queue between them. The claim is an atomic add,
// which on x86 waits for every store before it to reach the other cores,
// and the record's lines were last read by the reader: a copy written
// there before the claim makes the claim wait for a cross-core transfer.
// A small packet is therefore staged: copied, whole, into the data source's
// own stack, then the place claimed, then the copy moved into the record,
// and its stores drain while the data source goes on. Everything read from
// the data source's memory is read before the claim: a thread that stops
// while it reads a driver's buffers (a page fault, a suspension) hides no
// other data source's records behind its place. A packet that cannot be
// copied is turned away by prepare(), before it takes a place.
class PacketCopy {
public:
    // The largest copy that is staged: a packet of 4 x 256 samples, and
    // little enough for a driver's thread of the smallest stacks in use
    // (64 KiB). Larger copies cost more than the claim's wait.
    static constexpr std::size_t kStagedBytes = 4608;

    // What CopyStreamPacket checks, charges and allocates: 0, or kCopyFailed
    // with nothing left allocated or charged.
    int prepare(const StreamPacket* source, std::int32_t tag, BufferLimit* limit,
                NextSpare* next) noexcept;
    // After a prepare() that returned 0, one of these: the record, copied;
    // or the copy staged in `buffer` (aligned as a record, `bytes` long),
    // null when it does not fit, and then moved into the record; or the
    // memory given back unfilled.
    QueueEntry* fill() noexcept;
    QueueEntry* stage(void* buffer, std::size_t bytes) noexcept;
    QueueEntry* placeStaged() noexcept;
    void abandon() noexcept;

private:
    QueueEntry* fillAt(void* out) noexcept;

    PacketLayout layout_;
    QueueEntry* staged_ = nullptr;
    void* memory_ = nullptr;
    std::size_t charged_ = 0;
    std::int32_t tag_ = 0;
    std::uint32_t sizeClass_ = kNoSizeClass;
};

}  // namespace qss
