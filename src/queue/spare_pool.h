// Memory for records, kept warm between the reader and the data sources.
//
// A data source needs memory for every copy it makes, and a call into the
// heap on its thread can take a lock, search, or fault fresh pages in: tens
// of microseconds it may not have. So records that have been read are not
// freed but kept as spares, in size classes, for the next copies of about
// their size; and the reader, which can afford the time, allocates ahead of
// demand and touches the pages, so that a data source at steady state only
// claims a spare with one compare-and-swap and copies into resident memory.
//
// Each class keeps its spares in two rings. The hot one holds about what the
// stream takes between two reads, records just read, handed out again in
// the order they were read: the copies cycle through a working set no
// larger than the stream needs, which stays in the caches. The reserve
// holds the rest of the plan, for a reader that is late: it is only drawn
// on when the hot ring runs dry, so its memory stays resident but cold and
// does not push the hot spares out of the caches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "queue/queue_entry.h"

namespace qss {

// Size classes: 128 bytes, then steps of a quarter of a power of two up to
// kLargestSpareBytes. Any spare of a class fits any record of its class, and
// no record wastes more than a fifth of its allocation. The largest class
// holds a packet of 1.75 Mi samples with its record and headers: records of
// megabytes gain the most from spares, since a fresh one faults in a page
// every 4 KiB. There are as many classes as the bits of the pool's mask of
// classes in use.
inline constexpr std::size_t kSmallestSpareBytes = 128;
inline constexpr std::size_t kLargestSpareBytes = std::size_t{7} << 20;
inline constexpr std::uint32_t kSizeClasses = 64;

namespace detail {
// The position of the highest bit set in `value`, which is not 0.
constexpr std::uint32_t highestBit(std::size_t value) noexcept {
    std::uint32_t bit = 0;
    for (std::uint32_t step = 16; step != 0; step /= 2) {
        if (value >> step != 0) {
            value >>= step;
            bit += step;
        }
    }
    return bit;
}
}  // namespace detail

// The class a record of `bytes` is allocated in, or kNoSizeClass when it is
// larger than any: such records come from the heap and go back to it. Every
// copy asks, so it is a few shifts rather than a search.
constexpr std::uint32_t sizeClassOf(std::size_t bytes) noexcept {
    if (bytes <= kSmallestSpareBytes) return 0;
    if (bytes > kLargestSpareBytes) return kNoSizeClass;
    // A class holds (base, base * 5/4], ... (base * 7/4, base * 2] for each
    // power of two `base` from kSmallestSpareBytes on.
    const std::size_t last = bytes - 1;
    const std::uint32_t top = detail::highestBit(last);
    const auto quarter = static_cast<std::uint32_t>((last >> (top - 2)) & 3);
    return (top - 7) * 4 + quarter + 1;
}
static_assert(kSmallestSpareBytes == std::size_t{1} << 7, "sizeClassOf counts from bit 7");

// The bytes of every allocation in a class.
constexpr std::size_t sizeClassBytes(std::uint32_t sizeClass) noexcept {
    if (sizeClass == 0) return kSmallestSpareBytes;
    const std::size_t base = kSmallestSpareBytes << ((sizeClass - 1) / 4);
    return base + base / 4 * ((sizeClass - 1) % 4 + 1);
}

// The most memory kept idle as spares, in all classes together: enough in
// a 64-bit process for a reader that reads about every 300 ms of a stream
// of 230 MB/s; a quarter of that where address space is scarce.
inline constexpr std::size_t kSpareBudget = std::size_t{sizeof(void*) >= 8 ? 128 : 32} << 20;

// One class's spares, oldest first. One keeper at a time (the caller
// serialises) puts spares in; any number of data sources take them out with
// one compare-and-swap each and never wait. The positions only grow, 64 bits
// wide, so a claim made on a stale position can never succeed.
class SpareRing {
public:
    // Enough for a reader that reads small records every 100 ms of a stream
    // of 100,000 a second.
    static constexpr std::uint64_t kSlots = 16384;

    // The oldest spare, or null when none waits. The ones kept last are still
    // in the keeper's cache: a data source writing into one would wait for
    // its lines to come over from the keeper's core. Any thread, lock-free.
    void* take() noexcept;

    // Keeper only. False when the ring is full; the spare stays the caller's.
    bool keep(void* spare) noexcept;
    // Keeper only. Keeps as many of the `count` records as there is room
    // for, from the first on, destroyed, as spares; returns how many.
    std::uint64_t keepRun(QueueEntry* const* records, std::uint64_t count) noexcept;

    // Spares waiting, as far as the caller can tell: data sources may have
    // taken some since.
    std::uint64_t waiting() const noexcept;
    // Spares ever taken, and copies ever made while the ring was empty:
    // together, the demand for this class.
    std::uint64_t takenCount() const noexcept { return taken_.load(std::memory_order_relaxed); }
    std::uint64_t fallbackCount(
        std::memory_order order = std::memory_order_relaxed) const noexcept {
        return fallbacks_.load(order);
    }
    void noteFallback() noexcept { fallbacks_.fetch_add(1, std::memory_order_seq_cst); }

    // Sets both positions, whatever the slots hold. For tests of the claim.
    void resetPositions(std::uint64_t taken, std::uint64_t kept) noexcept;

private:
    // Written by data sources: each claim, and each copy the ring could not serve.
    alignas(kCacheLine) std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::uint64_t> fallbacks_{0};
    // Written by the keeper only.
    alignas(kCacheLine) std::atomic<std::uint64_t> kept_{0};
    std::atomic<void*> slots_[kSlots] = {};
};

// The spares of every class, and the reader's plan for how many to keep.
class SparePool {
public:
    constexpr SparePool() noexcept = default;
    SparePool(const SparePool&) = delete;
    SparePool& operator=(const SparePool&) = delete;

    // Data sources. Memory for a record of a class (sizeClassOf) and
    // `capacity` bytes (sizeClassBytes, or the record's own size when it has
    // no class): a spare of the class if one waits, else a new allocation
    // (counted as the class's demand); null when the heap has none.
    // Lock-free.
    void* obtain(std::uint32_t sizeClass, std::size_t capacity) noexcept {
        if (sizeClass != kNoSizeClass) {
            if (void* spare = hot_[sizeClass].take()) return spare;
            if (void* spare = reserve_[sizeClass].take()) return spare;
        }
        return obtainFresh(sizeClass, capacity);
    }

    // The reader's side: each takes PoolLock only to move pointers in and
    // out of the rings, never while it allocates or frees.

    // Measures each class's demand since the last plan and sets how many
    // spares to keep: twice the most taken between two plans, and at least
    // what was taken in the last kDemandWindowMs (or so far in this one), so
    // that a reader that stalls as long as that finds the spares still
    // there. Of those, the most taken between two plans (and a few) are
    // hot. Spares beyond a class's share go back to the heap. Plans are
    // kPlanEveryMs apart at least; a call sooner does nothing.
    void plan(std::int64_t nowMilliseconds) noexcept;

    // Records that have been read, with the runs of their size classes:
    // each is destroyed and kept as a spare of its class while the class is
    // short of its plan, hot first, or freed. The classes come apart from
    // the records so that the pool need not touch a record it keeps.
    void recycle(QueueEntry* const* records, std::size_t count, const ClassRun* runs,
                 std::size_t runCount) noexcept;

    // Allocates, touches and keeps in reserve what the plan still lacks, at most
    // kTopUpBytes in one call, so that no read faults in more than that.
    // The reader calls it once it has caught up with the stream.
    void topUp() noexcept;

    // Once kGiveBackBytes or more went from the pool to the heap since the
    // last time, beyond what top-ups took from it again, asks the heap to give its free memory back
    // to the system (heap::giveBackFreeMemory), and returns true. The reader calls it outside any
    // lock once it has caught up with the stream: after a burst has drained, what the pool freed
    // beyond its plans then leaves the process, rather than stay resident, in pieces, in the arenas
    // of the data sources' threads that allocated it. Not while the reader is behind: data sources
    // then call the heap, and would wait for its locks.
    bool giveBackFreed() noexcept;

    // Frees every spare and forgets the plan, and what went to the heap.
    void drop() noexcept;

    // Frees every spare, and keeps none from now on: the module is going.
    void close() noexcept;

    // Bytes of spares waiting in all classes.
    std::size_t idleBytes() const noexcept;

    // Spares of a class waiting in both rings, as far as the caller can tell.
    std::uint64_t waiting(std::uint32_t sizeClass) const noexcept {
        return hot_[sizeClass].waiting() + reserve_[sizeClass].waiting();
    }
    // Counts a copy of the class that the heap served, as obtain does. For
    // tests of the plan.
    void noteFallback(std::uint32_t sizeClass) noexcept;

    static constexpr std::int64_t kPlanEveryMs = 1;
    static constexpr std::int64_t kDemandWindowMs = 250;
    static constexpr std::int64_t kPeakHoldMs = 2000;
    static constexpr std::size_t kTopUpBytes = std::size_t{2} << 20;
    static constexpr std::uint64_t kFewestSpares = 4;
    static constexpr std::size_t kGiveBackBytes = std::size_t{8} << 20;

private:
    // The reader's record of one class's demand. PoolLock guards it.
    struct Demand {
        std::uint64_t takenMark = 0;
        std::uint64_t fallbackMark = 0;
        std::uint64_t peak = 0;
        std::int64_t peakAt = 0;
        std::uint64_t window = 0;
        std::uint64_t lastWindow = 0;
        std::uint64_t target = 0;
        std::uint64_t hot = 0;  // of the target
    };

    void* obtainFresh(std::uint32_t sizeClass, std::size_t capacity) noexcept;
    // Claims every spare of every class; the caller frees the list.
    void* detachAll() noexcept;

    // Classes that have spares or a plan, or a copy the heap served since
    // the last plan: one bit each. Set by data sources, cleared by the planner.
    alignas(kCacheLine) std::atomic<std::uint64_t> active_{0};
    SpareRing hot_[kSizeClasses];
    SpareRing reserve_[kSizeClasses];
    Demand demand_[kSizeClasses];
    std::int64_t windowStart_ = 0;

public:
    // When the next read plans again: reads between go by the last plan.
    // Kept as the time's place in the order of all times, INT64_MIN at 0,
    // so that the pool starts as all zeros: the constant-initialised pool
    // then lies in zero pages the loader maps, not in 16 MiB (8 MiB in a
    // 32-bit process) of the module file.
    static constexpr std::uint64_t ordered(std::int64_t time) noexcept {
        return static_cast<std::uint64_t>(time) ^ (std::uint64_t{1} << 63);
    }
    static constexpr std::uint64_t kPlanNow = 0;

private:
    std::atomic<std::uint64_t> nextPlan_{kPlanNow};
    bool planned_ = false;
    bool closed_ = false;
    // Bytes the pool handed to the heap since it last asked for them to go
    // back to the system, less what top-ups took from the heap since: a
    // plan that frees spares the next top-up makes again leaves the process
    // no smaller, and a steady stream's plans rise and fall with the reads'
    // rhythm. Counted under PoolLock, taken without it: a counter,
    // publishing nothing, so relaxed.
    std::atomic<std::size_t> freedSinceGiveBack_{0};
    void noteFreed(std::size_t bytes) noexcept {
        freedSinceGiveBack_.fetch_add(bytes, std::memory_order_relaxed);
    }
    void noteMadeAgain(std::size_t bytes) noexcept {
        std::size_t freed = freedSinceGiveBack_.load(std::memory_order_relaxed);
        while (!freedSinceGiveBack_.compare_exchange_weak(freed, freed > bytes ? freed - bytes : 0,
                                                          std::memory_order_relaxed)) {
        }
    }
};

// The one pool of the process, constant-initialised like the queue.
extern SparePool theSparePool;
inline SparePool& sparePool() noexcept {
    return theSparePool;
}

// --- Inline: the data source's path ------------------------------------------
//
// The pairs: `kept_` is stored with release after the keeper filled the slot
// below it, and loaded with acquire by a taker before it reads that slot. A
// successful claim (acq_rel on `taken_`) publishes the positions the claimer
// saw to the next claimer, which loads `taken_` with acquire: so a taker that
// sees a position also sees a `kept_` at least as far on, and the emptiness
// test below never pairs a new `taken_` with an old `kept_`.
inline void* SpareRing::take() noexcept {
    std::uint64_t oldest = taken_.load(std::memory_order_acquire);
    for (;;) {
        if (oldest >= kept_.load(std::memory_order_acquire)) return nullptr;
        // Read before the claim: the keeper refills this slot only once
        // `taken_` has passed it, and then the claim below fails.
        void* spare = slots_[oldest % kSlots].load(std::memory_order_relaxed);
        if (taken_.compare_exchange_weak(oldest, oldest + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            return spare;
        }
    }
}

}  // namespace qss
