// A segment of the queue: a fixed array of slots, one per record, and the
// links that keep the segments in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "queue/queue_entry.h"

namespace qss {

// Positions in the queue: 32 bits, so that claiming one is a single locked
// add on every processor the library runs on (a 64-bit add on 32-bit x86 is
// a compare-and-swap loop). They wrap; two positions are compared by their
// difference, which stays far below 2^31 since every record queued takes at
// least 128 bytes (2^31 of them would need 256 GiB).
using Position = std::uint32_t;

// Whether `a` comes before `b`.
inline bool comesBefore(Position a, Position b) noexcept {
    return static_cast<std::int32_t>(a - b) < 0;
}

// Slots per segment: large enough that crossing into a new segment, which
// costs a few cache misses, is rare; small enough that the spare segments
// the reader keeps ahead (kSparesAhead) cost little memory.
inline constexpr Position kSegmentSlots = 1024;

struct Segment {
    // The segment's header, which appends read on every claim and write
    // only when a segment is linked: on a line of its own, away from the
    // slots the reader polls. Set before the segment is published with the
    // release of the link onto it, and not written again while any append
    // or reader can reach the segment.
    alignas(kCacheLine) Position base = 0;  // the position of slots[0]
    Segment* prev = nullptr;                // the segment before, when linked
    // The segment after: written once (null to a segment) per use, by an
    // append or a reader, with a compare-and-swap.
    std::atomic<Segment*> next{nullptr};

    // The reader's, under ReadLock: its place in the list of segments
    // passed (retiring, then free), and the position the reader must reach
    // before no append can still be on its way through this segment.
    alignas(kCacheLine) Segment* listNext = nullptr;
    Position recycleAt = 0;
    // Where a segment from the heap starts; null for the queue's own.
    void* block = nullptr;

    // Null until the record claimed for it is stored, with release.
    alignas(kCacheLine) std::atomic<QueueEntry*> slots[kSegmentSlots] = {};

    // The slot of `at`, which lies in this segment.
    std::atomic<QueueEntry*>& slot(Position at) noexcept { return slots[at - base]; }
    bool holds(Position at) const noexcept { return at - base < kSegmentSlots; }
};

}  // namespace qss
