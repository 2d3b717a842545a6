// What tests see of the queue and the spares beyond what the library uses:
// one probe per class, which the class befriends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "queue/record_queue.h"
#include "spares/spare_pool.h"

namespace qss::test {

struct RecordQueueProbe {
    // The two halves of an append, so that a test can hold one between them.
    static QueueEntry* swapIn(RecordQueue& queue, QueueEntry* entry) noexcept {
        return queue.swapIn(entry);
    }
    static void link(QueueEntry* before, QueueEntry* entry) noexcept {
        RecordQueue::link(before, entry);
    }
    // The head a reader converts outside ReadLock now, if any. Needs ReadLock.
    static const QueueEntry* pinnedHead(const RecordQueue& queue) noexcept {
        QSS_ASSERT_HELD(ReadLock);
        return queue.pin_ != nullptr ? queue.pin_->record : nullptr;
    }
};

struct SpareRingProbe {
    // Sets both positions, whatever the slots hold, for tests of the claim.
    static void resetPositions(SpareRing& ring, std::uint64_t taken, std::uint64_t kept) noexcept {
        ring.taken_.store(taken, std::memory_order_relaxed);
        ring.kept_.store(kept, std::memory_order_release);
    }
};

struct SparePoolProbe {
    // Frees every spare and forgets the plans, and what went to the heap.
    static void drop(SparePool& pool) noexcept {
        SparePool::Chunk* all = nullptr;
        {
            LockGuard pooling(PoolLock);
            all = pool.takeEverySpare();
            for (SpareCache& cache : pool.caches_) {
                if (!cache.hold()) continue;
                cache.empty([&](std::uint32_t, void* spare) { SparePool::push(all, spare); });
                cache.letGo();
            }
            for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
                SparePool::Demand& d = pool.demand_[c];
                d = SparePool::Demand{};
                d.takenMark = pool.takenCount(c);
                d.heapServedMark = pool.heapServed_[c].load(std::memory_order_relaxed);
            }
            pool.nextPlan_.store(SparePool::kPlanNow, std::memory_order_relaxed);
            pool.freedSinceGiveBack_.store(0, std::memory_order_relaxed);
        }
        SparePool::release(all);
    }
    // Takes every spare out of the rings and the data sources' caches, and
    // hands each to `each(sizeClass, spare)`, which owns it then.
    template <class Each>
    static void takeEach(SparePool& pool, Each each) noexcept {
        LockGuard pooling(PoolLock);
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            while (void* spare = pool.hot_[c].take()) each(c, spare);
            while (void* spare = pool.reserve_[c].take()) each(c, spare);
        }
        for (SpareCache& cache : pool.caches_) {
            if (!cache.hold()) continue;
            cache.empty(each);
            cache.letGo();
        }
    }
    // The cache of the thread whose id is `threadId`, and a data source's
    // leaving it, as obtain leaves it.
    static SpareCache& cacheOf(SparePool& pool, std::uintptr_t threadId) noexcept {
        return pool.caches_[spareCacheOf(threadId)];
    }
    static void leave(SpareCache& cache) noexcept { SparePool::leave(cache); }
    // Spares of a class the rings ever handed out.
    static std::uint64_t takenCount(const SparePool& pool, std::uint32_t sizeClass) noexcept {
        return pool.takenCount(sizeClass);
    }
    // Counts a copy of the class that the heap served, as obtain does.
    static void noteHeapServed(SparePool& pool, std::uint32_t sizeClass) noexcept {
        pool.noteHeapServed(sizeClass);
    }
    // Spares of a class waiting, as far as the caller can tell.
    static std::uint64_t waiting(const SparePool& pool, std::uint32_t sizeClass) noexcept {
        return pool.waiting(sizeClass);
    }
    // Bytes of spares waiting in all classes.
    static std::size_t idleBytes(const SparePool& pool) noexcept {
        std::size_t bytes = 0;
        for (std::uint32_t c = 0; c < kSizeClasses; ++c) {
            bytes += static_cast<std::size_t>(pool.waiting(c)) * sizeClassBytes(c);
        }
        return bytes;
    }
};

inline void dropSpares() noexcept {
    SparePoolProbe::drop(sparePool());
}

// The class of the record at `index` of a retired list, from its runs.
inline std::uint32_t classOf(const Retired& list, int index) noexcept {
    int run = list.runCount - 1;
    while (run > 0 && list.runs[run].start > static_cast<std::uint32_t>(index)) --run;
    return run >= 0 ? list.runs[run].sizeClass : Retired::kNoRun;
}

}  // namespace qss::test
