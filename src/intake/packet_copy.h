// Owned deep copies of the data source's packets. A copy has the packet
// layout, so anything that reads a packet reads a copy, and is a tree of
// separate heap allocations that belongs to whoever holds its header.
#pragma once

#include <quorlan/stream_packet.h>

namespace qss {

inline constexpr int kCopyFailed = -1;

// Fills `destination`, a header the caller allocated from the library heap,
// with a copy of `source` that never points into the data source's memory.
// Returns 0, or kCopyFailed when memory ran out or a size does not fit; then
// everything below the header has been freed again and the header holds an
// empty packet. A missing block is copied as a null entry, and a block whose
// sample array is missing as a block of no samples.
int CopyStreamPacket(const StreamPacket* source, StreamPacket* destination) noexcept;

// Frees a copy, header included. Null is accepted and ignored. Returns 0.
int FreeStreamPacket(StreamPacket* copy) noexcept;

}  // namespace qss
