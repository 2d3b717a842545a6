// Memory for records, kept warm between the reader and the data sources.
//
// A call into the heap on a data source's thread can take a lock, search or
// fault pages in: time a data source may not have. So records that have been
// read are kept as spares, in size classes, for the next copies of about
// their size; and the reader, which can afford the time, allocates ahead of
// demand and touches the pages. At steady state a data source claims a spare
// with one compare-and-swap and copies into resident memory; spares of the
// small classes a run at a time, into a cache of its own (spare_cache.h).
//
// Each class has two rings. The hot one holds about what the stream takes
// between two reads, handed out again in the order it was read, so that the
// copies cycle through a working set that stays in the caches. The reserve
// holds the rest of the plan, for a reader that is late, and is drawn on only
// when the hot ring runs dry: resident, but kept out of the caches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "queue/queue_entry.h"
#include "spares/spare_cache.h"

namespace qss {

namespace test {
struct SpareRingProbe;
struct SparePoolProbe;
}  // namespace test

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

// Records of one size class next to each other in a list of records: from
// `start` up to the next run's start, or to the end of the list. A stream's
// records mostly come in long runs of one class.
struct ClassRun {
    std::uint32_t sizeClass;
    std::uint32_t start;
};

// Records read and out of the queue, on their way back to the spares, with
// the runs of their size classes. The queue's take lists them as it walks
// past them, while their first lines are in the cache, so that handing them
// back touches no record again; and writes a class once per run, since in a
// read of small records the list's stores are a fair part of each record's
// cost.
struct Retired {
    // A few of a reader's batches: the spares' lock is taken once for them.
    static constexpr int kCapacity = 320;
    // Never the class of a run: the class a list with no runs ends in.
    static constexpr std::uint32_t kNoRun = kNoSizeClass - 1;
    int count = 0;
    int runCount = 0;
    QueueEntry* records[kCapacity];
    ClassRun runs[kCapacity];

    int room() const noexcept { return kCapacity - count; }
    std::uint32_t lastClass() const noexcept {
        return runCount != 0 ? runs[runCount - 1].sizeClass : kNoRun;
    }
    void add(QueueEntry* record) noexcept;
};

// Adds to a Retired list with its ends in locals, for a walk that adds many:
// a walk's callback writes through pointers that the compiler cannot tell
// from the list's fields, which it would otherwise store for every record.
// finish() writes the ends back.
class RetiredAppender {
public:
    explicit RetiredAppender(Retired& list) noexcept
        : list_(list), count_(list.count), runCount_(list.runCount), runClass_(list.lastClass()) {}
    void add(QueueEntry* record) noexcept {
        const std::uint32_t sizeClass = record->sizeClass;
        if (sizeClass != runClass_) {
            list_.runs[runCount_++] = {sizeClass, static_cast<std::uint32_t>(count_)};
            runClass_ = sizeClass;
        }
        list_.records[count_++] = record;
    }
    void finish() noexcept {
        list_.count = count_;
        list_.runCount = runCount_;
    }

private:
    Retired& list_;
    int count_;
    int runCount_;
    std::uint32_t runClass_;
};

inline void Retired::add(QueueEntry* record) noexcept {
    RetiredAppender list(*this);
    list.add(record);
    list.finish();
}

// One class's spares, oldest first. One keeper at a time (the caller
// serialises) puts spares in; any number of data sources take them out with
// one compare-and-swap each and never wait. The positions only grow, 64 bits
// wide, so a claim made on a stale position can never succeed.
class SpareRing {
public:
    // Enough for a reader that reads small records every 100 ms of a stream
    // of 100,000 a second.
    static constexpr std::uint64_t kSlots = 16384;

    // The oldest spare, or null when none waits: the newest are still in the
    // keeper's cache. Any thread, lock-free.
    void* take() noexcept;
    // The oldest spares, up to `most` and half of those waiting (rounded
    // up), into `out`, oldest first; returns how many. Half, so that a data
    // source leaves some for the others when few wait. Any thread, lock-free.
    std::uint32_t takeRun(void** out, std::uint32_t most) noexcept;

    // Keeper only. False when the ring is full; the spare stays the caller's.
    bool keep(void* spare) noexcept;
    // Keeper only. Keeps as many of the `count` records as there is room
    // for, from the first on, destroyed, as spares; returns how many.
    std::uint64_t keepRun(QueueEntry* const* records, std::uint64_t count) noexcept;

    // Spares waiting, as far as the caller can tell: data sources may have
    // taken some since.
    std::uint64_t waiting() const noexcept;
    // Spares ever taken.
    std::uint64_t takenCount() const noexcept { return taken_.load(std::memory_order_relaxed); }

private:
    friend struct test::SpareRingProbe;

    // Written by data sources, with each claim.
    alignas(kCacheLine) std::atomic<std::uint64_t> taken_{0};
    // Written by the keeper only.
    alignas(kCacheLine) std::atomic<std::uint64_t> kept_{0};
    std::atomic<void*> slots_[kSlots] = {};
};

// The spare a data source's next copy of a class will likely take, from
// its cache: null when the cache ran out, or when the class is not cached
// (kNoSizeClass).
struct NextSpare {
    const void* at = nullptr;
    std::uint32_t sizeClass = kNoSizeClass;
};

// The spares of every class, and the reader's plan for how many to keep.
class SparePool {
public:
    constexpr SparePool() noexcept = default;
    SparePool(const SparePool&) = delete;
    SparePool& operator=(const SparePool&) = delete;

    // Data sources. Memory for a record of a class (sizeClassOf) and
    // `capacity` bytes (sizeClassBytes, or the record's own size when it has
    // no class): a spare of the class if one waits, else a new allocation,
    // counted as the class's demand; null when the heap has none. Lock-free.
    // `bytes`, the record's own size when the caller knows it, sizes a
    // piece of a slab: never kept as a spare, it need not fit the class (a
    // backlog of 4 x 256 then takes a fifth less memory, and reads in
    // two-thirds of the time). `next` is set to the spare the thread's next
    // copy of the class will likely take, if its cache holds one.
    void* obtain(std::uint32_t sizeClass, std::size_t capacity, NextSpare& next,
                 std::size_t bytes = 0) noexcept {
        next = {};
        if (sizeClass < kCachedClasses) {
            if (void* spare = obtainCached(sizeClass, next)) return spare;
        } else if (sizeClass != kNoSizeClass) {
            if (void* spare = hot_[sizeClass].take()) return spare;
            if (void* spare = reserve_[sizeClass].take()) return spare;
        }
        return obtainFresh(sizeClass, capacity, bytes);
    }

    void* obtain(std::uint32_t sizeClass, std::size_t capacity, std::size_t bytes = 0) noexcept {
        NextSpare next;
        return obtain(sizeClass, capacity, next, bytes);
    }

    // A data source, once its record is appended: readies the spare `next`
    // names for the thread's next copy. It refills the thread's cache when
    // the copy took its last one, and asks the processor to fetch the
    // spare's lines for writing, without waiting for them: the reader read
    // that memory last, and a copy that writes lines in the reader's caches
    // waits for each to come over. So the ring's lines and the spare's come
    // while the data source waits for its next packet, not during its copy.
    // Sets `next` to that spare. Lock-free; a hint that never faults,
    // whatever the memory has become.
    void prepareNext(NextSpare& next) noexcept;

    // The reader's side: each takes PoolLock only to move pointers in and
    // out of the rings, never while it allocates or frees.

    // Sets how many spares each class keeps, from its demand (spares taken
    // and copies the heap served) since the last plan: the lateness the
    // reader has shown. Thrice the most taken between two plans, once a gap
    // of a quarter of that or more came before it, else four times the most
    // before it; each held kPeakHoldMs. A reader that
    // pauses in a rhythm finds its spares at every pause, and one that
    // stalled once leaves no stall's worth of memory behind. Half the plan,
    // and a few, are hot. Spares beyond the plan go back to the heap, at
    // most kExcessBytes a plan. A call within kPlanEveryMs of the last plan
    // does nothing.
    void plan(std::int64_t nowMilliseconds) noexcept;

    // Keeps each record of the list as a spare of its class while the class
    // is short of its plan, hot first, or frees it; and empties the list.
    // The classes come from the runs, so that no kept record is touched.
    // A reader `behind` the stream keeps the slabs that empty (see
    // SlabArena::reclaim).
    void recycle(Retired& retired, bool behind = false) noexcept;
    // The reader caught up with the stream, or a waiter that found it
    // quiet: gives a slice of the slabs kept back to the system.
    void trimSlabs() noexcept;

    // Allocates, touches and keeps in reserve what the plan still lacks, at
    // most kTopUpBytes a call, so that no read faults in more than that. The
    // reader calls it once it has caught up with the stream.
    void topUp() noexcept;

    // Once kGiveBackBytes or more went from the pool to the heap, net of what
    // top-ups took again, asks the heap to give its free memory back to the
    // system and returns true: otherwise what a burst left would stay
    // resident in the arenas of the data sources' threads. The reader calls
    // it outside any lock, once caught up: while it is behind, data sources
    // call the heap and would wait for the locks this takes.
    bool giveBackFreed() noexcept;

    // Frees every spare, and keeps none from now on: the module is going.
    void close() noexcept;

    static constexpr std::int64_t kPlanEveryMs = 1;
    // How often a plan looks for spares the data sources' caches hold unused.
    static constexpr std::int64_t kCacheLookMs = 250;
    static constexpr std::int64_t kPeakHoldMs = 2000;
    static constexpr std::size_t kTopUpBytes = std::size_t{2} << 20;
    static constexpr std::uint64_t kFewestSpares = 4;
    static constexpr std::size_t kExcessBytes = std::size_t{4} << 20;
    static constexpr std::size_t kGiveBackBytes = std::size_t{8} << 20;

    // A time's place in the order of all times, INT64_MIN at 0: the pool
    // starts as all zeros, in zero pages the loader maps rather than in 16
    // MiB (8 MiB in a 32-bit process) of the module file.
    static constexpr std::uint64_t ordered(std::int64_t time) noexcept {
        return static_cast<std::uint64_t>(time) ^ (std::uint64_t{1} << 63);
    }
    static constexpr std::uint64_t kPlanNow = 0;

private:
    friend struct test::SparePoolProbe;

    // The reader's record of one class's demand. PoolLock guards it.
    struct Peak {
        std::uint64_t value = 0;
        std::int64_t at = 0;
    };
    struct Demand {
        std::uint64_t takenMark = 0;
        std::uint64_t heapServedMark = 0;
        Peak peak;
        Peak second;  // the largest before the peak
        std::uint64_t target = 0;
        std::uint64_t hot = 0;  // of the target
        // The caches' claims and uses of the class, summed over the caches
        // at the last plan, and what the reader took back from them ever.
        std::uint32_t claimedMark = 0;
        std::uint32_t usedMark = 0;
        std::uint32_t takenBack = 0;
        // What a plan counted less than none, carried to the next: a claim
        // made between its reads of the caches and of the rings shows in
        // one gap's takes and the next gap's claims.
        std::int64_t ahead = 0;
    };
    // Memory that holds no record, chained through its first bytes: spares on
    // their way to the heap, collected under the lock and freed after it, or
    // fresh memory on its way into a ring.
    struct Chunk {
        Chunk* next;
    };
    static void push(Chunk*& list, void* memory) noexcept;
    static void release(Chunk* list) noexcept;

    // Spares of a class waiting in both rings, as far as the caller can tell.
    std::uint64_t waiting(std::uint32_t sizeClass) const noexcept {
        return hot_[sizeClass].waiting() + reserve_[sizeClass].waiting();
    }
    void* obtainFresh(std::uint32_t sizeClass, std::size_t capacity, std::size_t bytes) noexcept;
    // A spare of a cached class from the calling thread's cache, refilled
    // from the rings when it has none; from the rings alone when another
    // thread has the cache or it holds kMostHeldBytes. Null when no spare
    // waits.
    void* obtainCached(std::uint32_t sizeClass, NextSpare& next) noexcept;
    // Claims a run of the class into the cache, which holds none of it;
    // false when the cache holds kMostHeldBytes less than a spare of it.
    bool refill(SpareCache& cache, std::uint32_t sizeClass) noexcept;
    SpareCache& cacheOfThisThread() noexcept { return caches_[spareCacheOf(currentThreadId())]; }
    // A data source leaving its cache; it frees what the cache holds when
    // the close found it in it.
    static void leave(SpareCache& cache) noexcept {
        if (!cache.leave()) emptyClosed(cache);
    }
    static void emptyClosed(SpareCache& cache) noexcept;
    // The reader's: takes back the spares of each class that no data source
    // used in a cache since the last call, into the reserve as far as it
    // has room, else on `excess`; and closes every cache, moving what it
    // holds to `all`. Under PoolLock.
    void reclaimIdleCaches(Chunk*& excess) noexcept;
    void closeCaches(Chunk*& all) noexcept;
    // Counts a copy of the class that the heap served.
    void noteHeapServed(std::uint32_t sizeClass) noexcept;
    std::uint64_t takenCount(std::uint32_t sizeClass) const noexcept {
        return hot_[sizeClass].takenCount() + reserve_[sizeClass].takenCount();
    }
    // The steps of a plan, under PoolLock. A class's demand and target, and
    // the bytes of its target; the targets cut to fit kSpareBudget; the
    // spares over the targets, taken out of the rings.
    static void holdPeak(Peak& peak, std::uint64_t demand, std::int64_t now) noexcept;
    std::uint64_t measureDemand(std::uint32_t sizeClass, std::int64_t now) noexcept;
    std::int64_t takenSince(Demand& d, std::uint32_t sizeClass) noexcept;
    std::uint64_t heldInCaches(std::uint32_t sizeClass) const noexcept;
    void leaveActiveIfIdle(std::uint32_t sizeClass, std::uint64_t heapServed) noexcept;
    void fitBudget(std::uint64_t cachedBytes) noexcept;
    Chunk* takeExcess(std::uint64_t active) noexcept;
    // Records of a list that lie in the slabs, destroyed, for the slabs to
    // take back once PoolLock is let go.
    struct SlabPieces {
        std::size_t count = 0;
        void* at[Retired::kCapacity];
    };
    // Moves the records of a run that lie in the slabs to `pieces`, and the
    // others to the run's front; returns how many those are.
    static std::size_t takeSlabPieces(QueueEntry** records, std::size_t count,
                                      SlabPieces& pieces) noexcept;
    // Keeps what the plan has room for of a run of one class, the rest on
    // `excess`, and those in the slabs on `pieces`. Under PoolLock.
    void recycleRun(QueueEntry** records, std::size_t count, std::uint32_t sizeClass,
                    Chunk*& excess, SlabPieces& pieces) noexcept;
    // How many spares of each class a top-up makes, under PoolLock; and
    // keeps what the plan still has room for of them, the rest on `excess`.
    void countLacking(std::uint64_t (&missing)[kSizeClasses]) noexcept;
    void keepFresh(Chunk* (&fresh)[kSizeClasses], Chunk*& excess) noexcept;
    // Claims every spare of every class. Under PoolLock.
    Chunk* takeEverySpare() noexcept;

    // Classes that have spares or a plan, or a copy the heap served since
    // the last plan: one bit each. Set by data sources, cleared by the planner.
    alignas(kCacheLine) std::atomic<std::uint64_t> active_{0};
    SpareRing hot_[kSizeClasses];
    SpareRing reserve_[kSizeClasses];
    // Copies of each class the heap served: with the spares taken, the
    // class's demand. Written by data sources, off the path that has spares.
    alignas(kCacheLine) std::atomic<std::uint64_t> heapServed_[kSizeClasses] = {};
    Demand demand_[kSizeClasses];
    // The data sources' caches, what the reader saw of each last, and when.
    SpareCache caches_[kSpareCaches];
    SpareCache::Look cacheLooks_[kSpareCaches] = {};
    std::int64_t cachesLookedAt_ = 0;
    // When the next read plans again (ordered): reads between go by the last plan.
    std::atomic<std::uint64_t> nextPlan_{kPlanNow};
    bool closed_ = false;
    // Bytes the pool handed to the heap since it last asked for them to go
    // back to the system, less what top-ups took from the heap since: a plan
    // that frees spares the next top-up makes again leaves the process no
    // smaller. Counted under PoolLock, read without it; relaxed, publishing
    // nothing.
    std::atomic<std::size_t> freedSinceGiveBack_{0};
    void noteFreed(std::size_t bytes) noexcept {
        freedSinceGiveBack_.fetch_add(bytes, std::memory_order_relaxed);
    }
    void noteMadeAgain(std::size_t bytes) noexcept;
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
// test below never pairs a new `taken_` with an old `kept_`. The keeper
// loads `taken_` with acquire before it refills a slot: paired with the
// claim's release, the claimer's read of the slot comes before the refill.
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

inline std::uint32_t SpareRing::takeRun(void** out, std::uint32_t most) noexcept {
    std::uint64_t oldest = taken_.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t kept = kept_.load(std::memory_order_acquire);
        if (oldest >= kept) return 0;
        const std::uint64_t half = (kept - oldest + 1) / 2;
        const auto count = static_cast<std::uint32_t>(half < most ? half : most);
        // Read before the claim, as in take(): a slot refilled meanwhile
        // fails the claim.
        for (std::uint32_t i = 0; i < count; ++i) {
            out[i] = slots_[(oldest + i) % kSlots].load(std::memory_order_relaxed);
        }
        if (taken_.compare_exchange_weak(oldest, oldest + count, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            return count;
        }
    }
}

inline void* SparePool::obtainCached(std::uint32_t sizeClass, NextSpare& next) noexcept {
    SpareCache& cache = cacheOfThisThread();
    if (cache.enter()) {
        void* spare = cache.pop(sizeClass);
        if (spare == nullptr && refill(cache, sizeClass)) spare = cache.pop(sizeClass);
        next = {cache.peek(sizeClass), sizeClass};
        leave(cache);
        if (spare != nullptr) return spare;
    }
    // Another thread has the cache, or it is full of other classes: the
    // rings, as with no cache.
    if (void* spare = hot_[sizeClass].take()) return spare;
    return reserve_[sizeClass].take();
}

}  // namespace qss
