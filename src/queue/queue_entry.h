// One queued record: the record's bookkeeping, followed in the same
// allocation by its packet copy.
#pragma once

#include <quorlan/stream_packet.h>

#include <cstddef>
#include <cstdint>

namespace qss {

// The unit of false sharing on every processor the library runs on: what
// one thread writes often gets a line of its own.
inline constexpr std::size_t kCacheLine = 64;

// Marks an allocation that belongs to no size class of the spares.
inline constexpr std::uint32_t kNoSizeClass = 0xFFFFFFFFu;

// Constructed in its memory by the data source that fills it, destroyed by
// the reader before the memory goes back to the spares or to the heap. Kept
// to half a cache line: it shares its lines with the copy, and every byte
// here can push a small packet into the next size class.
// No data source writes into another's record: the queue keeps its order in
// slots of its own (segment.h).
struct QueueEntry {
    // Samples in the copy, counted once when it was made.
    std::uint64_t sampleCount = 0;
    // Bytes charged against the buffer limit when queued; 0 when none was set.
    std::size_t charged = 0;
    // The data callback's tag, handed back unchanged.
    std::int32_t tag = 0;
    // The spares' size class of this allocation, or kNoSizeClass.
    std::uint32_t sizeClass = kNoSizeClass;

    // The copy, a StreamPacket tree in the same allocation, right behind
    // the entry.
    StreamPacket* packet() noexcept;
    const StreamPacket* packet() const noexcept;

    // The data callback's count of dropped packets as the copy began. Kept
    // in the copy's header, in a word that nothing that reads a packet
    // reads, so that the entry stays within half a line.
    std::uint32_t dropsSeen() const noexcept { return packet()->reserved[0]; }
    void noteDropsSeen(std::uint32_t drops) noexcept { packet()->reserved[0] = drops; }
};

static_assert(sizeof(QueueEntry) <= kCacheLine / 2, "an entry takes half a line at most");

// Where a record's copy starts in its allocation.
inline constexpr std::size_t kPacketOffset = (sizeof(QueueEntry) + alignof(StreamPacket) - 1) /
                                             alignof(StreamPacket) * alignof(StreamPacket);

inline StreamPacket* QueueEntry::packet() noexcept {
    return reinterpret_cast<StreamPacket*>(reinterpret_cast<unsigned char*>(this) + kPacketOffset);
}
inline const StreamPacket* QueueEntry::packet() const noexcept {
    return reinterpret_cast<const StreamPacket*>(reinterpret_cast<const unsigned char*>(this) +
                                                 kPacketOffset);
}

}  // namespace qss
