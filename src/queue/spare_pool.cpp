#include "queue/spare_pool.h"

#include <new>

#include "platform/platform.h"
#include "queue/heap.h"

namespace qss {
namespace {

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

static_assert(kSizeClasses <= 64, "a bit of active_ for each class");
static_assert(sizeClassOf(kLargestSpareBytes) == kSizeClasses - 1, "the largest class is the last");
static_assert(sizeClassBytes(sizeClassOf(129)) == 160 && sizeClassOf(256) == 4, "quarter steps");
static_assert(SparePool::ordered(INT64_MIN) == SparePool::kPlanNow &&
                  SparePool::ordered(-1) < SparePool::ordered(0) &&
                  SparePool::ordered(0) < SparePool::ordered(INT64_MAX),
              "times keep their order, and a pool of zeros plans at once");

// --- SpareRing ------------------------------------------------------------

bool SpareRing::keep(void* spare) noexcept {
    const std::uint64_t newest = kept_.load(std::memory_order_relaxed);
    if (newest - taken_.load(std::memory_order_acquire) >= kSlots) return false;
    slots_[newest % kSlots].store(spare, std::memory_order_relaxed);
    kept_.store(newest + 1, std::memory_order_release);
    return true;
}

std::uint64_t SpareRing::keepRun(QueueEntry* const* records, std::uint64_t count) noexcept {
    const std::uint64_t newest = kept_.load(std::memory_order_relaxed);
    const std::uint64_t free = kSlots - (newest - taken_.load(std::memory_order_acquire));
    if (count > free) count = free;
    for (std::uint64_t i = 0; i < count; ++i) {
        records[i]->~QueueEntry();
        slots_[(newest + i) % kSlots].store(records[i], std::memory_order_relaxed);
    }
    if (count != 0) kept_.store(newest + count, std::memory_order_release);
    return count;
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

void* SparePool::obtainFresh(std::uint32_t sizeClass, std::size_t capacity) noexcept {
    if (sizeClass == kNoSizeClass) return heap::allocate(capacity);
    noteFallback(sizeClass);
    void* memory = heap::allocate(capacity);
    // Once read, this is a spare for any record of its class, up to a fifth
    // larger than this one. The pages beyond this copy are faulted in now,
    // on a path that already waits for the heap, rather than in the middle
    // of a later copy that expects resident memory.
    if (memory != nullptr) touch(memory, capacity);
    return memory;
}

void SparePool::noteFallback(std::uint32_t sizeClass) noexcept {
    hot_[sizeClass].noteFallback();
    // A class comes into use with a copy the heap serves: it has no spares
    // yet. Sequentially consistent, against the planner clearing the bit
    // and then reading the fallbacks.
    const std::uint64_t bit = std::uint64_t{1} << sizeClass;
    if ((active_.load(std::memory_order_seq_cst) & bit) == 0) {
        active_.fetch_or(bit, std::memory_order_release);
    }
}

void SparePool::plan(std::int64_t now) noexcept {
    // Reads within a millisecond of the last plan go by it: a host that
    // reads a record per call would otherwise plan for each, and read the
    // lines the data sources write, for nothing the next plan misses.
    if (ordered(now) < nextPlan_.load(std::memory_order_relaxed)) return;
    Freed* excess = nullptr;
    {
        LockGuard pooling(PoolLock);
        nextPlan_.store(ordered(now + kPlanEveryMs), std::memory_order_relaxed);
        if (!planned_) {
            windowStart_ = now;
            planned_ = true;
        }
        const bool windowEnds = now - windowStart_ >= kDemandWindowMs;
        if (windowEnds) windowStart_ = now;
        std::uint64_t wanted = 0;
        // Only the classes in use: a read must not pay for all of them.
        const std::uint64_t active = active_.load(std::memory_order_acquire);
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            if ((active >> c & 1) == 0) continue;
            Demand& d = demand_[c];
            const std::uint64_t taken = hot_[c].takenCount() + reserve_[c].takenCount();
            const std::uint64_t fallbacks = hot_[c].fallbackCount();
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
            // The hot share: what one read's worth of copies cycles through.
            const std::uint64_t hot = d.peak != 0 ? d.peak + kFewestSpares : 0;
            d.hot = hot < target ? hot : target;
            wanted += target * sizeClassBytes(c);
            // A class with nothing planned and nothing kept leaves the set
            // until a copy of its size next comes from the heap. A copy that
            // did just now is counted then, with that one.
            if (target == 0 && d.peak == 0 && waiting(c) == 0) {
                const std::uint64_t bit = std::uint64_t{1} << c;
                active_.fetch_and(~bit, std::memory_order_seq_cst);
                // A copy that fell back since the count above may have seen
                // the bit still set, and left it: then it stays.
                if (hot_[c].fallbackCount(std::memory_order_seq_cst) != fallbacks) {
                    active_.fetch_or(bit, std::memory_order_seq_cst);
                }
            }
        }
        // Over the budget, each class first keeps what the stream takes of
        // it between two reads, the smallest classes first, and the rest of
        // the budget is shared in proportion to what the plans ask beyond
        // that. A few spares for each megabyte class the stream touches now
        // and then would otherwise take the share of every small class that
        // the stream uses all the time, and their copies would go to the heap.
        if (wanted > kSpareBudget) {
            std::uint64_t need[kSizeClasses] = {};
            std::uint64_t left = kSpareBudget;
            std::uint64_t beyond = 0;
            for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
                const Demand& d = demand_[c];
                const std::uint64_t bytes = sizeClassBytes(c);
                std::uint64_t n = d.peak < d.target ? d.peak : d.target;
                if (n > left / bytes) n = left / bytes;
                need[c] = n;
                left -= n * bytes;
                beyond += (d.target - n) * bytes;
            }
            for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
                Demand& d = demand_[c];
                if (beyond != 0) d.target = need[c] + (d.target - need[c]) * left / beyond;
                if (d.hot > d.target) d.hot = d.target;
            }
        }
        // What is over the plan goes, the reserve's first.
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            if ((active >> c & 1) == 0) continue;
            for (std::uint64_t over = waiting(c); over > demand_[c].target; --over) {
                void* spare = reserve_[c].take();
                if (spare == nullptr) spare = hot_[c].take();
                if (spare == nullptr) break;
                // The pool's own take is no demand of the stream's.
                ++demand_[c].takenMark;
                pushFreed(excess, spare);
                noteFreed(sizeClassBytes(c));
            }
        }
    }
    releaseAll(excess);
}

void SparePool::recycle(QueueEntry* const* records, std::size_t count, const ClassRun* runs,
                        std::size_t runCount) noexcept {
    Freed* excess = nullptr;
    {
        LockGuard pooling(PoolLock);
        for (std::size_t r = 0; r < runCount; ++r) {
            // A run of records of one class, the usual batch, is kept with
            // one look at the ring and the budget and one publication.
            const std::uint32_t c = runs[r].sizeClass;
            const std::size_t at = runs[r].start;
            const std::size_t end = r + 1 < runCount ? runs[r + 1].start : count;
            const std::size_t run = end - at;
            std::uint64_t kept = 0;
            // No class holds more than its plan, and the plans together fit
            // the budget: so keeping up to the plan keeps within the budget.
            if (c != kNoSizeClass && !closed_) {
                const Demand& d = demand_[c];
                const std::uint64_t hot = hot_[c].waiting();
                const std::uint64_t all = hot + reserve_[c].waiting();
                std::uint64_t room = d.target > all ? d.target - all : 0;
                if (room > run) room = run;
                // Warm from the read, they go where the next copies look first.
                const std::uint64_t hotRoom = d.hot > hot ? d.hot - hot : 0;
                kept = hot_[c].keepRun(records + at, hotRoom < room ? hotRoom : room);
                kept += reserve_[c].keepRun(records + at + kept, room - kept);
            }
            // What the rings did not take of the run goes back to the heap.
            std::size_t freedBytes = 0;
            for (; kept < run; ++kept) {
                QueueEntry* entry = records[at + kept];
                // A record of no class is at least as large as its samples.
                freedBytes += c != kNoSizeClass
                                  ? sizeClassBytes(c)
                                  : static_cast<std::size_t>(entry->sampleCount) * sizeof(float);
                entry->~QueueEntry();
                pushFreed(excess, entry);
            }
            noteFreed(freedBytes);
        }
    }
    releaseAll(excess);
}

void SparePool::topUp() noexcept {
    std::uint64_t missing[kSizeClasses] = {};
    {
        // Filling each class up to its plan keeps them all within the budget,
        // as in recycle: only this call's allowance needs counting.
        LockGuard pooling(PoolLock);
        if (closed_) return;
        const std::uint64_t active = active_.load(std::memory_order_acquire);
        std::size_t allowance = kTopUpBytes;
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            if ((active >> c & 1) == 0) continue;
            const std::uint64_t have = waiting(c);
            const std::size_t bytes = sizeClassBytes(c);
            std::uint64_t lack = demand_[c].target > have ? demand_[c].target - have : 0;
            if (lack > allowance / bytes) lack = allowance / bytes;
            missing[c] = lack;
            allowance -= static_cast<std::size_t>(lack) * bytes;
        }
    }
    // Allocated and touched here, outside any lock, so that neither a data
    // source nor another reader waits for the heap or the page faults.
    // Kept in the order the heap gave them, usually rising addresses: the
    // copies then run through memory forwards, as the processor's
    // prefetchers follow best.
    Freed* fresh[kSizeClasses] = {};
    for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
        const std::size_t bytes = sizeClassBytes(c);
        Freed** end = &fresh[c];
        for (std::uint64_t i = 0; i < missing[c]; ++i) {
            void* memory = heap::allocate(bytes);
            if (memory == nullptr) break;
            touch(memory, bytes);
            *end = new (memory) Freed{nullptr};
            end = &(*end)->next;
        }
    }
    // Another reader may have filled the same room meanwhile, or a plan
    // lowered it: the plan is checked again for every spare kept.
    Freed* excess = nullptr;
    {
        LockGuard pooling(PoolLock);
        std::size_t kept = 0;
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            while (Freed* node = fresh[c]) {
                fresh[c] = node->next;
                node->~Freed();
                const bool wanted = !closed_ && waiting(c) < demand_[c].target;
                if (!wanted || !reserve_[c].keep(node)) {
                    pushFreed(excess, node);
                } else {
                    kept += sizeClassBytes(c);
                }
            }
        }
        noteMadeAgain(kept);
    }
    releaseAll(excess);
}

bool SparePool::giveBackFreed() noexcept {
    if (freedSinceGiveBack_.load(std::memory_order_relaxed) < kGiveBackBytes) return false;
    freedSinceGiveBack_.store(0, std::memory_order_relaxed);
    heap::giveBackFreeMemory();
    return true;
}

void* SparePool::detachAll() noexcept {
    Freed* all = nullptr;
    for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
        while (void* spare = hot_[c].take()) pushFreed(all, spare);
        while (void* spare = reserve_[c].take()) pushFreed(all, spare);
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
            d.takenMark = hot_[c].takenCount() + reserve_[c].takenCount();
            d.fallbackMark = hot_[c].fallbackCount();
        }
        planned_ = false;
        nextPlan_.store(kPlanNow, std::memory_order_relaxed);
        freedSinceGiveBack_.store(0, std::memory_order_relaxed);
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
        bytes += static_cast<std::size_t>(waiting(c)) * sizeClassBytes(c);
    }
    return bytes;
}

SparePool theSparePool;

}  // namespace qss
