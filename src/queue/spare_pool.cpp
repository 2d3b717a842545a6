#include "queue/spare_pool.h"

#include <new>

#include "queue/heap.h"
#include "queue/process_lock.h"

namespace qss {
namespace {

SparePool thePool;

// Memory on its way back to the heap, chained through its first bytes so
// that it can be collected under the lock and freed after it.
struct Freed {
    Freed* next;
};

void pushFreed(Freed*& list, void* memory) noexcept {
    auto* node = new (memory) Freed{list};
    list = node;
}

void releaseAll(Freed* list) noexcept {
    while (list != nullptr) {
        Freed* next = list->next;
        list->~Freed();
        heap::release(list);
        list = next;
    }
}

// Writes to every page, so that the data source that copies into the memory
// later never waits for the system to fault it in.
void touch(void* memory, std::size_t bytes) noexcept {
    constexpr std::size_t kPage = 4096;
    auto* at = static_cast<volatile unsigned char*>(memory);
    for (std::size_t offset = 0; offset < bytes; offset += kPage) at[offset] = 0;
    at[bytes - 1] = 0;
}

}  // namespace

std::uint32_t sizeClassOf(std::size_t bytes) noexcept {
    if (bytes <= kSmallestSpareBytes) return 0;
    if (bytes > kLargestSpareBytes) return kNoSizeClass;
    std::uint32_t doubling = 0;
    std::size_t base = kSmallestSpareBytes;
    while (bytes > base * 2) {
        base *= 2;
        ++doubling;
    }
    const std::size_t step = base / 4;
    const auto quarter = static_cast<std::uint32_t>((bytes - base + step - 1) / step);
    return doubling * 4 + quarter;
}

std::size_t sizeClassBytes(std::uint32_t sizeClass) noexcept {
    if (sizeClass == 0) return kSmallestSpareBytes;
    const std::size_t base = kSmallestSpareBytes << ((sizeClass - 1) / 4);
    return base + base / 4 * ((sizeClass - 1) % 4 + 1);
}

static_assert(kSizeClasses == 46, "classes from 128 bytes to 320 KiB in quarter steps");

// --- SpareRing ------------------------------------------------------------
//
// The pairs: `kept_` is stored with release after the keeper filled the slot
// below it, and loaded with acquire by a taker before it reads that slot. A
// successful claim (acq_rel on `taken_`) publishes the positions the claimer
// saw to the next claimer, which loads `taken_` with acquire: so a taker that
// sees a position also sees a `kept_` at least as far on, and the emptiness
// test below never pairs a new `taken_` with an old `kept_`.

void* SpareRing::take() noexcept {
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

bool SpareRing::keep(void* spare) noexcept {
    const std::uint64_t newest = kept_.load(std::memory_order_relaxed);
    if (newest - taken_.load(std::memory_order_acquire) >= kSlots) return false;
    slots_[newest % kSlots].store(spare, std::memory_order_relaxed);
    kept_.store(newest + 1, std::memory_order_release);
    return true;
}

std::uint64_t SpareRing::keepRun(QueueEntry*& chain, std::uint32_t sizeClass,
                                 std::uint64_t most) noexcept {
    const std::uint64_t newest = kept_.load(std::memory_order_relaxed);
    const std::uint64_t free = kSlots - (newest - taken_.load(std::memory_order_acquire));
    if (most > free) most = free;
    std::uint64_t kept = 0;
    while (kept < most && chain != nullptr && chain->sizeClass == sizeClass) {
        QueueEntry* entry = chain;
        chain = entry->next.load(std::memory_order_relaxed);
        entry->~QueueEntry();
        slots_[(newest + kept) % kSlots].store(entry, std::memory_order_relaxed);
        ++kept;
    }
    if (kept != 0) kept_.store(newest + kept, std::memory_order_release);
    return kept;
}

std::uint64_t SpareRing::waiting() const noexcept {
    const std::uint64_t taken = taken_.load(std::memory_order_acquire);
    const std::uint64_t kept = kept_.load(std::memory_order_acquire);
    return kept > taken ? kept - taken : 0;
}

void SpareRing::resetPositions(std::uint64_t taken, std::uint64_t kept) noexcept {
    taken_.store(taken, std::memory_order_relaxed);
    kept_.store(kept, std::memory_order_release);
}

// --- SparePool ------------------------------------------------------------

void* SparePool::obtain(std::uint32_t sizeClass, std::size_t capacity) noexcept {
    if (sizeClass == kNoSizeClass) return heap::allocate(capacity);
    SpareRing& ring = rings_[sizeClass];
    if (void* spare = ring.take()) return spare;
    ring.noteFallback();
    return heap::allocate(capacity);
}

void SparePool::plan(std::int64_t now) noexcept {
    Freed* excess = nullptr;
    {
        LockGuard pooling(PoolLock);
        if (!planned_) {
            windowStart_ = now;
            planned_ = true;
        }
        const bool windowEnds = now - windowStart_ >= kDemandWindowMs;
        if (windowEnds) windowStart_ = now;
        std::uint64_t wanted = 0;
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            Demand& d = demand_[c];
            SpareRing& ring = rings_[c];
            const std::uint64_t taken = ring.takenCount();
            const std::uint64_t fallbacks = ring.fallbackCount();
            const std::uint64_t demand = (taken - d.takenMark) + (fallbacks - d.fallbackMark);
            d.takenMark = taken;
            d.fallbackMark = fallbacks;
            if (demand >= d.peak) {
                d.peak = demand;
                d.peakAt = now;
            } else if (now - d.peakAt >= kPeakHoldMs) {
                // Halved each hold while the stream asks for less, so that a
                // class the stream has left gives its memory back.
                d.peak = d.peak / 2 > demand ? d.peak / 2 : demand;
                d.peakAt = now;
            }
            // At least what the last window took, or this one so far: a
            // reader that stalls that long still finds spares.
            d.window += demand;
            std::uint64_t target = d.window > d.lastWindow ? d.window : d.lastWindow;
            if (windowEnds) {
                d.lastWindow = d.window;
                d.window = 0;
            }
            if (target < d.peak * 2) target = d.peak * 2;
            // A few for any class the stream still uses, however rarely:
            // sizes at the edges of a varying stream come one at a time.
            if (d.peak != 0 && target < kFewestSpares) target = kFewestSpares;
            if (target > SpareRing::kSlots) target = SpareRing::kSlots;
            d.target = target;
            wanted += target * sizeClassBytes(c);
        }
        // Over the budget, every class gets the same share of its plan.
        if (wanted > kSpareBudget) {
            for (Demand& d : demand_) d.target = d.target * kSpareBudget / wanted;
        }
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            SpareRing& ring = rings_[c];
            for (std::uint64_t over = ring.waiting(); over > demand_[c].target; --over) {
                void* spare = ring.take();
                if (spare == nullptr) break;
                // The pool's own take is no demand of the stream's.
                ++demand_[c].takenMark;
                pushFreed(excess, spare);
            }
        }
    }
    releaseAll(excess);
}

void SparePool::recycle(QueueEntry* chain) noexcept {
    Freed* excess = nullptr;
    {
        LockGuard pooling(PoolLock);
        std::size_t idle = closed_ ? kSpareBudget : idleBytes();
        while (chain != nullptr) {
            // A run of records of one class, the usual batch, is kept with
            // one look at the ring and the budget and one publication.
            const std::uint32_t c = chain->sizeClass;
            std::uint64_t room = 0;
            if (c != kNoSizeClass) {
                const std::size_t bytes = sizeClassBytes(c);
                const std::uint64_t waiting = rings_[c].waiting();
                room = demand_[c].target > waiting ? demand_[c].target - waiting : 0;
                const std::size_t affordable =
                    idle < kSpareBudget ? (kSpareBudget - idle) / bytes : 0;
                if (room > affordable) room = affordable;
            }
            const std::uint64_t kept = c != kNoSizeClass ? rings_[c].keepRun(chain, c, room) : 0;
            if (kept != 0) idle += static_cast<std::size_t>(kept) * sizeClassBytes(c);
            // What the ring did not take of the run goes back to the heap.
            while (chain != nullptr && chain->sizeClass == c) {
                QueueEntry* entry = chain;
                chain = entry->next.load(std::memory_order_relaxed);
                entry->~QueueEntry();
                pushFreed(excess, entry);
            }
        }
    }
    releaseAll(excess);
}

void SparePool::topUp() noexcept {
    std::uint64_t missing[kSizeClasses] = {};
    {
        LockGuard pooling(PoolLock);
        if (closed_) return;
        const std::size_t idle = idleBytes();
        std::size_t budget = idle < kSpareBudget ? kSpareBudget - idle : 0;
        std::size_t allowance = kTopUpBytes;
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            const std::uint64_t have = rings_[c].waiting();
            const std::size_t bytes = sizeClassBytes(c);
            std::uint64_t lack = demand_[c].target > have ? demand_[c].target - have : 0;
            const std::uint64_t affordable = (budget < allowance ? budget : allowance) / bytes;
            if (lack > affordable) lack = affordable;
            missing[c] = lack;
            budget -= static_cast<std::size_t>(lack) * bytes;
            allowance -= static_cast<std::size_t>(lack) * bytes;
        }
    }
    // Allocated and touched here, outside any lock, so that neither a data
    // source nor another reader waits for the heap or the page faults.
    Freed* fresh[kSizeClasses] = {};
    for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
        const std::size_t bytes = sizeClassBytes(c);
        for (std::uint64_t i = 0; i < missing[c]; ++i) {
            void* memory = heap::allocate(bytes);
            if (memory == nullptr) break;
            touch(memory, bytes);
            pushFreed(fresh[c], memory);
        }
    }
    // Another reader may have filled the same room meanwhile: the budget and
    // the plan are checked again for every spare kept.
    Freed* excess = nullptr;
    {
        LockGuard pooling(PoolLock);
        std::size_t idle = idleBytes();
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            const std::size_t bytes = sizeClassBytes(c);
            while (Freed* node = fresh[c]) {
                fresh[c] = node->next;
                node->~Freed();
                const bool wanted = !closed_ && idle + bytes <= kSpareBudget &&
                                    rings_[c].waiting() < demand_[c].target;
                if (wanted && rings_[c].keep(node)) {
                    idle += bytes;
                } else {
                    pushFreed(excess, node);
                }
            }
        }
    }
    releaseAll(excess);
}

void* SparePool::detachAll() noexcept {
    Freed* all = nullptr;
    for (SpareRing& ring : rings_) {
        while (void* spare = ring.take()) pushFreed(all, spare);
    }
    return all;
}

void SparePool::drop() noexcept {
    void* all = nullptr;
    {
        LockGuard pooling(PoolLock);
        all = detachAll();
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            Demand& d = demand_[c];
            d = Demand{};
            d.takenMark = rings_[c].takenCount();
            d.fallbackMark = rings_[c].fallbackCount();
        }
        planned_ = false;
    }
    releaseAll(static_cast<Freed*>(all));
}

void SparePool::close() noexcept {
    void* all = nullptr;
    {
        LockGuard pooling(PoolLock);
        closed_ = true;
        all = detachAll();
    }
    releaseAll(static_cast<Freed*>(all));
}

std::size_t SparePool::idleBytes() const noexcept {
    std::size_t bytes = 0;
    for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
        bytes += static_cast<std::size_t>(rings_[c].waiting()) * sizeClassBytes(c);
    }
    return bytes;
}

SparePool& sparePool() noexcept {
    return thePool;
}

}  // namespace qss
