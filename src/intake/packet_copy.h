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

}  // namespace qss
