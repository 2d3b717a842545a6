// One queued record: the record's links and bookkeeping, followed in the
// same allocation by its packet copy.
#pragma once

#include <quorlan/stream_packet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qss {

// The unit of false sharing on every processor the library runs on: what
// one thread writes often gets a line of its own.
inline constexpr std::size_t kCacheLine = 64;

// Marks an allocation that belongs to no size class of the spares.
inline constexpr std::uint32_t kNoSizeClass = 0xFFFFFFFFu;

// Constructed in its memory by the data source that fills it, destroyed by
// the reader before the memory goes back to the spares or to the heap.
struct QueueEntry {
    // The next record in the queue. Written once, by the append that comes
    // next, after that append has made itself the tail.
    std::atomic<QueueEntry*> next{nullptr};
    // The copy, a StreamPacket tree inside this entry's allocation.
    StreamPacket* packet = nullptr;
    // The data callback's tag, handed back unchanged.
    std::int32_t tag = 0;
    // The spares' size class of this allocation, or kNoSizeClass.
    std::uint32_t sizeClass = kNoSizeClass;
    // Samples in the copy, counted once when it was made.
    std::uint64_t sampleCount = 0;
    // Bytes of this entry's allocation.
    std::size_t capacity = 0;
    // Bytes charged against the buffer limit when queued; 0 when none was set.
    std::size_t charged = 0;
};

}  // namespace qss
